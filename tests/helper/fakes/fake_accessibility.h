#pragma once
// A scripted accessibility service: elements with attribute values, a
// focused element, applications by pid, and slow or hung requests. It
// records every request and every timeout set, so a test can tell what the
// logic asked and whether each element had its timeout before it was
// queried. Used from one thread (the command's).

#include "helper/context/accessibility.h"
#include "helper/context/frontmost.h"
#include "helper/frame/system_info.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper::fake {

struct FakeElement {
  // Attribute -> value; an attribute not listed fails with
  // kAttributeUnsupported.
  std::map<std::string, AXValue> attributes;
  // Attribute -> error code it fails with.
  std::map<std::string, int32_t> errors;
  // When set, "AXStringForRange" answers slices of this text (UTF-8, cut in
  // UTF-16 units); a range outside it fails with kIllegalArgument.
  std::optional<std::string> text;
  // When set, the multi-attribute request answers this instead of the
  // values above (a short list, an error code, ...).
  std::optional<AXMultipleResult> multiple;
  std::optional<int32_t> pid;
  // Every request on the element takes this long. With a timeout set and
  // `honoursTimeout`, it gives up after the timeout with kCannotComplete.
  std::chrono::milliseconds delay{0};
  bool honoursTimeout = true;
};

class FakeAccessibility : public Accessibility {
 public:
  FakeAccessibility();

  // Adds an element and returns its handle.
  AXElement add(FakeElement element);
  FakeElement& element(AXElement handle);
  // The system-wide element (its "AXFocusedUIElement" names the focus).
  AXElement desktop() const { return desktop_; }
  // Makes `handle` the desktop's focused element.
  void focus(AXElement handle);
  // The application element returned for `pid`.
  std::map<int32_t, AXElement> applications;
  std::map<int32_t, std::string> applicationNames;

  // Every request in order: "AXRole", "multiple AXRole,AXSubrole",
  // "AXStringForRange {3, 2}", each prefixed with the element id and ":".
  std::vector<std::string> requests;
  // Requests made on an element before its timeout was set.
  std::vector<std::string> untimedRequests;
  // Element id -> the timeout last set on it.
  std::map<uint64_t, float> timeouts;

  AXElement systemWide() override { return desktop_; }
  AXElement application(int32_t pid) override;
  void setMessagingTimeout(AXElement element, float seconds) override;
  AXResult copyAttributeValue(AXElement element, const std::string& attribute) override;
  AXMultipleResult copyMultipleAttributeValues(AXElement element,
                                               const std::vector<std::string>& attributes) override;
  AXResult copyParameterizedAttributeValue(AXElement element, const std::string& attribute,
                                           AXRangeValue parameter) override;
  std::optional<int32_t> pidOf(AXElement element) override;
  std::optional<std::string> runningApplicationName(int32_t pid) override;

 private:
  std::vector<FakeElement> elements_;
  AXElement desktop_;
  // Records the request and waits out the element's delay; false when the
  // request timed out.
  bool begin(AXElement element, const std::string& what);
  AXResult read(AXElement element, const std::string& attribute);
};

struct FakeWorkspace : Workspace {
  std::optional<FrontmostApplication> app;
  int calls = 0;
  std::optional<FrontmostApplication> frontmostApplication() override {
    ++calls;
    return app;
  }
};

struct FakeTrust : SystemInfo {
  bool trusted = true;
  bool isProcessTrusted() override { return trusted; }
  std::string operatingSystemVersionString() override { return "test"; }
};

// A text element: role "AXTextField", its text as "AXValue" and as the
// source of "AXStringForRange", the UTF-16 length as
// "AXNumberOfCharacters", the range and the selected text as given.
FakeElement textField(const std::string& text, AXRangeValue range,
                      const std::string& selectedText = "");

}  // namespace tolvo::helper::fake
