#pragma once
// The XTest typing engine: types text exactly into the window that has the
// keyboard focus, whatever the keyboard layout.
//
//  - A character that a key of the current keymap types (in the current
//    group, without modifiers or with Shift) is typed with that key, with
//    Shift pressed around it when needed.
//  - Any other character is typed on a spare keycode bound to its keysym
//    for the text: keycodes the keymap leaves empty (a key of a device
//    that sends one types nothing otherwise); only when the keymap has
//    fewer than four of them, keycodes of keys are borrowed up to four
//    (those that type no character first: multimedia and F13-F35 keys).
//    One round binds as many distinct characters as there are such
//    keycodes, so that one wait serves a whole run of text; the keymap is
//    put back when the text ends, but for a window without pings the
//    bindings of empty keycodes stay (listed in kLeftBindingsProperty)
//    until the next text that needs spare keycodes.
//  - Applications translate a key when they handle it, with the keymap of
//    that moment. So a binding is made before the keys that use it and is
//    changed or put back only after the focused application has taken
//    them: a _NET_WM_PING round trip to its top-level window (it answers
//    once it has handled every event sent before), waited for up to
//    kPingPatience. A window that does not take part in the ping protocol
//    gets fixed waits instead (X11Delivery).
//  - Only keys on bindings wait for such an answer: characters of the
//    keymap are typed while it is on its way (X delivers a keymap change
//    before the key events sent after it), and once no key on a binding is
//    left, the keymap goes back as soon as the last one is taken, while the
//    rest of the text is typed.
//  - Every text is checked the same way, also one that needs no binding:
//    pings follow the keys, and the text ends only once the application
//    has answered for all of it. When an answer does not come within
//    kPingPatience the text stops there.
//  - Keys go out as fast as the server takes them, but no more than
//    kMostUnitsAhead units ahead of what a window with pings has answered
//    for: a window that falls behind sets the pace of the rest, and the
//    checks before each run of keys (below) still guard the rest of a long
//    text while the window works through the keys before it.
//  - The text goes only to the top-level window that had the focus when it
//    began, on the keymap it was planned with: each run of keys is sent
//    under a server grab right after checking the focus and the keyboard,
//    and the text stops when the focus has left that window (or it went
//    away) or the keymap, its group or its keysyms changed.
//  - After a stop, end() says how much the application is known to have
//    taken: the units up to the last ping it answered (it may still take
//    the rest later, a stopped application when it runs again); for a
//    window without pings, the units sent to it.
//  - One typing session at a time per display, across processes: a session
//    holds a lock file named after the display (under $XDG_RUNTIME_DIR, else
//    /tmp) from before it reads the keymap until it has put it back.
//  - Whatever ends the process, the keymap is put back (X11KeymapGuard);
//    after SIGKILL the next session repairs the keymap from its mark, and
//    the next command the keys held and Caps Lock from theirs.
//  - Line feeds (and CR LF pairs) are typed as Return, tabs as Tab; other
//    control characters are not typed.
//  - Modifier keys held when typing starts are released first so that they
//    do not change the text, Caps Lock is unlocked while typing and locked
//    again after, and no modifier the engine presses stays down.
//  - When the X server goes away, the failure line {"error":kDisplayLost}
//    is written on standard output and the process ends with status 1.
//
// One thread at a time; the engine owns its own X connection.

#include "helper/hotkeys/keyboard_services.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

namespace tolvo::helper {

inline constexpr const char* kDisplayLost = "Lost the connection to the X display";
// How long the focused application may take to answer a ping before the
// text stops: long enough for a busy application on a loaded machine.
inline constexpr std::chrono::milliseconds kPingPatience{5000};
// How far the keys sent may run ahead of the window's answers, in UTF-16
// units of the text: under half a second of a GTK entry's pace, and far
// more than one ping's round trip of it.
inline constexpr size_t kMostUnitsAhead = 512;
// How long a session waits for another process's session on the display.
inline constexpr std::chrono::milliseconds kLockPatience{10000};

class X11Typist {
 public:
  // Connects to the display named by DISPLAY; nullptr when there is no
  // display or it lacks XTEST or XKB.
  static std::unique_ptr<X11Typist> open();
  ~X11Typist();
  X11Typist(const X11Typist&) = delete;
  X11Typist& operator=(const X11Typist&) = delete;

  // A typing session over `text` (UTF-16; a lone surrogate or an invalid
  // code point types U+FFFD): begin() takes the display's typing lock and
  // reads the keymap; typeNext() types the next `units` UTF-16 units of
  // the text (pieces that do not split a surrogate pair); end() waits for
  // the application, puts the keymap back and releases the lock. After a
  // fault stopped() is true and typeNext() types nothing more. begin()
  // while a session is open ends that one first.
  void begin(std::u16string_view text);
  void typeNext(size_t units);
  bool stopped() const;
  TextOutcome end();

  // Types `text` as one session.
  TextOutcome type(std::u16string_view text);

  // Posts one key event of X keycode `keycode` (8..255); it has reached the
  // server when this returns. A key held down this way does not
  // autorepeat: its autorepeat is off until key() releases it.
  void key(unsigned keycode, bool down);

  // Puts back what commands killed with SIGKILL left in force (held keys,
  // autorepeat switched off, Caps Lock unlocked), from their marks
  // (x11_key_marks.h); those of running commands stay.
  void repairKeysOfGoneCommands();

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
