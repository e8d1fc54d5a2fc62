#pragma once
// The key stream on the kernel's input devices, for any desktop: every
// keyboard under /dev/input (libevdev), also those plugged in later, and
// the devices that have only some keys (media keys, power buttons).
//
//  - Every key event of every keyboard is delivered, the helper's own
//    typing keyboard included (keys it types are reported like typed keys);
//    its clones (below) are never read.
//  - Only while the user's login session is the active one (logind, see
//    evdev_session_watch.h): while another session is in front every
//    device is closed, its grab and clone gone, and nothing is reported
//    after the release of each key the stream had reported down and not up;
//    the devices are opened again when the session is back.
//  - Swallowing: while any code is to be swallowed, each device that has
//    one of the swallowed keys is grabbed (EVIOCGRAB: no other reader, the compositor included, gets its
//    events) and every event but the swallowed keys' is passed on through a
//    uinput clone of it (same name with a prefix, ids, event types and
//    codes), so the session sees the keyboard as before. The clone is made
//    kCloneSettle before the grab, so that the compositor has opened it;
//    the grab waits until no key of the keyboard is down, so that no key
//    stays pressed for the session. LEDs the session sets on the clone are
//    set on the keyboard. The kernel ends the grab and removes the clone
//    when the process ends, however it ends (a stopped process keeps it).
//  - Forwarding runs on a thread of its own and never waits for the
//    callback or standard output: what is swallowed follows the set of
//    setSwallowedCodes, which the callback's answer agrees with.
//
// run() never returns; after shutdown() it delivers nothing more.
// Threads: start(), run() and isEnabled()/enable() on the loop's thread;
// setSwallowedCodes() and shutdown() from any thread.

#include "helper/hotkeys/keyboard_services.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kCloneSettle{300};
// setSwallowedCodes waits up to this long past kCloneSettle for the grabs
// (a key held down delays them).
inline constexpr std::chrono::milliseconds kGrabWait{2000};
inline constexpr const char* kClonePrefix = "tolvo-helper clone of ";

class EvdevKeyboardHook final : public KeyboardHook {
 public:
  // `inputDir`: where the event nodes are (/dev/input). `getenv` reads
  // TOLVO_UINPUT_SETTLE_MS, which replaces kCloneSettle.
  explicit EvdevKeyboardHook(std::function<const char*(const char*)> getenv,
                             std::string inputDir = "/dev/input");
  ~EvdevKeyboardHook() override;

  // False when no keyboard can be read (none there, or no permission: see
  // startFailureHint()); devices of media keys alone do not count. `getenv`
  // also gives the session watch its variables.
  bool start(Callback callback) override;
  std::string startFailureHint() const override;
  void setSwallowedCodes(const std::set<int64_t>& codes) override;
  bool isEnabled() override { return true; }
  void enable() override {}
  void run(std::chrono::milliseconds interval, std::function<void()> timer) override;
  void shutdown() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Why this process cannot read any keyboard, with what to do on Linux;
// absent when at least one keyboard under `inputDir` opens for reading.
std::optional<std::string> keyboardsUnavailable(const std::string& inputDir = "/dev/input");

}  // namespace tolvo::helper
