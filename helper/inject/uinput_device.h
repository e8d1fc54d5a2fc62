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
#include <sys/types.h>
#include <variant>
#include <vector>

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

// ---- What can be seen of the readers of an event node ---------------------
//
// A compositor adds a new keyboard only after udev has handled it (libinput
// takes only devices udev has seen), and it reads it through a file
// descriptor of its own. Both can be seen from outside: udev's database
// entry for the node, and the links under /proc/PID/fd of the processes
// this one may inspect (its own user's; every process for root).

// Whether udev is running here (its control socket under `udevRunDir`).
bool udevRunning(const std::string& udevRunDir = "/run/udev");

// Whether udev has handled the character device `devnode` (its database
// entry `udevRunDir`/data/c<major>:<minor> exists). False when the node is
// gone or udev has not got to it yet.
bool udevHasHandled(const std::string& devnode, const std::string& udevRunDir = "/run/udev");

// The processes under `procDir`, this one and other tolvo-helper processes
// left out, that hold an event node under `inputDir` open: the readers of
// the kernel's input devices that this process can see (a compositor, an X
// server). Empty when it can see none.
std::vector<pid_t> inputReaders(const std::string& procDir = "/proc",
                                const std::string& inputDir = "/dev/input");

// Those of `pids` that hold `devnode` open.
std::vector<pid_t> holdersOf(const std::vector<pid_t>& pids, const std::string& devnode,
                             const std::string& procDir = "/proc");

// Whether each of `pids` is idle (or gone): no thread of it is running or
// waiting for a processor, and its main thread waits in poll, select or
// epoll where the kernel tells this process where it waits. A reader woken
// by new events on one of its descriptors is busy until it has read them.
bool allIdle(const std::vector<pid_t>& pids, const std::string& procDir = "/proc");

}  // namespace tolvo::helper
