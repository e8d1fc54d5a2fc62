#include "helper/inject/typing.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <thread>

namespace tolvo::helper {

namespace {

struct ModifierKey {
  uint64_t flag;
  uint16_t code;
};

// In the order they are pressed; released in the opposite order.
constexpr std::array<ModifierKey, 4> kModifierKeys = {{
    {kFlagMaskCommand, 55},
    {kFlagMaskControl, 59},
    {kFlagMaskAlternate, 58},
    {kFlagMaskShift, 56},
}};

struct NamedKey {
  const char* name;
  uint16_t code;
};

constexpr std::array<NamedKey, 5> kNamedKeys = {{
    {"enter", 36},
    {"return", 36},
    {"tab", 48},
    {"escape", 53},
    {"esc", 53},
}};

std::string lowerCase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

KeyPost keyEvent(uint16_t code, bool down, std::optional<uint64_t> flags = std::nullopt) {
  KeyPost e;
  e.keyCode = code;
  e.keyDown = down;
  e.flags = flags;
  return e;
}

CommandFailure notTrusted(SystemInfo& system) { return {kNotTrusted, system.notTrustedHint()}; }

}  // namespace

void finish(const CommandResult& result) {
  if (const auto* failure = std::get_if<CommandFailure>(&result)) {
    fail(failure->error, failure->hint);
  }
  emit(std::get<Answer>(result));
}

void sleepPause(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

std::vector<std::u16string> typingChunks(std::u16string_view units) {
  std::vector<std::u16string> chunks;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = std::min(start + kChunkUnits, units.size());
    // Keep a surrogate pair in one event; a chunk of 8 always keeps at
    // least 7 units, so this never makes an empty chunk.
    if (end < units.size() && U16_IS_LEAD(units[end - 1]) && U16_IS_TRAIL(units[end])) --end;
    chunks.emplace_back(units.substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::u16string utf16Of(std::string_view utf8) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

std::chrono::microseconds KeyInjector::chunkPause() const { return kChunkPause; }

CommandResult typeText(std::string_view text, SystemInfo& system, KeyInjector& injector,
                       const Pause& pause) {
  if (!system.isProcessTrusted()) return notTrusted(system);
  if (!injector.openSource()) return CommandFailure{kNoEventSource, std::nullopt};
  const std::u16string units = utf16Of(text);
  injector.beginText(units);
  for (const auto& chunk : typingChunks(units)) {
    if (injector.textStopped()) break;
    KeyPost down = keyEvent(0, true);
    down.text = chunk;
    KeyPost up = keyEvent(0, false);
    up.text = chunk;
    if (injector.post(down)) injector.post(up);
    pause(injector.chunkPause());
  }
  const TextOutcome outcome = injector.endText();
  switch (outcome.fault) {
    case TextFault::none:
      return Answer{{"ok", true}};
    case TextFault::notTaken:
      return CommandFailure{kTextNotTaken, typedHint(units, outcome.takenUnits)};
    case TextFault::keyboardBusy:
      return CommandFailure{kKeyboardBusy, typedHint(units, outcome.takenUnits)};
    case TextFault::notOnLayout:
      return CommandFailure{kNotOnLayout, typedHint(units, outcome.takenUnits)};
  }
  return CommandFailure{kTextNotTaken, typedHint(units, outcome.takenUnits)};
}

std::string typedHint(std::u16string_view units, size_t takenUnits) {
  auto characters = [](std::u16string_view u) {
    size_t n = 0;
    for (size_t i = 0; i < u.size(); ++i) {
      if (!(U16_IS_TRAIL(u[i]) && i > 0 && U16_IS_LEAD(u[i - 1]))) ++n;
    }
    return n;
  };
  // A count that ends between the two halves of a pair leaves the pair out.
  size_t taken = std::min(takenUnits, units.size());
  if (taken > 0 && taken < units.size() && U16_IS_LEAD(units[taken - 1]) &&
      U16_IS_TRAIL(units[taken])) {
    --taken;
  }
  return "typed " + std::to_string(characters(units.substr(0, taken))) + " of " +
         std::to_string(characters(units)) + " characters";
}

void postKey(KeyInjector& injector, uint16_t code, uint64_t flags, const Pause& pause) {
  if (!injector.openSource()) return;
  std::vector<ModifierKey> held;
  for (const auto& m : kModifierKeys) {
    if (flags & m.flag) held.push_back(m);
  }
  uint64_t running = 0;
  for (const auto& m : held) {
    running |= m.flag;
    injector.post(keyEvent(m.code, true, running));
    pause(kModifierPause);
  }
  injector.post(keyEvent(code, true, flags));
  pause(kKeyHoldPause);
  injector.post(keyEvent(code, false, flags));
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    running &= ~it->flag;
    pause(kModifierPause);
    injector.post(keyEvent(it->code, false, running));
  }
}

std::optional<std::pair<std::string, uint16_t>> namedKey(std::string_view name) {
  const std::string lower = lowerCase(name);
  for (const auto& k : kNamedKeys) {
    if (lower == k.name) return std::make_pair(lower, k.code);
  }
  return std::nullopt;
}

CommandResult sendKey(std::string_view name, SystemInfo& system, KeyInjector& injector,
                      const Pause& pause) {
  const auto key = namedKey(name);
  if (!key) return CommandFailure{"unknown key " + std::string(name), "use enter, tab or escape"};
  if (!system.isProcessTrusted()) return notTrusted(system);
  // Without a source postKey presses nothing; saying "ok" then would tell
  // the host a key was pressed that never was.
  if (!injector.openSource()) return CommandFailure{kNoEventSource, std::nullopt};
  postKey(injector, key->second, 0, pause);
  return Answer{{"ok", true}, {"key", key->first}, {"code", key->second}};
}

CommandResult press(uint16_t code, uint32_t milliseconds, KeyInjector& injector,
                    const Pause& pause) {
  if (!injector.openSource()) return CommandFailure{kNoEventSource, std::nullopt};
  const uint32_t hold = std::min(milliseconds, kMaxPressMilliseconds);
  // A key that was not pressed, or not let go, is no "ok".
  const CommandFailure noKey{kNoKeyForCode + std::to_string(code), std::nullopt};
  if (!injector.post(keyEvent(code, true))) return noKey;
  pause(std::chrono::microseconds(uint64_t{hold} * 1000));
  if (!injector.post(keyEvent(code, false))) return noKey;
  return Answer{{"ok", true}, {"code", code}, {"ms", hold}};
}

uint16_t keyCodeFor(LayoutTranslator& layout, std::string_view wanted, uint16_t fallback) {
  for (uint16_t code = 0; code <= kHighestSearchedKeyCode; ++code) {
    const auto text = layout.textFor(code);
    if (!text || text->empty()) continue;
    if (lowerCase(*text) == wanted) return code;
  }
  return fallback;
}

CommandResult paste(SystemInfo& system, KeyInjector& injector, LayoutTranslator& layout,
                    const Pause& pause) {
  if (!system.isProcessTrusted()) return notTrusted(system);
  if (!injector.openSource()) return CommandFailure{kNoEventSource, std::nullopt};
  postKey(injector, keyCodeFor(layout, "v", kPasteFallbackCode), kPasteFlags, pause);
  return Answer{{"ok", true}};
}

}  // namespace tolvo::helper
