#pragma once
// A virtual keyboard on the Wayland compositor (zwp_virtual_keyboard_v1 on
// the first seat): the device tolvo-helper types and presses keys with on
// wlroots compositors (sway, Hyprland, river, labwc, Wayfire).
//
// The compositor hands the device's keymap and key events to the focused
// client as they are; it does not derive modifiers from keys, so the
// modifier state is sent with modifiers(). Requests are sent in order on
// one connection, so a client sees every keymap before the keys that use it.
//
// One thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tolvo::helper {

// Why no virtual keyboard can be made on this session, for the hint of a
// failure line; absent when the compositor answers and offers one.
std::optional<std::string> virtualKeyboardUnavailable();

class VirtualKeyboard {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY (else wayland-0)
  // and makes the device. The reason (as virtualKeyboardUnavailable) when
  // it cannot.
  static std::variant<std::unique_ptr<VirtualKeyboard>, std::string> open();
  ~VirtualKeyboard();  // destroys the device at once and disconnects
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Each returns false once the connection has failed (the compositor
  // refused a request or went away); nothing sent after that arrives.
  // Uploads `keymap` (XKB text) and waits until the compositor has taken it.
  bool uploadKeymap(const std::string& keymap);
  // key() and modifiers() queue their request; flush() sends what is
  // queued, so that the keys of one event reach the compositor together and
  // it passes them on to the client in one write. Queue no more than a few
  // dozen requests between flushes.
  bool key(uint32_t evdevCode, bool pressed);
  bool modifiers(uint32_t depressed, uint32_t locked = 0);
  bool flush();
  // Sends what is queued and waits until the compositor has handled it.
  bool sync();

  struct State;

 private:
  explicit VirtualKeyboard(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
