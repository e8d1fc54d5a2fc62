#pragma once
// Where the keys of one typed text go, as the typing engine sees it: how
// much of the text the window it is typed into is known to have handled,
// and whether that window still has the keyboard focus and the keyboard
// still has the keymap the text was planned with.
//
//  - Knowing: a window that takes part in the _NET_WM_PING protocol
//    answers a ping once it has handled every event sent before it, so
//    each ping carries the units of the text sent so far and the number of
//    binding rounds made so far, and its answer confirms both. A window
//    that does not take part gets fixed waits instead, each confirming
//    what was sent before it once it has passed.
//  - Watching: the focus (its top-level window, which a click or a new
//    window may change) and the keyboard (a new keymap, a group switch, or
//    a keysym change on keycodes the engine does not bind) are compared
//    with what they were at start(), with a round trip so that every
//    change the server has made is seen. Under a server grab the check
//    and the keys sent after it are one step for the server, so no other
//    client's change can come between them.
//
// One thread; uses the engine's Xlib connection and reads its events.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace tolvo::helper {

// Progress pings: at most one per this while keys go on, and no more than
// this many under way (a window that far behind is not answering).
inline constexpr std::chrono::milliseconds kProgressPingInterval{50};
inline constexpr size_t kMostPingsUnderWay = 100;

class X11Delivery {
 public:
  using Clock = std::chrono::steady_clock;

  // `xkbEventBase`: the first event code of the XKB extension.
  X11Delivery(Display* dpy, Window root, int xkbEventBase);

  // Begins watching a text: the focus as it is now, pings to `pingTarget`
  // (0: a window that answers none; fixed waits) with `patience` for each
  // answer, keyboard changes against keymap group `group`, ignoring keysym
  // changes made on `ownKeycodes` (those the engine binds).
  void start(Window pingTarget, std::chrono::milliseconds patience, unsigned group,
             std::set<unsigned> ownKeycodes = {});
  void ignoreKeysymChangesOn(std::set<unsigned> ownKeycodes);
  // Stops watching (the window's events are no longer asked for).
  void finish();

  // The units of the text sent so far, and a binding round made: what
  // later pings and waits cover.
  void sent(size_t units) { sentUnits_ = units; }
  void bindingMade() { ++rounds_; }
  size_t sentUnits() const { return sentUnits_; }

  // Whether the window is known to have handled the first `units` units
  // (and, with `bindings`, every binding round made so far).
  bool known(size_t units, bool bindings) const;
  // The same, after starting a ping, or a fixed wait of `fixedWait`, that
  // covers them when none under way does. With `wait`, waits for it: false
  // then means the window did not answer within the patience (or went
  // away).
  bool taken(size_t units, bool bindings, std::chrono::milliseconds fixedWait, bool wait);
  // Sends a ping for what was sent since the last one, at most one per
  // kProgressPingInterval: the window's progress stays known while keys of
  // the keymap need no wait, and a window that falls behind but goes on
  // answers one ping after the other.
  void ping();
  // No answer has come for longer than the patience while a ping is under
  // way: the window has stopped taking events.
  bool overdue();

  // Units of the text the window is known to have handled (for a window
  // without pings: everything sent before the last fixed wait that passed).
  size_t confirmedUnits() const { return confirmedUnits_; }
  bool answersPings() const { return target_ != 0; }
  // The ping target has been destroyed.
  bool targetGone() const { return targetGone_; }

  // What has changed since start(), as the server has it now (a round
  // trip): the focus left the top-level window it was in, or the keyboard
  // got another keymap, group or keysyms. Call it under a server grab,
  // right before the keys it allows.
  enum class Change { none, focus, keyboard };
  Change change();

 private:
  struct Check {
    long serial = 0;  // 0: a fixed wait
    Clock::time_point due;
    size_t units = 0;
    unsigned rounds = 0;
    std::chrono::milliseconds fixedWait{0};
  };

  Display* dpy_;
  Window root_;
  int xkbEventBase_;
  Atom wmProtocols_, netWmPing_;
  long nextSerial_;

  Window target_ = 0;
  std::chrono::milliseconds patience_{0};
  Window focus_ = 0, focusTop_ = 0;
  unsigned group_ = 0;
  std::set<unsigned> ownKeycodes_;
  size_t sentUnits_ = 0, confirmedUnits_ = 0;
  unsigned rounds_ = 0, confirmedRounds_ = 0;
  std::deque<Check> checks_;
  // When the oldest ping under way was sent, or the last answer came.
  Clock::time_point lastProgress_{};
  Clock::time_point lastPingSent_{};
  bool targetGone_ = false;
  bool keyboardChanged_ = false;
  // The core keymap at start(), by keycode, and whether an event since
  // may have changed it.
  std::vector<std::vector<KeySym>> keymapAtStart_;
  bool keymapSuspect_ = false;

  // Sends a ping (or starts a fixed wait) covering everything sent so far.
  void sendCheck(std::chrono::milliseconds fixedWait);
  void confirm(const Check& check);
  // Reads the events that have arrived (and, until `until`, those that
  // come); stops early once `done` holds.
  template <typename Done>
  void readEvents(std::optional<Clock::time_point> until, Done done);
  void handle(const XEvent& event);
  Window topLevelOf(Window w);
  std::vector<std::vector<KeySym>> coreKeymap();
};

}  // namespace tolvo::helper
