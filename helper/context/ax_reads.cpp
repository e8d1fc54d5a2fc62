#include "helper/context/ax_reads.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>

namespace tolvo::helper {

namespace {

std::string outcome(int32_t code) {
  return code == axerror::kSuccess ? "ok" : "error " + std::to_string(code);
}

bool isElement(const std::optional<AXValue>& value) {
  return value && std::holds_alternative<AXElement>(*value) && std::get<AXElement>(*value).id != 0;
}

// `range` widened to whole grapheme clusters at both ends.
TextRange composedSequences(const std::u16string& text, TextRange range) {
  const icu::UnicodeString u(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return range;
  it->setText(u);
  auto start = static_cast<int32_t>(range.location);
  auto end = static_cast<int32_t>(range.location + range.length);
  // ICU moves an offset inside a surrogate pair before testing it; step
  // to the pair's outer edge first so that the widening never shrinks.
  const auto size = static_cast<int32_t>(text.size());
  if (start > 0 && start < size && U16_IS_TRAIL(text[start]) && U16_IS_LEAD(text[start - 1])) --start;
  if (end > 0 && end < size && U16_IS_TRAIL(text[end]) && U16_IS_LEAD(text[end - 1])) ++end;
  if (!it->isBoundary(start)) start = it->preceding(start);
  if (!it->isBoundary(end)) end = it->following(end);
  if (start == icu::BreakIterator::DONE) start = 0;
  if (end == icu::BreakIterator::DONE) end = static_cast<int32_t>(text.size());
  return {start, end - start};
}

}  // namespace

std::optional<AXValue> axCopy(Accessibility& ax, AXElement element, const std::string& attribute) {
  AXResult result = ax.copyAttributeValue(element, attribute);
  dbg([&] { return attribute + " -> " + outcome(result.code); });
  if (result.code != axerror::kSuccess) return std::nullopt;
  return std::move(result.value);
}

std::vector<std::optional<AXValue>> axMultiple(Accessibility& ax, AXElement element,
                                               const std::vector<std::string>& attributes) {
  AXMultipleResult result = ax.copyMultipleAttributeValues(element, attributes);
  dbg([&] {
    return "multiple " + std::to_string(attributes.size()) + " attrs -> " + outcome(result.code);
  });
  std::vector<std::optional<AXValue>> values;
  if (result.code == axerror::kSuccess && result.values &&
      result.values->size() == attributes.size()) {
    for (auto& entry : *result.values) {
      if (std::holds_alternative<AXNull>(entry) || std::holds_alternative<AXErrorValue>(entry)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::move(entry));
      }
    }
    return values;
  }
  for (const auto& attribute : attributes) values.push_back(axCopy(ax, element, attribute));
  return values;
}

std::optional<std::u16string> axText(const std::optional<AXValue>& value) {
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return toUtf16(std::get<std::string>(*value));
}

std::optional<TextRange> axRange(const std::optional<AXValue>& value) {
  if (!value || !std::holds_alternative<AXRangeValue>(*value)) return std::nullopt;
  const auto range = std::get<AXRangeValue>(*value);
  if (range.location < 0 || range.length < 0) return std::nullopt;
  return TextRange{range.location, range.length};
}

std::optional<std::u16string> axStringForRange(Accessibility& ax, AXElement element,
                                               TextRange range) {
  if (range.length < 1) return std::nullopt;
  AXResult result = ax.copyParameterizedAttributeValue(element, "AXStringForRange",
                                                       {range.location, range.length});
  dbg([&] {
    return "stringForRange {" + std::to_string(range.location) + ", " +
           std::to_string(range.length) + "} -> " + outcome(result.code);
  });
  if (result.code != axerror::kSuccess) return std::nullopt;
  return axText(result.value);
}

std::optional<FocusResult> focusedElement(Accessibility& ax, Workspace& workspace) {
  const AXElement systemWide = ax.systemWide();
  ax.setMessagingTimeout(systemWide, kAxTimeout);
  auto focused = axCopy(ax, systemWide, "AXFocusedUIElement");
  if (isElement(focused)) {
    const AXElement element = std::get<AXElement>(*focused);
    ax.setMessagingTimeout(element, kAxTimeout);
    return FocusResult{element, ax.pidOf(element).value_or(0)};
  }
  const auto front = workspace.frontmostApplication();
  if (!front || !front->processIdentifier) return std::nullopt;
  const int32_t pid = *front->processIdentifier;
  const AXElement application = ax.application(pid);
  ax.setMessagingTimeout(application, kAxTimeout);
  focused = axCopy(ax, application, "AXFocusedUIElement");
  if (!isElement(focused)) return std::nullopt;
  const AXElement element = std::get<AXElement>(*focused);
  ax.setMessagingTimeout(element, kAxTimeout);
  return FocusResult{element, pid};
}

bool isSecureField(const std::optional<std::u16string>& role,
                   const std::optional<std::u16string>& subrole) {
  static const std::u16string kSecure = u"AXSecureTextField";
  return (role && *role == kSecure) || (subrole && *subrole == kSecure);
}

std::string appName(Accessibility& ax, Workspace& workspace, int32_t pid) {
  if (pid > 0) {
    if (auto name = ax.runningApplicationName(pid)) return *name;
  }
  if (const auto front = workspace.frontmostApplication()) {
    if (front->localizedName) return *front->localizedName;
  }
  return "";
}

std::u16string clip(const std::u16string& text, bool fromEnd) {
  const auto length = static_cast<int64_t>(text.size());
  if (length <= kContextLimit) return text;
  const int64_t start = fromEnd ? length - kContextLimit : 0;
  const TextRange widened = composedSequences(text, {start, kContextLimit});
  return text.substr(static_cast<size_t>(widened.location), static_cast<size_t>(widened.length));
}

std::optional<TextRange> toOptional(TextRange range) {
  if (range.location == kNotFound) return std::nullopt;
  return range;
}

void startContextWatchdog(Answer fallback, std::chrono::milliseconds budget) {
  try {
    std::thread([fallback = std::move(fallback), budget] {
      std::this_thread::sleep_for(budget);
      // Returns only once whichever answer won is flushed.
      emitOnce(fallback);
      ::_exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the command still answers, only unguarded.
    const std::string what = e.what();
    dbg([&] { return "watchdog not started: " + what; });
  }
}

std::u16string toUtf16(const std::string& utf8) {
  const auto u = icu::UnicodeString::fromUTF8(utf8);
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

std::string toUtf8(const std::u16string& utf16) {
  const icu::UnicodeString u(false, utf16.data(), static_cast<int32_t>(utf16.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tolvo::helper
