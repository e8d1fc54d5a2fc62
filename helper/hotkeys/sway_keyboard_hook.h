#pragma once
// The keyboard hook on sway, through its IPC ($SWAYSOCK).
//
// sway offers no way to watch every key, but it runs key bindings: each
// swallowed code becomes bindings of its key (by keycode, so the key is the
// same on every layout) whose command is a "nop" that names the code,
//   bindcode --no-repeat <keycode> nop tolvo-key down <code>
//   bindcode --release <keycode> nop tolvo-key up <code>
// (modifier keys also with their own modifier held, as sway sees them
// while they are down). sway keeps bound keys from the focused
// application and reports each run binding as a "binding" event, which
// this hook turns into the key event of that code. So the stream carries
// the swallowed keys only (reportsSwallowedKeysOnly()). The bindings are
// removed when the set changes, at shutdown(), and on SIGTERM, SIGINT,
// SIGHUP and SIGPIPE; a process killed outright leaves them behind until
// sway reloads its configuration.
//
// Flags: the modifiers sway reports with the binding, plus the device bit
// of each bound modifier key held.
//
// sway replaces a binding of the same key and modifiers that its
// configuration holds, and that binding stays gone when ours is removed,
// until sway reloads its configuration.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/hotkeys/sway_ipc.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo::helper {

// The sway commands that bind (or unbind) virtual code `code`; empty for a
// code no key has.
std::vector<std::string> swayBindCommands(int64_t code, bool bind);

// The key event of a "binding" event's payload, when its command is one of
// ours; `held` tracks the bound modifier keys held and is updated.
std::optional<KeyEvent> swayBindingEvent(const nlohmann::json& payload,
                                         std::map<int64_t, bool>& held);

class SwayKeyboardHook final : public KeyboardHook {
 public:
  SwayKeyboardHook();
  ~SwayKeyboardHook() override;

  bool start(Callback callback) override;
  void setSwallowedCodes(const std::set<int64_t>& codes) override;
  bool isEnabled() override;
  void enable() override;
  void run(std::chrono::milliseconds interval, std::function<void()> timer) override;
  void shutdown() override;
  bool reportsSwallowedKeysOnly() const override { return true; }

 private:
  bool subscribe();
  void bind(const std::set<int64_t>& codes, bool on);
  // sway went away and does not answer again: the stream cannot go on. The
  // lines already queued are written, a notice says why, and the process
  // ends with status 1 (as on X11 when the display goes).
  [[noreturn]] void lost();

  Callback callback_;
  std::unique_ptr<SwayIpc> events_;  // hook thread only
  std::mutex commandsLock_;          // guards commands_ and bound_
  std::unique_ptr<SwayIpc> commands_;
  std::set<int64_t> bound_;
  std::map<int64_t, bool> held_;  // hook thread only
  int wake_[2] = {-1, -1};
};

}  // namespace tolvo::helper
