#pragma once
// The kernel's input devices as the tests inside the virtual machine see
// them: waiting for a device by name and reading its key events back, and
// making keyboards of their own through uinput to type on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test {

// One key event: the evdev code and 1 (down), 0 (up) or 2 (repeat).
struct KeyRecord {
  uint32_t code = 0;
  int value = 0;
  bool operator==(const KeyRecord&) const = default;
};

// Key events written "+KEY_LEFTSHIFT +KEY_A -KEY_A -KEY_LEFTSHIFT" (+ down,
// - up, * repeat), the kernel's names of the codes.
std::string describe(const std::vector<KeyRecord>& keys);

// The event node (/dev/input/eventN) of the first device named `name`,
// waited for up to `timeout`; absent when none appears.
std::optional<std::string> waitForDevice(const std::string& name, std::chrono::milliseconds timeout);

// Waits up to `timeout` until some other reader holds the exclusive grab
// (EVIOCGRAB) of the device at `node`; false when none does by then. Each
// probe grabs for an instant; a grab that found nobody is given back and
// followed by a Num Lock LED change, which wakes a reader whose own grab
// attempt met the probe's, so that it tries again.
bool waitForGrab(const std::string& node, std::chrono::milliseconds timeout);

// The event nodes of every device named `name` now.
std::vector<std::string> devicesNamed(const std::string& name);

// An open event node whose key events are read until the device goes away
// or a deadline passes.
class DeviceReader {
 public:
  explicit DeviceReader(const std::string& node);
  ~DeviceReader();
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;
  bool open() const { return fd_ >= 0; }
  // Key events (EV_KEY) until the device is removed or `timeout` passes;
  // `removed` tells which.
  std::vector<KeyRecord> readUntilRemoved(std::chrono::milliseconds timeout, bool& removed);
  // Key events until `count` have arrived or `timeout` passes.
  std::vector<KeyRecord> readKeys(size_t count, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// A keyboard of the test's own through uinput, named `name`, with the keys
// 1 to 247 (and, with `withPointer`, a relative pointer's axes and buttons).
class TestKeyboard {
 public:
  explicit TestKeyboard(const std::string& name, bool withPointer = false);
  ~TestKeyboard();
  TestKeyboard(const TestKeyboard&) = delete;
  TestKeyboard& operator=(const TestKeyboard&) = delete;
  bool made() const { return made_; }
  std::string node() const;
  // One EV_KEY event and a report.
  void key(uint32_t code, int value);
  void tap(uint32_t code) {
    key(code, 1);
    key(code, 0);
  }
  // A relative motion and a report.
  void move(int dx);

 private:
  struct State;
  State* s_ = nullptr;
  bool made_ = false;
};

}  // namespace tolvo::test
