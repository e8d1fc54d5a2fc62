#pragma once
// The keymap that tolvo-helper's virtual keyboard uploads on Wayland.
//
// The compositor hands a virtual keyboard's keymap to the focused client
// as it is, so the text that arrives depends on this keymap alone, not on
// the user's layout. It holds:
//  - the keys of the US layout at their usual places (their first level),
//    so that virtual key codes (named keys, modifiers, shortcuts such as
//    Control-V on the "v" key) press the key the host protocol means;
//  - every other character a text needs, each on a spare key of its own
//    with that character on its only level, so no modifier is ever needed.
// Spare keys are the xkb keycodes up to 255 (XWayland cannot address
// more) that the US keys leave free; when they run out, the characters
// added earlier make room for the new ones. No key repeats: clients repeat
// a held key themselves, and a key held by "press" must not type again.
//
// One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::helper {

inline constexpr uint32_t kEvdevToXkbOffset = 8;
// XWayland reads key codes as X keycodes, which end at 255.
inline constexpr uint32_t kHighestXkbKeycode = 255;
// How far VirtualKeymap::reserve looks ahead in a text.
inline constexpr size_t kReserveLookahead = 4096;

class VirtualKeymap {
 public:
  // nullptr when libxkbcommon cannot build the US layout (no xkb data).
  static std::unique_ptr<VirtualKeymap> create();
  ~VirtualKeymap();
  VirtualKeymap(const VirtualKeymap&) = delete;
  VirtualKeymap& operator=(const VirtualKeymap&) = delete;

  // The evdev codes that type `text`, one key press per character typed:
  // line feeds (a CR LF pair once, across calls too) as Return, tabs as
  // Tab, other control characters and lone surrogates not at all (invalid
  // code points as U+FFFD). Characters that had no key get one; then
  // `changed` is set and the keymap must be uploaded again before these
  // keys are sent. Absent when `text` holds more distinct characters
  // outside the US keys than there are spare keys.
  std::optional<std::vector<uint32_t>> keysFor(std::u32string_view text, bool& changed);

  // Whether every character of `text` has a key now (keysFor would not
  // change the keymap).
  bool hasKeysFor(std::u32string_view text) const;
  // Gives keys to the characters of `text` from its start, as many as the
  // spare keys hold (looking at most kReserveLookahead characters ahead),
  // so that the keymap changes as seldom as possible; sets `changed` when
  // it did. Returns how many characters of `text` it covered.
  size_t reserve(std::u32string_view text, bool& changed);

  // The keymap as libxkbcommon writes it (XKB text format, NUL-free).
  // Empty when it does not compile, which this class never lets happen.
  std::string text() const;

  // The evdev code of a virtual key code (its US position); absent for
  // codes no key has.
  std::optional<uint32_t> keyForVirtualCode(int64_t code) const;

  // The text a virtual key code types with this keymap and no modifiers
  // (for the layout translator); absent when it types nothing.
  std::optional<std::string> textForVirtualCode(int64_t code) const;

  // The xkb modifier mask for event flags (kFlagMask* bits): Shift,
  // Control, Mod1 (Alt), Mod4 (Command); Caps Lock is not a held modifier.
  uint32_t modifierMask(uint64_t flags) const;
  // The modifier mask the modifier key `code` (virtual 54..62) holds, 0 for
  // other keys.
  uint32_t modifierMaskOfKey(int64_t code) const;
  bool isModifierKey(int64_t code) const { return modifierMaskOfKey(code) != 0; }

  // How many characters can have keys of their own besides the US keys.
  size_t spareKeys() const;

  // The name of the keymap's one layout, "Tolvo <pid>": the compositor
  // reports it for the device that has this keymap, so that a keymap the
  // compositor put in its place shows.
  const std::string& layoutName() const;

  struct State;

 private:
  bool needsSpareKey(char32_t c) const;
  explicit VirtualKeymap(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
