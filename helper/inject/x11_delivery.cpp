#include "helper/inject/x11_delivery.h"

#include <X11/XKBlib.h>
#include <poll.h>

#include <algorithm>
#include <random>
#include <thread>

namespace tolvo::helper {

namespace {

// A random start for a process's ping serials, below 2^30: the answer
// carries them as signed 32-bit values. Every typing process on the
// display sees every answer (they go to the root window), also those of a
// text typed before its own began, so none may be taken for another's.
long firstPingSerial() {
  std::random_device random;
  return static_cast<long>(random() & 0x3FFFFFFF) + 1;
}

}  // namespace

X11Delivery::X11Delivery(Display* dpy, Window root, int xkbEventBase)
    : dpy_(dpy),
      root_(root),
      xkbEventBase_(xkbEventBase),
      wmProtocols_(XInternAtom(dpy, "WM_PROTOCOLS", False)),
      netWmPing_(XInternAtom(dpy, "_NET_WM_PING", False)),
      nextSerial_(firstPingSerial()) {
  const unsigned long wanted = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
  XkbSelectEvents(dpy_, XkbUseCoreKbd, wanted, wanted);
  XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbGroupStateMask);
}

void X11Delivery::start(Window pingTarget, std::chrono::milliseconds patience, unsigned group,
                        std::set<unsigned> ownKeycodes) {
  target_ = pingTarget;
  patience_ = patience;
  group_ = group;
  ownKeycodes_ = std::move(ownKeycodes);
  sentUnits_ = confirmedUnits_ = 0;
  rounds_ = confirmedRounds_ = 0;
  checks_.clear();
  targetGone_ = keyboardChanged_ = false;
  if (target_) XSelectInput(dpy_, target_, StructureNotifyMask);
  int revert = 0;
  XGetInputFocus(dpy_, &focus_, &revert);
  focusTop_ = topLevelOf(focus_);
  keymapAtStart_ = coreKeymap();
  keymapSuspect_ = false;
  // What happened before this text is none of its business.
  XSync(dpy_, False);
  while (XPending(dpy_)) {
    XEvent event;
    XNextEvent(dpy_, &event);
  }
}

void X11Delivery::ignoreKeysymChangesOn(std::set<unsigned> keycodes) {
  ownKeycodes_ = std::move(keycodes);
}

void X11Delivery::finish() {
  if (target_ && !targetGone_) XSelectInput(dpy_, target_, NoEventMask);
  target_ = 0;
  checks_.clear();
}

bool X11Delivery::known(size_t units, bool bindings) const {
  return confirmedUnits_ >= units && (!bindings || confirmedRounds_ >= rounds_);
}

void X11Delivery::confirm(const Check& check) {
  confirmedUnits_ = std::max(confirmedUnits_, check.units);
  confirmedRounds_ = std::max(confirmedRounds_, check.rounds);
}

bool X11Delivery::taken(size_t units, bool bindings, std::chrono::milliseconds fixedWait,
                        bool wait) {
  readEvents(std::nullopt, [&] { return known(units, bindings); });
  if (known(units, bindings)) return true;
  const bool underWay = std::any_of(checks_.begin(), checks_.end(), [&](const Check& c) {
    return c.units >= units && (!bindings || c.rounds >= rounds_) &&
           (c.serial != 0 || c.fixedWait >= fixedWait);
  });
  if (!underWay) sendCheck(fixedWait);
  if (!wait) {
    readEvents(std::nullopt, [&] { return known(units, bindings); });
    return known(units, bindings);
  }
  while (!known(units, bindings)) {
    if (checks_.empty() || targetGone_) return false;
    const auto until = target_ ? lastProgress_ + patience_ : checks_.front().due;
    if (target_ && Clock::now() >= until) return false;
    readEvents(until, [&] { return known(units, bindings); });
  }
  return true;
}

void X11Delivery::sendCheck(std::chrono::milliseconds fixedWait) {
  Check check;
  check.units = sentUnits_;
  check.rounds = rounds_;
  check.fixedWait = fixedWait;
  if (target_) {
    const auto now = Clock::now();
    if (checks_.empty()) lastProgress_ = now;
    lastPingSent_ = now;
    check.serial = nextSerial_++;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target_;
    ev.xclient.message_type = wmProtocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(netWmPing_);
    ev.xclient.data.l[1] = check.serial;
    ev.xclient.data.l[2] = static_cast<long>(target_);
    XSendEvent(dpy_, target_, False, NoEventMask, &ev);
    XFlush(dpy_);
  } else {
    // The wait counts from when the server has the keys.
    XSync(dpy_, False);
    check.due = Clock::now() + fixedWait;
  }
  checks_.push_back(check);
}

void X11Delivery::ping() {
  if (!target_) return;
  readEvents(std::nullopt, [] { return false; });
  if (sentUnits_ <= confirmedUnits_) return;
  if (!checks_.empty() && (checks_.back().units >= sentUnits_ ||
                           Clock::now() - lastPingSent_ < kProgressPingInterval ||
                           checks_.size() >= kMostPingsUnderWay)) {
    return;
  }
  sendCheck(std::chrono::milliseconds(0));
}

bool X11Delivery::overdue() {
  if (!target_ || checks_.empty()) return false;
  readEvents(std::nullopt, [] { return false; });
  return !checks_.empty() && Clock::now() - lastProgress_ > patience_;
}

X11Delivery::Change X11Delivery::change() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  readEvents(std::nullopt, [] { return false; });
  if (focus != focus_) {
    const bool real = focus != None && focus != PointerRoot && focus_ != None &&
                      focus_ != PointerRoot;
    if (!real || topLevelOf(focus) != focusTop_) return Change::focus;
  }
  if (keymapSuspect_ && !keyboardChanged_) {
    keymapSuspect_ = false;
    const auto now = coreKeymap();
    for (size_t kc = 0; kc < now.size() && !keyboardChanged_; ++kc) {
      const bool differs =
          kc >= keymapAtStart_.size() || now[kc] != keymapAtStart_[kc];
      keyboardChanged_ = differs && !ownKeycodes_.count(static_cast<unsigned>(kc));
    }
  }
  return keyboardChanged_ ? Change::keyboard : Change::none;
}

std::vector<std::vector<KeySym>> X11Delivery::coreKeymap() {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy_, &min, &max);
  std::vector<std::vector<KeySym>> rows(static_cast<size_t>(max) + 1);
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return rows;
  for (int kc = min; kc <= max; ++kc) {
    const KeySym* row = syms + static_cast<size_t>(kc - min) * static_cast<size_t>(per);
    rows[static_cast<size_t>(kc)].assign(row, row + per);
  }
  XFree(syms);
  return rows;
}

template <typename Done>
void X11Delivery::readEvents(std::optional<Clock::time_point> until, Done done) {
  for (;;) {
    while (XPending(dpy_)) {
      XEvent event;
      XNextEvent(dpy_, &event);
      handle(event);
    }
    // Fixed waits that have passed.
    while (!checks_.empty() && checks_.front().serial == 0 &&
           Clock::now() >= checks_.front().due) {
      confirm(checks_.front());
      checks_.pop_front();
    }
    if (done() || !until || targetGone_) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
    if (left <= 0) return;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left) + 1);
  }
}

void X11Delivery::handle(const XEvent& event) {
  if (event.type == ClientMessage && event.xclient.message_type == wmProtocols_ &&
      static_cast<Atom>(event.xclient.data.l[0]) == netWmPing_) {
    const long serial = event.xclient.data.l[1];
    const auto answered = std::find_if(checks_.begin(), checks_.end(),
                                       [serial](const Check& c) { return c.serial == serial; });
    if (answered == checks_.end()) return;
    // The window handles events in order: the earlier pings are answered too.
    for (auto c = checks_.begin(); c <= answered; ++c) confirm(*c);
    checks_.erase(checks_.begin(), answered + 1);
    lastProgress_ = Clock::now();
    return;
  }
  if (event.type == DestroyNotify && target_ && event.xdestroywindow.window == target_) {
    targetGone_ = true;
    return;
  }
  if (event.type != xkbEventBase_) return;
  const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
  switch (xkb.any.xkb_type) {
    case XkbNewKeyboardNotify:
      // Also sent when the core keyboard takes the keymap of another of
      // its devices, or after a binding: a reason to compare, no more.
      keymapSuspect_ = true;
      break;
    case XkbStateNotify:
      if ((xkb.state.changed & XkbGroupStateMask) &&
          static_cast<unsigned>(xkb.state.group) != group_) {
        keyboardChanged_ = true;
      }
      break;
    case XkbMapNotify:
      if (xkb.map.changed & XkbKeySymsMask) {
        for (int k = 0; k < xkb.map.num_key_syms; ++k) {
          if (!ownKeycodes_.count(static_cast<unsigned>(xkb.map.first_key_sym + k))) {
            keymapSuspect_ = true;
          }
        }
      }
      break;
    default:
      break;
  }
}

Window X11Delivery::topLevelOf(Window w) {
  while (w != None && w != PointerRoot && w != root_) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root_ || parent == None) return w;
    w = parent;
  }
  return w;
}

}  // namespace tolvo::helper
