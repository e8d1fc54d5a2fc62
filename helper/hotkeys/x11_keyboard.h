#pragma once
// The X11 backends of the keyboard hook and the layout translator.
//
// Hook: XInput 2 raw key events on the root window (master devices only),
// so every key press and release of the session arrives in order, XTest
// keys included. Modifier keys become flags-changed events whose flags are
// computed from the modifier keys this hook sees held (X cannot tell left
// from right) and the Caps Lock state from XkbStateNotify, which arrives in
// stream order after the event that changed it.
//
// Swallowing: each swallowed code is grabbed with XGrabKey (any modifier)
// on a second connection, because a grabbing client loses raw events. A
// passive grab makes X grab the whole keyboard from the key's press until
// its release, and the hook keeps that grab: both the press and the
// release go to the hook's connection, so the focused application sees
// neither. What it sees instead is a focus-out (mode NotifyGrab) at the
// press and a focus-in (NotifyUngrab) at the release, and keys typed while
// the swallowed key is held go to the hook, not to the application (a
// push-to-talk key is held while the user speaks, not while they type).
// Autorepeat of a swallowed key is switched off while it is swallowed and
// restored when it is no longer swallowed, at shutdown(), and on SIGTERM,
// SIGINT, SIGHUP and SIGPIPE; a root-window mark names the keys switched
// off meanwhile, and start() repairs those of streams that died without
// restoring them (x11_repeat_mark.h). A grab refused because another
// client holds the key is reported once on standard error, listed by
// refusedCodes(), and tried again at every watchdog tick until it holds or
// the set changes.

#include "helper/hotkeys/keyboard_services.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tolvo::helper {

class X11KeyboardHook final : public KeyboardHook {
 public:
  X11KeyboardHook();
  ~X11KeyboardHook() override;

  bool start(Callback callback) override;
  void setSwallowedCodes(const std::set<int64_t>& codes) override;
  std::set<int64_t> refusedCodes() override;
  bool isEnabled() override;
  void enable() override;
  void run(std::chrono::milliseconds interval, std::function<void()> timer) override;
  void shutdown() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

class X11LayoutTranslator final : public LayoutTranslator {
 public:
  X11LayoutTranslator();
  ~X11LayoutTranslator() override;
  std::optional<std::string> textFor(uint16_t keyCode) override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
