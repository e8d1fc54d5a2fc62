#pragma once
// The reads "context" and "selection" are built on: accessibility requests
// that never fail (every error becomes an absent value, visible only in the
// debug trace), each bounded by kAxTimeout, and the watchdog that answers
// for the whole command when kContextBudget runs out.
//
// Text here is UTF-16 (std::u16string), the unit of every length, offset
// and limit of the focus context. All functions run on the command's thread
// except the watchdog's own body.

#include "helper/context/accessibility.h"
#include "helper/context/frontmost.h"
#include "helper/frame/output.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper {

// Longest text field of a context answer, and longest range read on either
// side of the caret, in UTF-16 units.
constexpr int64_t kContextLimit = 1500;
// Time a context or selection command may run before the watchdog answers
// for it and ends the process.
constexpr std::chrono::milliseconds kContextBudget{100};
// Messaging timeout set on every element before it is queried.
constexpr float kAxTimeout = 0.04f;

struct TextRange {
  int64_t location = 0;
  int64_t length = 0;
  friend bool operator==(TextRange, TextRange) = default;
};

// The value of `attribute`, or absent on any error.
std::optional<AXValue> axCopy(Accessibility& ax, AXElement element, const std::string& attribute);

// One entry per name, in order: the multi-attribute request, with null and
// error entries as absent; when that request fails or answers with the wrong
// number of entries, each name read on its own with axCopy().
std::vector<std::optional<AXValue>> axMultiple(Accessibility& ax, AXElement element,
                                               const std::vector<std::string>& attributes);

// The value as text; anything but text is absent.
std::optional<std::u16string> axText(const std::optional<AXValue>& value);

// The value as a range with both parts >= 0; anything else is absent.
std::optional<TextRange> axRange(const std::optional<AXValue>& value);

// The text of `range` of the element; absent for an empty range (without a
// request) and on any error.
std::optional<std::u16string> axStringForRange(Accessibility& ax, AXElement element,
                                               TextRange range);

struct FocusResult {
  AXElement element;
  // 0 when the element does not tell its process.
  int32_t pid = 0;
};

// The element with keyboard focus: the desktop's focused element, else the
// frontmost application's. Every element it touches gets kAxTimeout first.
std::optional<FocusResult> focusedElement(Accessibility& ax, Workspace& workspace);

// True for a password field: role or subrole "AXSecureTextField".
bool isSecureField(const std::optional<std::u16string>& role,
                   const std::optional<std::u16string>& subrole);

// The display name of the application with process `pid` (when pid > 0),
// else of the frontmost application, else "".
std::string appName(Accessibility& ax, Workspace& workspace, int32_t pid);

// `text` when it is at most kContextLimit units long; otherwise its last
// (fromEnd) or first kContextLimit units, widened to whole composed
// character sequences at both ends, so possibly a few units longer.
std::u16string clip(const std::u16string& text, bool fromEnd);

// Marks "not found" in the result of a search.
constexpr int64_t kNotFound = INT64_MAX;
// The range, or absent when its location is kNotFound.
std::optional<TextRange> toOptional(TextRange range);

// Starts the watchdog thread and returns at once. After `budget` it writes
// `fallback` with emitOnce() (so only if nothing answered yet) and ends the
// process with status 0 at once, cutting off any request in progress.
void startContextWatchdog(Answer fallback, std::chrono::milliseconds budget = kContextBudget);

// UTF-8 <-> UTF-16 at the seam; ill-formed input becomes U+FFFD.
std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& utf16);

}  // namespace tolvo::helper
