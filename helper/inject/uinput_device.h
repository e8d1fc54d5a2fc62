#pragma once
// A virtual keyboard made through /dev/uinput: the kernel presents it to
// every reader of input devices (the compositor through libinput, the X
// server, the text console) like a keyboard that was plugged in, so the keys
// it sends reach the focused application with the session's own layout.
//
// One thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tolvo::helper {

inline constexpr const char* kUinputPath = "/dev/uinput";
// The name of the helper's typing keyboard. The key stream reads it (keys
// the helper types are reported like typed keys) but never grabs it.
inline constexpr const char* kTypingKeyboardName = "tolvo-helper keyboard";
// Devices whose names start with this are the helper's own.
inline constexpr const char* kOwnDevicePrefix = "tolvo-helper ";

// Why /dev/uinput cannot be used by this process, with what to do about it,
// for the hint of a failure line; absent when it can be opened for writing.
std::optional<std::string> uinputUnavailable();

class UinputKeyboard {
 public:
  // Makes the device with every key of a keyboard (evdev codes 1 to 247)
  // and waits until the kernel has made its event node. The reason
  // (as uinputUnavailable) when it cannot.
  static std::variant<std::unique_ptr<UinputKeyboard>, std::string> create(const std::string& name);
  ~UinputKeyboard();  // removes the device at once; the kernel releases held keys
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  // One key event followed by a report (a separate report per key, so that
  // readers apply each modifier before the next key). False when the
  // kernel refuses it.
  bool key(uint32_t code, bool pressed);

  // The event node (/dev/input/eventN), empty when the kernel names none.
  std::string devnode() const;

  struct State;

 private:
  explicit UinputKeyboard(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
