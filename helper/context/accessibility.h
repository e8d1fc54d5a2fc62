#pragma once
// The accessibility service that "context" and "selection" read through:
// elements of other applications' interface, their named attributes, and
// the text around the caret, in the host protocol's terms. Text lengths and
// ranges are UTF-16 code units, whatever the platform counts in. Attribute
// names are those of the protocol: "AXFocusedUIElement", "AXRole",
// "AXSubrole", "AXSelectedText", "AXSelectedTextRange",
// "AXNumberOfCharacters", "AXValue", and the parameterised
// "AXStringForRange".
//
// Every request is synchronous and may be held up by the application that
// owns the element; setMessagingTimeout() bounds each later request on that
// element. Failures come back as error codes (never exceptions), which the
// reads above this layer turn into absent values. Only one thread may use an
// Accessibility object.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo::helper {

// Error codes of a request. Only the debug trace shows them.
namespace axerror {
constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = -25200;
constexpr int32_t kIllegalArgument = -25201;
constexpr int32_t kInvalidUIElement = -25202;
// The application did not answer within the messaging timeout, or an
// earlier request to it already timed out.
constexpr int32_t kCannotComplete = -25204;
constexpr int32_t kAttributeUnsupported = -25205;
constexpr int32_t kNoValue = -25212;
constexpr int32_t kParameterizedAttributeUnsupported = -25213;
}  // namespace axerror

// A handle to an element, valid for the life of the Accessibility object
// that gave it out. Id 0 names nothing.
struct AXElement {
  uint64_t id = 0;
  friend bool operator==(AXElement, AXElement) = default;
};

// A text range in UTF-16 units, as a value box holds it: either part may be
// negative when an application reports nonsense.
struct AXRangeValue {
  int64_t location = 0;
  int64_t length = 0;
  friend bool operator==(AXRangeValue, AXRangeValue) = default;
};

// The failed entry of a multi-attribute answer.
struct AXErrorValue {
  int32_t code = axerror::kFailure;
};

// The null object of a multi-attribute answer.
struct AXNull {};

struct AXNumber {
  int64_t integerValue = 0;
  // The plain textual form of the number, for the trace.
  std::string description;
};

// Anything else an attribute may hold (a boolean, a list, ...).
struct AXOther {
  std::string description;
};

// The value of an attribute. A std::string is text (UTF-8).
using AXValue =
    std::variant<AXNull, std::string, AXNumber, AXRangeValue, AXErrorValue, AXElement, AXOther>;

struct AXResult {
  int32_t code = axerror::kFailure;
  // Meaningful only when code is kSuccess.
  std::optional<AXValue> value;
};

struct AXMultipleResult {
  int32_t code = axerror::kFailure;
  // One entry per name on success; absent when the answer was not a list.
  std::optional<std::vector<AXValue>> values;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The element that stands for the whole desktop.
  virtual AXElement systemWide() = 0;
  // The element of the application with process id `pid`; requests on it
  // fail when no such application is reachable.
  virtual AXElement application(int32_t pid) = 0;
  // Later requests on `element` give up after `seconds` with
  // kCannotComplete.
  virtual void setMessagingTimeout(AXElement element, float seconds) = 0;

  virtual AXResult copyAttributeValue(AXElement element, const std::string& attribute) = 0;
  // All the attributes in one request; a failing attribute does not stop
  // the others, it comes back as an AXErrorValue or AXNull entry.
  virtual AXMultipleResult copyMultipleAttributeValues(
      AXElement element, const std::vector<std::string>& attributes) = 0;
  virtual AXResult copyParameterizedAttributeValue(AXElement element,
                                                   const std::string& attribute,
                                                   AXRangeValue parameter) = 0;
  // The process that owns `element`, or absent when it cannot be told.
  virtual std::optional<int32_t> pidOf(AXElement element) = 0;
  // The display name of the running application with process id `pid`;
  // absent when there is no such application or it has no name.
  virtual std::optional<std::string> runningApplicationName(int32_t pid) = 0;
};

}  // namespace tolvo::helper
