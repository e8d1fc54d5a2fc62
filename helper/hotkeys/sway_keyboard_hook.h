#pragma once
// The keyboard hook on sway, through its IPC ($SWAYSOCK).
//
// sway offers no way to watch every key, but it runs key bindings: each
// swallowed code becomes bindings of its key (by keycode, so the key is the
// same on every layout) whose command is a "nop" that names the code,
//   bindcode --no-repeat [MODS+]<keycode> nop tolvo-key down <code>
//   bindcode --release [MODS+]<keycode> nop tolvo-key up <code>
// for every combination of Shift, Ctrl, Mod1 and Mod4, because sway runs a
// binding only when the modifiers held match exactly (locked ones do not
// count), and a release only through the binding that matched the press.
// The bindings go into every binding mode ("mode NAME bindcode ..."), so
// that the key is swallowed also in "resize" and the like; a mode that
// appears later is bound when it is entered, and a configuration reload
// (which drops every run-time binding) is answered by binding again. sway keeps bound keys
// from the focused application and reports each run binding as a
// "binding" event, which this hook turns into the key event of that code.
// So the stream carries the swallowed keys only (reportsSwallowedKeysOnly()).
//
// The bindings are removed, in every mode, when the set changes, at
// shutdown(), and on SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGPIPE. Streams
// share them through the marks file (sway_binding_marks.h): a binding stays
// while another stream holds its code, and a stream killed outright leaves
// marks by which the next stream removes its bindings.
//
// sway forgets the press of a bound key when another key is pressed while
// it is held, and then runs no release binding for it: the release of such
// a hold cannot be seen. The next press of the key then first reports the
// release that was missed.
//
// Flags: the modifiers sway reports with the binding, plus the device bit
// of each bound modifier key held.
//
// sway replaces a binding of the same keycode and modifiers that its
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

// The sway commands that bind (or unbind) virtual code `code` in binding
// mode `mode`, one command each; empty for a code no key has, or for a
// mode name that cannot be quoted.
std::vector<std::string> swayBindCommands(int64_t code, bool bind,
                                          const std::string& mode = "default");

// The key events of a "binding" event's payload, when its command is one
// of ours: the key's event, after the release that sway did not report
// when a key held is pressed again. `held` tracks the bound keys held and
// is updated.
std::vector<KeyEvent> swayBindingEvents(const nlohmann::json& payload,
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
  std::set<int64_t> refusedCodes() override;

 private:
  bool subscribe();
  // The binding modes sway has now (at least "default").
  std::vector<std::string> bindingModes();
  // Binds (or unbinds) `codes` in `modes`; the codes sway refused when
  // binding. Needs commandsLock_.
  std::set<int64_t> bind(const std::set<int64_t>& codes, bool on,
                         const std::vector<std::string>& modes);
  // Makes the bindings and the marks agree with `wanted`: binds what is new
  // (everything when `again`, after sway dropped the bindings), unbinds
  // what no stream holds any more. Needs commandsLock_.
  void apply(const std::set<int64_t>& wanted, bool again);
  void onModeEntered(const std::string& mode);
  void onReload();
  // sway went away and does not answer again: the stream cannot go on. The
  // lines already queued are written, a notice says why, and the process
  // ends with status 1 (as on X11 when the display goes).
  [[noreturn]] void lost();

  Callback callback_;
  std::unique_ptr<SwayIpc> events_;  // hook thread only
  std::mutex commandsLock_;  // guards commands_, wanted_, bound_, refused_ and modes_
  std::unique_ptr<SwayIpc> commands_;
  std::set<int64_t> wanted_;  // the swallowed codes
  std::set<int64_t> bound_;   // those bound in sway
  std::set<int64_t> refused_;
  std::set<std::string> modes_;  // the modes the bindings are in
  std::string socket_;
  std::map<int64_t, bool> held_;  // hook thread only
  int wake_[2] = {-1, -1};
};

}  // namespace tolvo::helper
