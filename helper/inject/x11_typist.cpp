#include "helper/inject/x11_typist.h"

#include "helper/frame/output.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvo::helper {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the focused application when it does not answer pings: enough
// for an Xlib client to read a new keymap, and to handle the keys typed
// with a binding before that binding changes.
constexpr std::chrono::milliseconds kBindSettle{5};
constexpr std::chrono::milliseconds kReuseSettle{50};
// An application that has not answered a ping by then is taken as not
// answering; the engine uses the fixed waits from then on.
constexpr std::chrono::milliseconds kPingTimeout{2000};
// When the keymap leaves no keycode empty, this many of the highest
// keycodes that type nothing the text needs are borrowed.
constexpr size_t kBorrowedSlots = 4;

constexpr char32_t kReplacement = 0xFFFD;

// Modifier keys that act only while held.
constexpr std::array<KeySym, 15> kHeldOnlyModifiers = {
    XK_Shift_L,   XK_Shift_R,   XK_Control_L,       XK_Control_R,       XK_Alt_L,
    XK_Alt_R,     XK_Meta_L,    XK_Meta_R,          XK_Super_L,         XK_Super_R,
    XK_Hyper_L,   XK_Hyper_R,   XK_ISO_Level3_Shift, XK_ISO_Level5_Shift, XK_Mode_switch};

// X errors (a focus window destroyed while we look at it) must not end the
// process, as Xlib's default handler does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

bool isKeypad(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal; }

// The keysym that types code point `c` on a bound key: Latin-1 keysyms are
// the code points themselves, everything else the Unicode keysym range.
KeySym keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

bool isValidCodePoint(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// A stroke of the current keymap.
struct Stroke {
  unsigned keycode = 0;
  bool shift = false;
};

// One step of typing: a keymap stroke, or a keysym that needs a bound key.
struct Action {
  Stroke stroke;
  KeySym spare = NoSymbol;
};

// A keycode the engine may bind, with the keysyms it had before.
struct Slot {
  unsigned keycode = 0;
  std::vector<KeySym> original;
  KeySym bound = NoSymbol;
  bool changed = false;
};

}  // namespace

struct X11Typist::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  Atom wmProtocols = 0, netWmPing = 0, netActiveWindow = 0;
  int minKeycode = 8, maxKeycode = 255, perKeycode = 1;
  unsigned shiftKeycode = 0, returnKeycode = 0, tabKeycode = 0;
  std::unordered_map<char32_t, Stroke> strokes;
  std::vector<unsigned> modifierKeycodes;
  // Those that only act while held (no Caps Lock, Num Lock...).
  std::set<unsigned> heldOnlyModifierKeycodes;
  // Keys held by key() whose autorepeat it switched off.
  std::set<unsigned> repeatSuspended;
  std::vector<Slot> slots;
  bool pingsAnswered = true;
  long pingSerial = 0;
  bool afterCarriageReturn = false;

  ~Impl() {
    if (dpy) XCloseDisplay(dpy);
  }

  bool readKeymap();
  void findSlots();
  std::vector<Action> plan(std::u32string_view text);
  void releaseHeldModifiers(bool& relockCaps);
  void releaseHeldKeys(const std::set<unsigned>& keep);
  Window pingTarget();
  bool ping(Window target);
  void catchUp(Window target, std::chrono::milliseconds fixedWait);
  void bind(const std::vector<KeySym>& wanted);
  void restore();
  void stroke(const Stroke& s);
  void type(std::u32string_view text);
};

std::unique_ptr<X11Typist> X11Typist::open() {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(nullptr);
  if (!impl->dpy) return nullptr;
  XSetErrorHandler(ignoreXError);
  int event, error, major, minor;
  if (!XTestQueryExtension(impl->dpy, &event, &error, &major, &minor)) return nullptr;
  int opcode;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, &opcode, &event, &error, &major, &minor)) return nullptr;
  impl->root = DefaultRootWindow(impl->dpy);
  impl->wmProtocols = XInternAtom(impl->dpy, "WM_PROTOCOLS", False);
  impl->netWmPing = XInternAtom(impl->dpy, "_NET_WM_PING", False);
  impl->netActiveWindow = XInternAtom(impl->dpy, "_NET_ACTIVE_WINDOW", False);
  // Ping answers are sent to the root window with SubstructureNotify.
  XSelectInput(impl->dpy, impl->root, SubstructureNotifyMask);
  if (!impl->readKeymap()) return nullptr;
  impl->findSlots();
  return std::unique_ptr<X11Typist>(new X11Typist(std::move(impl)));
}

X11Typist::X11Typist(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Typist::~X11Typist() = default;

void X11Typist::type(std::u32string_view text) { impl_->type(text); }

void X11Typist::releaseModifiersExcept(const std::set<unsigned>& keep) {
  impl_->releaseHeldKeys(keep);
  XSync(impl_->dpy, False);
}

// A key held by XTest autorepeats like a held keyboard key, so a "press"
// longer than the repeat delay would type it again and again: its
// autorepeat is off while it is held here and back on at its release.
void X11Typist::key(unsigned keycode, bool down) {
  Display* dpy = impl_->dpy;
  if (down && !impl_->repeatSuspended.count(keycode)) {
    XKeyboardState state{};
    XGetKeyboardControl(dpy, &state);
    if (state.global_auto_repeat == AutoRepeatModeOn && keycode < 256 &&
        (state.auto_repeats[keycode / 8] & (1 << (keycode % 8)))) {
      XKeyboardControl control{};
      control.key = static_cast<int>(keycode);
      control.auto_repeat_mode = AutoRepeatModeOff;
      XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
      impl_->repeatSuspended.insert(keycode);
    }
  }
  XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
  if (!down && impl_->repeatSuspended.erase(keycode)) {
    XKeyboardControl control{};
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
  }
  // A round trip, so the event is in force when this returns (the process
  // may end right after; a client's last requests can otherwise still be
  // unread by the server when another client looks at the keyboard).
  XSync(dpy, False);
}

// The character table of the current keymap, as applications will
// translate keys: the current group, the locked modifiers but Caps Lock
// (which typing unlocks), with no modifier or with Shift.
bool X11Typist::Impl::readKeymap() {
  XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
  xcb_connection_t* conn = XGetXCBConnection(dpy);
  if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   nullptr, nullptr)) {
    return false;
  }
  const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return false;
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!ctx) return false;
  xkb_keymap* keymap =
      xkb_x11_keymap_new_from_device(ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
  if (!state) {
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    return false;
  }
  XkbStateRec current{};
  XkbGetState(dpy, XkbUseCoreKbd, &current);
  const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
  const xkb_mod_mask_t locked = current.locked_mods & ~static_cast<unsigned>(LockMask);
  for (const bool shift : {false, true}) {
    if (shift && !shiftMask) break;
    xkb_state_update_mask(state, shift ? shiftMask : 0, 0, locked, 0, 0, current.group);
    for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, static_cast<xkb_keycode_t>(kc));
      if (sym == XKB_KEY_NoSymbol || isKeypad(sym)) continue;
      const char32_t c = xkb_state_key_get_utf32(state, static_cast<xkb_keycode_t>(kc));
      // Control characters type keys with other jobs (BackSpace, Escape).
      if (c < 0x20 || c == 0x7F) continue;
      strokes.emplace(c, Stroke{static_cast<unsigned>(kc), shift});
    }
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);

  shiftKeycode = XKeysymToKeycode(dpy, XK_Shift_L);
  if (!shiftKeycode) shiftKeycode = XKeysymToKeycode(dpy, XK_Shift_R);
  returnKeycode = XKeysymToKeycode(dpy, XK_Return);
  tabKeycode = XKeysymToKeycode(dpy, XK_Tab);
  if (!shiftKeycode) {
    std::erase_if(strokes, [](const auto& entry) { return entry.second.shift; });
  }

  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const unsigned kc = map->modifiermap[i];
      if (!kc) continue;
      modifierKeycodes.push_back(kc);
      const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, 0);
      if (std::find(kHeldOnlyModifiers.begin(), kHeldOnlyModifiers.end(), sym) !=
          kHeldOnlyModifiers.end()) {
        heldOnlyModifierKeycodes.insert(kc);
      }
    }
    XFreeModifiermap(map);
  }
  return true;
}

// Spare keycodes: those the keymap leaves without any keysym. When there
// are none, borrow the highest keycodes that are no modifier and type
// nothing the table uses.
void X11Typist::Impl::findSlots() {
  const int count = maxKeycode - minKeycode + 1;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), count, &perKeycode);
  if (!syms) return;
  auto rowOf = [&](int kc) {
    const KeySym* row = syms + static_cast<size_t>(kc - minKeycode) * perKeycode;
    return std::vector<KeySym>(row, row + perKeycode);
  };
  for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
    const auto row = rowOf(kc);
    if (std::all_of(row.begin(), row.end(), [](KeySym s) { return s == NoSymbol; })) {
      slots.push_back({static_cast<unsigned>(kc), row});
    }
  }
  if (slots.empty()) {
    auto used = [&](unsigned kc) {
      if (kc == shiftKeycode || kc == returnKeycode || kc == tabKeycode) return true;
      if (std::find(modifierKeycodes.begin(), modifierKeycodes.end(), kc) !=
          modifierKeycodes.end()) {
        return true;
      }
      return std::any_of(strokes.begin(), strokes.end(),
                         [kc](const auto& e) { return e.second.keycode == kc; });
    };
    for (int kc = maxKeycode; kc >= minKeycode && slots.size() < kBorrowedSlots; --kc) {
      if (!used(static_cast<unsigned>(kc))) slots.push_back({static_cast<unsigned>(kc), rowOf(kc)});
    }
  }
  XFree(syms);
}

std::vector<Action> X11Typist::Impl::plan(std::u32string_view text) {
  std::vector<Action> actions;
  for (char32_t c : text) {
    if (!isValidCodePoint(c)) c = kReplacement;
    const bool lineFeedAfterReturn = c == '\n' && afterCarriageReturn;
    afterCarriageReturn = c == '\r';
    if (lineFeedAfterReturn) continue;  // CR LF is one line break
    if (c == '\n' || c == '\r') {
      if (returnKeycode) actions.push_back({Stroke{returnKeycode, false}});
      continue;
    }
    if (c == '\t') {
      if (tabKeycode) actions.push_back({Stroke{tabKeycode, false}});
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    if (const auto it = strokes.find(c); it != strokes.end()) {
      actions.push_back({it->second});
    } else if (!slots.empty()) {
      actions.push_back({Stroke{}, keysymFor(c)});
    }
  }
  return actions;
}

// A release from XTest counts only for a key that XTest itself holds; a
// key held on the keyboard is released for the applications by an XTest
// press (which the server takes as a key already down) and release. A press
// of a locking key would toggle its lock, so those get the release only.
void X11Typist::Impl::releaseHeldKeys(const std::set<unsigned>& keep) {
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (const unsigned kc : modifierKeycodes) {
    if (keep.count(kc)) continue;
    if (kc < 256 && (keys[kc / 8] & (1 << (kc % 8)))) {
      if (heldOnlyModifierKeycodes.count(kc)) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      keys[kc / 8] = static_cast<char>(keys[kc / 8] & ~(1 << (kc % 8)));
    }
  }
  XkbStateRec state{};
  XkbGetState(dpy, XkbUseCoreKbd, &state);
  if (state.latched_mods) XkbLatchModifiers(dpy, XkbUseCoreKbd, state.latched_mods, 0);
}

void X11Typist::Impl::releaseHeldModifiers(bool& relockCaps) {
  releaseHeldKeys({});
  XkbStateRec state{};
  XkbGetState(dpy, XkbUseCoreKbd, &state);
  relockCaps = (state.locked_mods & LockMask) != 0;
  if (relockCaps) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
}

// The top-level window of the keyboard focus that answers _NET_WM_PING:
// the focus window or its closest ancestor that lists the protocol; else
// the active window of the window manager if it does; else none.
Window X11Typist::Impl::pingTarget() {
  auto answersPing = [&](Window w) {
    Atom* protocols = nullptr;
    int n = 0;
    bool yes = false;
    if (XGetWMProtocols(dpy, w, &protocols, &n)) {
      yes = std::find(protocols, protocols + n, netWmPing) != protocols + n;
      XFree(protocols);
    }
    return yes;
  };
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    if (answersPing(w)) return w;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(dpy, root, netActiveWindow, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32 && count == 1) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (active && answersPing(active)) return active;
  return 0;
}

// Sends _NET_WM_PING to `target` and waits for its answer on the root
// window. The application answers when it reaches the ping in its event
// queue, so every key event and keymap change sent before has been handled.
bool X11Typist::Impl::ping(Window target) {
  const long serial = ++pingSerial;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = wmProtocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(netWmPing);
  ev.xclient.data.l[1] = serial;
  ev.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(dpy, target, False, NoEventMask, &ev);
  XFlush(dpy);
  const auto deadline = Clock::now() + kPingTimeout;
  for (;;) {
    while (XPending(dpy)) {
      XEvent in;
      XNextEvent(dpy, &in);
      if (in.type == ClientMessage && in.xclient.message_type == wmProtocols &&
          static_cast<Atom>(in.xclient.data.l[0]) == netWmPing && in.xclient.data.l[1] == serial) {
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

void X11Typist::Impl::catchUp(Window target, std::chrono::milliseconds fixedWait) {
  XSync(dpy, False);
  if (target && pingsAnswered) {
    if (ping(target)) return;
    pingsAnswered = false;
    dbg([] { return std::string("typing: ping not answered; fixed waits from now on"); });
  }
  std::this_thread::sleep_for(fixedWait);
}

// Binds the slots to `wanted` (one keysym per slot, in slot order), with
// one keymap change per run of neighbouring keycodes that change.
void X11Typist::Impl::bind(const std::vector<KeySym>& wanted) {
  std::vector<size_t> changing;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (slots[i].bound != wanted[i]) changing.push_back(i);
  }
  size_t k = 0;
  while (k < changing.size()) {
    size_t end = k + 1;
    while (end < changing.size() &&
           slots[changing[end]].keycode == slots[changing[end - 1]].keycode + 1 &&
           changing[end] == changing[end - 1] + 1) {
      ++end;
    }
    std::vector<KeySym> rows;
    for (size_t j = k; j < end; ++j) {
      Slot& s = slots[changing[j]];
      s.bound = wanted[changing[j]];
      s.changed = true;
      std::vector<KeySym> row(static_cast<size_t>(perKeycode), NoSymbol);
      row[0] = s.bound;
      if (row.size() > 1) row[1] = s.bound;  // Shift gives the same character
      rows.insert(rows.end(), row.begin(), row.end());
    }
    XChangeKeyboardMapping(dpy, static_cast<int>(slots[changing[k]].keycode), perKeycode,
                           rows.data(), static_cast<int>(end - k));
    k = end;
  }
}

void X11Typist::Impl::restore() {
  for (Slot& s : slots) {
    if (!s.changed) continue;
    std::vector<KeySym> row = s.original;
    XChangeKeyboardMapping(dpy, static_cast<int>(s.keycode), perKeycode, row.data(), 1);
    s.bound = NoSymbol;
    s.changed = false;
  }
}

void X11Typist::Impl::stroke(const Stroke& s) {
  if (s.shift) XTestFakeKeyEvent(dpy, shiftKeycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
  if (s.shift) XTestFakeKeyEvent(dpy, shiftKeycode, False, CurrentTime);
}

void X11Typist::Impl::type(std::u32string_view text) {
  const std::vector<Action> actions = plan(text);
  if (actions.empty()) return;
  bool relockCaps = false;
  releaseHeldModifiers(relockCaps);
  Window target = 0;
  bool targetKnown = false;
  bool anyBound = false;
  size_t i = 0;
  while (i < actions.size()) {
    // The longest run of actions whose keysyms fit into the slots at once.
    std::vector<KeySym> wanted;
    size_t j = i;
    for (; j < actions.size(); ++j) {
      const KeySym sym = actions[j].spare;
      if (sym == NoSymbol || std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) continue;
      if (wanted.size() == slots.size()) break;
      wanted.push_back(sym);
    }
    if (!wanted.empty()) {
      if (!targetKnown) {
        target = pingTarget();
        targetKnown = true;
        dbg([&] {
          return target ? "typing: waits by _NET_WM_PING to window " + std::to_string(target)
                        : std::string("typing: the focused window answers no ping; fixed waits");
        });
      }
      // Keys typed with the previous bindings must be handled first.
      if (anyBound) catchUp(target, kReuseSettle);
      bind(wanted);
      anyBound = true;
      catchUp(target, kBindSettle);
    }
    for (size_t k = i; k < j; ++k) {
      const Action& a = actions[k];
      if (a.spare == NoSymbol) {
        stroke(a.stroke);
        continue;
      }
      const size_t slot = static_cast<size_t>(
          std::find(wanted.begin(), wanted.end(), a.spare) - wanted.begin());
      stroke(Stroke{slots[slot].keycode, false});
    }
    i = j;
  }
  if (anyBound) {
    catchUp(target, kReuseSettle);
    restore();
  }
  if (relockCaps) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
  XSync(dpy, False);
}

}  // namespace tolvo::helper
