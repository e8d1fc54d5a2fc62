#pragma once
// The XTest typing engine: types text exactly into the window that has the
// keyboard focus, whatever the keyboard layout.
//
//  - A character that a key of the current keymap types (in the current
//    group, without modifiers or with Shift) is typed with that key, with
//    Shift pressed around it when needed.
//  - Any other character is typed on a spare keycode (one the keymap leaves
//    empty) bound to its keysym for the moment it is needed; the keymap is
//    put back when the text has been typed.
//  - Applications translate a key when they handle it, with the keymap of
//    that moment. So after binding and before a bound key is reused or the
//    keymap is restored, the engine waits for the focused application to
//    catch up: a _NET_WM_PING round trip to its top-level window (it
//    answers once it has handled every event before the ping), or, for a
//    window that does not answer pings, fixed waits.
//  - Line feeds (and CR LF pairs) are typed as Return, tabs as Tab; other
//    control characters are not typed.
//  - Modifier keys held when typing starts are released first so that they
//    do not change the text, Caps Lock is unlocked while typing and locked
//    again after, and no modifier the engine presses stays down.
//
// One thread at a time; the engine owns its own X connection.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

namespace tolvo::helper {

class X11Typist {
 public:
  // Connects to the display named by DISPLAY; nullptr when there is no
  // display or it lacks XTEST or XKB.
  static std::unique_ptr<X11Typist> open();
  ~X11Typist();
  X11Typist(const X11Typist&) = delete;
  X11Typist& operator=(const X11Typist&) = delete;

  // Types `text` (code points; a lone surrogate or an invalid code point
  // types U+FFFD) and returns when every key event has been sent and any
  // binding made for it has been undone.
  void type(std::u32string_view text);

  // Posts one key event of X keycode `keycode` (8..255); it has reached the
  // server when this returns. A key held down this way does not
  // autorepeat: its autorepeat is off until key() releases it.
  void key(unsigned keycode, bool down);

  // Releases, for the applications, every modifier key held down now (on
  // the keyboard or by XTest) but those in `keep`, and clears latched
  // modifiers, so that the next key event carries only the modifiers
  // pressed after this. Locks (Caps Lock, Num Lock) stay as they are.
  void releaseModifiersExcept(const std::set<unsigned>& keep);

 private:
  struct Impl;
  explicit X11Typist(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::helper
