#pragma once
// Text injection: the "type", "key", "press" and "paste" commands and the
// key-posting routines under them, on the keyboard services' injector and
// layout translator.
//
// Each command returns its answer or its failure as a value; the dispatcher
// writes it (emit or fail). Pauses go through `Pause` so that tests can
// record them in the order of the posted events; production sleeps.
// Everything here runs on the command's one thread.

#include "helper/frame/output.h"
#include "helper/frame/system_info.h"
#include "helper/hotkeys/keyboard_services.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvo::helper {

// "type" cuts its text into events of at most this many UTF-16 units and
// pauses after each, so the receiving application keeps up.
inline constexpr size_t kChunkUnits = 8;
inline constexpr std::chrono::microseconds kChunkPause{4000};
// postKey: after each modifier press and before each modifier release.
inline constexpr std::chrono::microseconds kModifierPause{4000};
// postKey: main key down to key up.
inline constexpr std::chrono::microseconds kKeyHoldPause{8000};
// The longest "press" hold whose pause in microseconds fits in 32 bits.
inline constexpr uint32_t kMaxPressMilliseconds = 4294967;
// keyCodeFor searches the virtual codes 0 to this one.
inline constexpr uint16_t kHighestSearchedKeyCode = 127;
// The paste shortcut: the layout's "v" key (else the ANSI V position) with
// Control, the paste shortcut of Linux desktops.
inline constexpr uint16_t kPasteFallbackCode = 9;
inline constexpr uint64_t kPasteFlags = kFlagMaskControl;

inline constexpr const char* kNotTrusted = "Accessibility permission is off";
inline constexpr const char* kNoEventSource = "No event source";
// "type" whose text did not all arrive; the hint says how much did.
inline constexpr const char* kTextNotTaken = "The application did not take the typed text";
inline constexpr const char* kKeyboardBusy = "Another program is typing on this display";
// "press" of a code the backend has no key for; the code follows.
inline constexpr const char* kNoKeyForCode = "No key for code ";
inline constexpr const char* kNotOnLayout = "The keyboard layout has no key for a character of the text";

struct CommandFailure {
  std::string error;
  std::optional<std::string> hint;
  bool operator==(const CommandFailure&) const = default;
};

// The outcome of one command: the answer line or the failure line.
using CommandResult = std::variant<Answer, CommandFailure>;

// Writes the answer with emit(), or the failure with fail() (which ends the
// process with status 1).
void finish(const CommandResult& result);

using Pause = std::function<void(std::chrono::microseconds)>;
// Sleeps the calling thread.
void sleepPause(std::chrono::microseconds duration);

// `units` cut from the start into chunks of kChunkUnits; a chunk that would
// end between the two halves of a surrogate pair ends one unit earlier, so
// the pair travels in one event. The empty text gives no chunk.
std::vector<std::u16string> typingChunks(std::u16string_view units);

// The UTF-16 form of UTF-8 text; ill-formed sequences become U+FFFD.
std::u16string utf16Of(std::string_view utf8);

// "typed N of M characters": N characters (code points) of the text's
// first `takenUnits` UTF-16 units, M of the whole text.
std::string typedHint(std::u16string_view units, size_t takenUnits);

// "type": requires trust and an event source, then posts one key-down and
// key-up pair of virtual code 0 per chunk, carrying the chunk's units and
// no flags, with the injector's chunkPause() after each, between the injector's
// beginText() and endText(); it stops early when the injector has stopped
// the text. Answers {"ok":true} only when the injector reports that all
// of it arrived; else fails with kTextNotTaken, kKeyboardBusy or kNotOnLayout and
// typedHint().
CommandResult typeText(std::string_view text, SystemInfo& system, KeyInjector& injector,
                       const Pause& pause = sleepPause);

// Presses `code` with the modifier keys of `flags` held around it:
// Command (55), Control (59), Option (58), Shift (56) pressed in that order
// with kModifierPause after each, each modifier event carrying the flags
// pressed so far; the main key's down and up carry the full `flags`,
// kKeyHoldPause apart; the modifiers are released in the opposite order,
// kModifierPause before each. Without an event source nothing is posted.
void postKey(KeyInjector& injector, uint16_t code, uint64_t flags,
             const Pause& pause = sleepPause);

// The named key of "key": the name's full Unicode lower-case form and its
// code ("enter"/"return" 36, "tab" 48, "escape"/"esc" 53); absent otherwise.
std::optional<std::pair<std::string, uint16_t>> namedKey(std::string_view name);

// "key": an unknown name fails before the trust test, then the trust test,
// then "No event source" when no event can be posted; then postKey with no
// flags. Answers {"ok":true,"key":lower-case name,"code":code}.
CommandResult sendKey(std::string_view name, SystemInfo& system, KeyInjector& injector,
                      const Pause& pause = sleepPause);

// "press": no trust test; requires an event source; key down of `code`, a
// pause of `milliseconds` (clamped to kMaxPressMilliseconds), key up, no
// flags. Answers {"ok":true,"code":code,"ms":the hold used}; fails with
// kNoKeyForCode and the code when the injector cannot post either event.
CommandResult press(uint16_t code, uint32_t milliseconds, KeyInjector& injector,
                    const Pause& pause = sleepPause);

// The lowest code from 0 to kHighestSearchedKeyCode whose text on the
// current layout, lower-cased, equals `wanted` exactly; else `fallback`.
// `wanted` itself is compared as given (callers pass it in lower case).
uint16_t keyCodeFor(LayoutTranslator& layout, std::string_view wanted, uint16_t fallback);

// "paste": requires trust and an event source ("No event source"
// otherwise, rather than an "ok" for a paste that never happened), then
// postKey(keyCodeFor("v", 9), Control). Answers {"ok":true}.
CommandResult paste(SystemInfo& system, KeyInjector& injector, LayoutTranslator& layout,
                    const Pause& pause = sleepPause);

}  // namespace tolvo::helper
