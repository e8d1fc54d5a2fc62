#pragma once
// The one table between X keycodes and the virtual key codes of the host
// protocol. X keycodes are Linux evdev codes + 8 (X 38 is evdev KEY_A and
// virtual code 0; X 108 Alt_R is 61; X 50 Shift_L is 56; X 62 Shift_R is
// 60; X 66 Caps_Lock is 57).
//
// Keys without a virtual code of their own (Print, Scroll Lock, Pause, the
// media and browser keys, ...) get kUnmappedBase + the X keycode: 136..383,
// above every virtual code (0..127), so both directions stay one-to-one and
// such a code still names, swallows and types through the layout
// translator.

#include <cstdint>
#include <optional>

namespace tolvo::helper {

inline constexpr int64_t kUnmappedBase = 128;
inline constexpr unsigned kMinXKeycode = 8;
inline constexpr unsigned kMaxXKeycode = 255;

// The virtual code of X keycode `xKeycode` (8..255); absent outside 8..255.
std::optional<uint16_t> virtualCodeForXKeycode(unsigned xKeycode);

// The X keycode of virtual code `code`; absent for codes no X key has
// (Fn, 63, has no X keycode; nor do unused virtual codes).
std::optional<unsigned> xKeycodeForVirtualCode(int64_t code);

}  // namespace tolvo::helper
