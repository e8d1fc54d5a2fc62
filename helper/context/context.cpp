#include "helper/context/context.h"

#include "helper/context/ax_reads.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

namespace tolvo::helper {

namespace {

// Positions in the attribute list read from the focused element.
enum Position : size_t { kRole, kSubrole, kSelectedText, kSelectedTextRange, kNumberOfCharacters };

const std::vector<std::string>& attributeList(bool full) {
  static const std::vector<std::string> selection = {"AXRole", "AXSubrole", "AXSelectedText"};
  static const std::vector<std::string> context = {"AXRole", "AXSubrole", "AXSelectedText",
                                                   "AXSelectedTextRange", "AXNumberOfCharacters"};
  return full ? context : selection;
}

void notice(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Offsets come from other applications: add without wrapping around.
int64_t saturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

size_t graphemeCount(const std::u16string& text) {
  const icu::UnicodeString u(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return text.size();
  it->setText(u);
  size_t count = 0;
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) ++count;
  return count;
}

std::string describe(const std::optional<AXValue>& value) {
  if (!value) return "nil";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, AXNumber>) {
          return v.description;
        } else if constexpr (std::is_same_v<T, AXRangeValue>) {
          return "{" + std::to_string(v.location) + ", " + std::to_string(v.length) + "}";
        } else if constexpr (std::is_same_v<T, AXOther>) {
          return v.description;
        } else if constexpr (std::is_same_v<T, AXElement>) {
          return "element";
        } else {
          return "nil";
        }
      },
      *value);
}

std::string attributeLine(bool full, const std::vector<std::optional<AXValue>>& values) {
  const auto textOrNil = [](const std::optional<std::u16string>& t) {
    return t ? toUtf8(*t) : std::string("nil");
  };
  const auto selected = axText(values[kSelectedText]);
  std::string line = "role=" + textOrNil(axText(values[kRole])) +
                     " subrole=" + textOrNil(axText(values[kSubrole])) + " selected=" +
                     (selected ? std::to_string(graphemeCount(*selected)) + " chars" : "nil");
  if (full) {
    const auto range = axRange(values[kSelectedTextRange]);
    line += " range=" + (range ? "{" + std::to_string(range->location) + ", " +
                                     std::to_string(range->length) + "}"
                               : std::string("nil"));
    line += " total=" + describe(values[kNumberOfCharacters]);
  }
  return line;
}

// The part of `text` from `from` to `to` (UTF-16 offsets within the text).
std::u16string part(const std::u16string& text, int64_t from, int64_t to) {
  return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

}  // namespace

Answer contextFallback(bool full) {
  if (!full) return {{"selected", ""}};
  return {{"before", ""}, {"selected", ""}, {"after", ""}, {"app", ""}};
}

Answer contextAnswer(bool full, SystemInfo& system, Accessibility& ax, Workspace& workspace) {
  Answer answer = contextFallback(full);
  if (!system.isProcessTrusted()) {
    notice("context: Accessibility permission is off\n");
    return answer;
  }
  dbg([] { return std::string("trusted, looking for focus"); });
  const auto focus = focusedElement(ax, workspace);
  if (!focus) {
    notice("context: no focused element\n");
    return answer;
  }
  if (full) answer["app"] = appName(ax, workspace, focus->pid);

  const auto values = axMultiple(ax, focus->element, attributeList(full));
  dbg([&] { return attributeLine(full, values); });
  // Nothing read from a password field reaches the answer.
  if (isSecureField(axText(values[kRole]), axText(values[kSubrole]))) return answer;

  const std::u16string selectedRaw = axText(values[kSelectedText]).value_or(u"");
  answer["selected"] = toUtf8(clip(selectedRaw, false));
  if (!full) return answer;

  const auto range = axRange(values[kSelectedTextRange]);
  const int64_t m = range ? range->location : 0;
  const int64_t n = range ? range->length : 0;
  std::optional<int64_t> total;
  if (values[kNumberOfCharacters] && std::holds_alternative<AXNumber>(*values[kNumberOfCharacters]))
    total = std::get<AXNumber>(*values[kNumberOfCharacters]).integerValue;

  std::optional<std::u16string> before, after;
  if (range && total && *total >= m) {
    const int64_t s = m >= kContextLimit ? m - kContextLimit : 0;
    before = axStringForRange(ax, focus->element, {s, m - s});
    const int64_t e = std::min(saturatingAdd(m, n), *total);
    after = axStringForRange(ax, focus->element, {e, std::min(*total - e, kContextLimit)});
  }

  if (!before || !after) {
    const auto value = axText(axCopy(ax, focus->element, "AXValue"));
    if (value) {
      const std::u16string& v = *value;
      const auto length = static_cast<int64_t>(v.size());
      if (!range || length < m) {
        // The range cannot be trusted against the value: place the caret by
        // the selected text, else at the end.
        const size_t found = selectedRaw.empty() ? std::u16string::npos : v.find(selectedRaw);
        const auto where = toOptional(
            {found == std::u16string::npos ? kNotFound : static_cast<int64_t>(found),
             static_cast<int64_t>(selectedRaw.size())});
        if (!where) {
          if (!before) before = clip(v, true);
          if (!after) after = u"";
        } else {
          const int64_t p = where->location;
          const int64_t q = where->length;
          if (!before) before = clip(part(v, 0, p), true);
          if (!after) after = clip(part(v, p + q, length), false);
        }
      } else {
        const int64_t e = std::min(saturatingAdd(m, n), length);
        if (!before) before = clip(part(v, 0, m), true);
        if (!after) after = clip(part(v, e, length), false);
        if (selectedRaw.empty() && e > m) answer["selected"] = toUtf8(part(v, m, e));
      }
    }
  }

  answer["before"] = toUtf8(before.value_or(u""));
  answer["after"] = toUtf8(after.value_or(u""));
  dbg([] { return std::string("done"); });
  return answer;
}

void contextCommand(bool full, SystemInfo& system, Accessibility& ax, Workspace& workspace) {
  startContextWatchdog(contextFallback(full));
  emitOnce(contextAnswer(full, system, ax, workspace));
}

}  // namespace tolvo::helper
