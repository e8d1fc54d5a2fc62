#include "helper/inject/x11_typist.h"

#include "helper/frame/output.h"
#include "helper/frame/x11_connection.h"
#include "helper/frame/x11_word_property.h"
#include "helper/inject/typing_lock.h"
#include "helper/inject/x11_delivery.h"
#include "helper/inject/x11_key_marks.h"
#include "helper/inject/x11_keymap_guard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <unicode/utf16.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvo::helper {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a focused window that takes no part in the ping protocol: after
// a binding, and before a binding is changed or put back (long enough for
// an Xlib client on a loaded machine to handle the keys typed with it).
constexpr std::chrono::milliseconds kBindSettle{5};
constexpr std::chrono::milliseconds kNoPingSettle{50};
// When fewer keycodes than this are empty or type no character, other
// keycodes that type nothing the text uses are borrowed up to this many.
constexpr size_t kMinimumSlots = 4;

constexpr char32_t kReplacement = 0xFFFD;

// Modifier keys that act only while held.
constexpr std::array<KeySym, 15> kHeldOnlyModifiers = {
    XK_Shift_L,   XK_Shift_R,   XK_Control_L,       XK_Control_R,       XK_Alt_L,
    XK_Alt_R,     XK_Meta_L,    XK_Meta_R,          XK_Super_L,         XK_Super_R,
    XK_Hyper_L,   XK_Hyper_R,   XK_ISO_Level3_Shift, XK_ISO_Level5_Shift, XK_Mode_switch};

// X errors (a focus window destroyed while we look at it) must not end the
// process, as Xlib's default handler does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The X server went away: the command cannot go on. Xlib requires that
// this handler not return.
int onLostDisplay(Display*) {
  emit(Answer{{"error", kDisplayLost}});
  std::fflush(nullptr);
  std::_Exit(1);
}

bool isKeypad(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal; }

// Keysyms of keys that type no character, whose keycodes a text may borrow.
constexpr KeySym kVendorKeysymsFirst = 0x1008FF00, kVendorKeysymsLast = 0x1008FFFF;

bool typesNoCharacter(KeySym sym) {
  return sym == NoSymbol || (sym >= kVendorKeysymsFirst && sym <= kVendorKeysymsLast) ||
         (sym >= XK_F13 && sym <= XK_F35);
}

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

// One code point of the text and how it is typed: a keymap stroke, a
// keysym that needs a bound key, or nothing (control characters, the LF of
// CR LF).
struct Step {
  enum class Kind { skip, stroke, spare } kind = Kind::skip;
  Stroke stroke;
  KeySym spare = NoSymbol;
  size_t beginUnit = 0, endUnit = 0;
};

// A keycode the engine may bind, with the keysyms it had before.
struct Slot {
  unsigned keycode = 0;
  std::vector<KeySym> original;
  KeySym bound = NoSymbol;
  // An empty keycode (no borrowed key): its binding may stay after the
  // text for a window that translates its keys late.
  bool spare = false;
};

std::vector<uint32_t> toRow(const std::vector<KeySym>& syms) {
  return std::vector<uint32_t>(syms.begin(), syms.end());
}

}  // namespace

struct X11Typist::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  Atom wmProtocols = 0, netWmPing = 0, netActiveWindow = 0, mark = 0;
  int minKeycode = 8, maxKeycode = 255;
  std::vector<unsigned> modifierKeycodes;
  // Those that only act while held (no Caps Lock, Num Lock...).
  std::set<unsigned> heldOnlyModifierKeycodes;
  TypingLock lock;
  // Made by the first session (it reads the connection's events).
  std::unique_ptr<X11Delivery> delivery;
  // This process's owner fields in the mark of held keys.
  HeldKeysMark ownMark = thisProcessMark();

  // The session's keymap, read under the lock.
  int perKeycode = 1;
  unsigned group = 0;
  unsigned shiftKeycode = 0, returnKeycode = 0, tabKeycode = 0;
  std::unordered_map<char32_t, Stroke> strokes;
  std::vector<Slot> slots;
  // Bindings earlier typings left in place, by keycode, as listed when the
  // session began; a session that binds takes all of them over.
  std::map<unsigned, KeySym> leftover;
  Atom leftAtom = 0;

  struct Session {
    bool open = false;
    std::vector<Step> steps;
    size_t next = 0;           // the next step to type
    size_t givenUnits = 0;     // units handed to typeNext() so far
    TextFault fault = TextFault::none;
    // The keys of the text go to the focused window and the delivery
    // watches them (there is something to type).
    bool watched = false;
    // Why the text stopped, for the trace and for what end() waits for.
    enum class Stop { none, unanswered, focusMoved, keyboardChanged } stop = Stop::none;
    // Bindings were made (the first round is done) and are still in place.
    bool bound = false;
    bool restored = false;
    // The last step that types on a binding.
    std::optional<size_t> lastSpareStep;
  } session;

  ~Impl() {
    if (session.open) end();
    if (dpy) XCloseDisplay(dpy);
  }

  // Each change to the server's keyboard runs in a section that ends with a
  // round trip, so the guard's record is what the server has.
  template <typename Change>
  void change(Change&& body) {
    auto section = X11KeymapGuard::instance().section();
    section.record.display = DisplayString(dpy);
    body(section.record);
    XSync(dpy, False);
  }

  void readModifiers();
  void markHeld(KeyboardRecord& record);
  bool readKeymap();
  void findSlots(size_t wanted);
  void readLeftBindings();
  void writeLeftBindings();
  void repairMark();
  void plan(std::u16string_view text);
  void releaseHeldKeys(const std::set<unsigned>& keep);
  Window pingTarget();
  void stopText(Session::Stop why);
  bool batch();
  void restoreEarly();
  std::vector<std::pair<size_t, KeySym>> bindingsFrom(size_t step) const;
  size_t bind(const std::vector<std::pair<size_t, KeySym>>& bindings, KeyboardRecord& record);
  bool round(size_t step);
  void restore(KeyboardRecord& record, bool keepSpare);
  void stroke(const Stroke& s);

  void begin(std::u16string_view text);
  void typeNext(size_t units);
  TextOutcome end();
};

std::unique_ptr<X11Typist> X11Typist::open() {
  auto impl = std::make_unique<Impl>();
  // Bounded, and tried again while the server resets; a connection lost
  // while it opens gives none (x11_connection.h).
  impl->dpy = openX11Display();
  if (!impl->dpy) return nullptr;
  XSetErrorHandler(ignoreXError);
  XSetIOErrorHandler(onLostDisplay);
  // A server that stops answering ends the command with the lost-display
  // line instead of blocking it for ever.
  watchX11Connection(ConnectionNumber(impl->dpy), DisplayString(impl->dpy));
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
  impl->mark = XInternAtom(impl->dpy, kKeymapMarkProperty, False);
  // Ping answers are sent to the root window with SubstructureNotify.
  XSelectInput(impl->dpy, impl->root, SubstructureNotifyMask);
  XDisplayKeycodes(impl->dpy, &impl->minKeycode, &impl->maxKeycode);
  impl->readModifiers();
  X11KeymapGuard::instance();
  return std::unique_ptr<X11Typist>(new X11Typist(std::move(impl)));
}

X11Typist::X11Typist(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Typist::~X11Typist() = default;

void X11Typist::begin(std::u16string_view text) { impl_->begin(text); }
void X11Typist::typeNext(size_t units) { impl_->typeNext(units); }
bool X11Typist::stopped() const { return impl_->session.fault != TextFault::none; }
TextOutcome X11Typist::end() { return impl_->end(); }

TextOutcome X11Typist::type(std::u16string_view text) {
  begin(text);
  typeNext(text.size());
  return end();
}

void X11Typist::releaseModifiersExcept(const std::set<unsigned>& keep) {
  impl_->change([&](KeyboardRecord&) { impl_->releaseHeldKeys(keep); });
}

// A key held by XTest autorepeats like a held keyboard key, so a "press"
// longer than the repeat delay would type it again and again: its
// autorepeat is off while it is held here and back on at its release.
void X11Typist::key(unsigned keycode, bool down) {
  Display* dpy = impl_->dpy;
  // The round trip at the end of the change also means the event is in
  // force when this returns (the process may end right after; a client's
  // last requests can otherwise still be unread by the server when another
  // client looks at the keyboard).
  impl_->change([&](KeyboardRecord& record) {
    bool switchOff = false;
    if (down && !record.repeatSwitchedOff.count(keycode)) {
      XKeyboardState state{};
      XGetKeyboardControl(dpy, &state);
      switchOff = state.global_auto_repeat == AutoRepeatModeOn && keycode < 256 &&
                  (state.auto_repeats[keycode / 8] & (1 << (keycode % 8)));
    }
    if (down) {
      // Marked before the change, so that a killed process leaves its mark.
      record.heldKeys.insert(keycode);
      if (switchOff) record.repeatSwitchedOff.insert(keycode);
      impl_->markHeld(record);
    }
    if (switchOff) {
      XKeyboardControl control{};
      control.key = static_cast<int>(keycode);
      control.auto_repeat_mode = AutoRepeatModeOff;
      XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
    }
    XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
    if (!down) {
      record.heldKeys.erase(keycode);
      if (record.repeatSwitchedOff.erase(keycode)) {
        XKeyboardControl control{};
        control.key = static_cast<int>(keycode);
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
      }
      impl_->markHeld(record);
    }
  });
}

void X11Typist::repairKeysOfGoneCommands() {
  impl_->change([&](KeyboardRecord&) {
    if (const size_t n = repairHeldMarksOfGoneOwners(impl_->dpy, impl_->root)) {
      dbg([n] {
        return "typing: put back the keys " + std::to_string(n) + " killed command(s) left";
      });
    }
  });
}

// This process's entry in the mark of held keys, as `record` has it now;
// written only when there is something to mark or to unmark.
void X11Typist::Impl::markHeld(KeyboardRecord& record) {
  HeldKeysMark mine = ownMark;
  mine.heldKeys = record.heldKeys;
  mine.repeatSwitchedOff = record.repeatSwitchedOff;
  mine.capsUnlocked = record.capsUnlocked;
  if (mine.empty() && !record.heldMarked) return;
  writeOwnHeldMark(dpy, root, mine);
  record.heldMarked = !mine.empty();
}

void X11Typist::Impl::readModifiers() {
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return;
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

// The character table of the current keymap, as applications will
// translate keys: the current group, the locked modifiers but Caps Lock
// (which typing unlocks), with no modifier or with Shift.
bool X11Typist::Impl::readKeymap() {
  strokes.clear();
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
  group = current.group;
  for (const bool shift : {false, true}) {
    if (shift && !shiftMask) break;
    xkb_state_update_mask(state, shift ? shiftMask : 0, 0, locked, 0, 0, current.group);
    for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, static_cast<xkb_keycode_t>(kc));
      if (sym == XKB_KEY_NoSymbol || isKeypad(sym)) continue;
      // A binding left for a late reader is no key of the keymap.
      if (leftover.count(static_cast<unsigned>(kc))) continue;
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
  return true;
}

// Keycodes for a session to bind: those an earlier typing left bound for a
// late reader (they keep that binding), and up to `wanted` in all those
// the keymap leaves empty (no key of a keyboard types anything with
// them). Only when
// fewer than kMinimumSlots are empty, keycodes of keys are borrowed up to
// kMinimumSlots, from the highest down: first those that type no character
// (multimedia keys, F13-F35), then any that is no modifier and types
// nothing the stroke table uses. A borrowed key pressed while its keycode
// is bound types a character of the text, so none is borrowed while
// empty keycodes will do.
void X11Typist::Impl::findSlots(size_t wanted) {
  slots.clear();
  if (wanted == 0) return;
  const int count = maxKeycode - minKeycode + 1;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), count, &perKeycode);
  if (!syms) return;
  auto rowOf = [&](int kc) {
    const KeySym* row = syms + static_cast<size_t>(kc - minKeycode) * perKeycode;
    return std::vector<KeySym>(row, row + perKeycode);
  };
  auto usedByTyping = [&](unsigned kc) {
    if (kc == shiftKeycode || kc == returnKeycode || kc == tabKeycode) return true;
    if (std::find(modifierKeycodes.begin(), modifierKeycodes.end(), kc) !=
        modifierKeycodes.end()) {
      return true;
    }
    return std::any_of(strokes.begin(), strokes.end(),
                       [kc](const auto& e) { return e.second.keycode == kc; });
  };
  auto taken = [&](unsigned kc) {
    return std::any_of(slots.begin(), slots.end(), [kc](const Slot& s) { return s.keycode == kc; });
  };
  // Every binding left for a late reader comes back to this session, which
  // then puts it back or leaves it again.
  const std::vector<KeySym> emptyRow(static_cast<size_t>(perKeycode), NoSymbol);
  for (const auto& [kc, sym] : leftover) {
    if (static_cast<int>(kc) < minKeycode || static_cast<int>(kc) > maxKeycode) continue;
    const auto row = rowOf(static_cast<int>(kc));
    if (row[0] == sym && looksBound(std::vector<uint32_t>(row.begin(), row.end()))) {
      slots.push_back({kc, emptyRow, sym, true});
    }
  }
  leftover.clear();
  for (int kc = minKeycode; kc <= maxKeycode && slots.size() < wanted; ++kc) {
    const auto row = rowOf(kc);
    if (row == emptyRow) slots.push_back({static_cast<unsigned>(kc), row, NoSymbol, true});
  }
  const size_t borrowUpTo = std::min(wanted, kMinimumSlots);
  for (int kc = maxKeycode; kc >= minKeycode && slots.size() < borrowUpTo; --kc) {
    const auto row = rowOf(kc);
    if (!taken(static_cast<unsigned>(kc)) && !usedByTyping(static_cast<unsigned>(kc)) &&
        std::all_of(row.begin(), row.end(), typesNoCharacter)) {
      slots.push_back({static_cast<unsigned>(kc), row});
    }
  }
  for (int kc = maxKeycode; kc >= minKeycode && slots.size() < borrowUpTo; --kc) {
    if (!taken(static_cast<unsigned>(kc)) && !usedByTyping(static_cast<unsigned>(kc))) {
      slots.push_back({static_cast<unsigned>(kc), rowOf(kc)});
    }
  }
  XFree(syms);
}

// The bindings a typing left in place for a late reader, as the property
// lists them (checked against the keymap when they are taken over).
void X11Typist::Impl::readLeftBindings() {
  leftover.clear();
  const auto values = readWordProperty(dpy, root, leftAtom, 1 << 12);
  if (!values) return;
  const auto left = decodeLeftBindings(*values);
  if (!left || left->empty()) return;
  // Only rows that still hold their binding (a keymap loaded since voids it).
  int per = 0;
  KeySym* now = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode),
                                    maxKeycode - minKeycode + 1, &per);
  if (!now) return;
  for (const auto& [keycode, sym] : *left) {
    if (static_cast<int>(keycode) < minKeycode || static_cast<int>(keycode) > maxKeycode) continue;
    const KeySym* row = now + static_cast<size_t>(static_cast<int>(keycode) - minKeycode) * per;
    const std::vector<uint32_t> current(row, row + per);
    if (current[0] == sym && looksBound(current)) leftover[keycode] = sym;
  }
  XFree(now);
}

// Lists the bindings left in place now: those of earlier typings this one
// did not take over, and its own spare slots still bound.
void X11Typist::Impl::writeLeftBindings() {
  std::vector<std::pair<unsigned, uint32_t>> left(leftover.begin(), leftover.end());
  for (const Slot& s : slots) {
    if (s.bound != NoSymbol) left.emplace_back(s.keycode, static_cast<uint32_t>(s.bound));
  }
  writeWordProperty(dpy, root, leftAtom,
                    left.empty() ? std::vector<uint32_t>{} : encodeLeftBindings(left));
}

// A mark on the root window means a session ended without putting its
// bindings back (the process was killed): put back the rows that still
// hold a binding, then remove the mark. Runs under the lock.
void X11Typist::Impl::repairMark() {
  const auto values = readWordProperty(dpy, root, mark, 1 << 16);
  if (!values) return;
  const auto rows = decodeMark(*values);
  change([&](KeyboardRecord&) {
    for (const auto& row : rows.value_or(std::vector<KeymapRow>{})) {
      if (static_cast<int>(row.keycode) < minKeycode ||
          static_cast<int>(row.keycode) > maxKeycode) {
        continue;
      }
      int per = 0;
      KeySym* now = XGetKeyboardMapping(dpy, static_cast<KeyCode>(row.keycode), 1, &per);
      if (!now) continue;
      const std::vector<uint32_t> current(now, now + per);
      XFree(now);
      if (!looksBound(current) || current == row.syms) continue;
      std::vector<KeySym> original(row.syms.begin(), row.syms.end());
      XChangeKeyboardMapping(dpy, static_cast<int>(row.keycode), static_cast<int>(original.size()),
                             original.data(), 1);
    }
    XDeleteProperty(dpy, root, mark);
  });
  dbg([] { return std::string("typing: put back the keys a killed typing left bound"); });
}

void X11Typist::Impl::plan(std::u16string_view text) {
  session.steps.clear();
  bool afterCarriageReturn = false;
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    Step step;
    step.beginUnit = static_cast<size_t>(i);
    UChar32 u;
    U16_NEXT(text.data(), i, length, u);
    step.endUnit = static_cast<size_t>(i);
    char32_t c = static_cast<char32_t>(u);
    if (!isValidCodePoint(c)) c = kReplacement;
    const bool lineFeedAfterReturn = c == '\n' && afterCarriageReturn;
    afterCarriageReturn = c == '\r';
    if (lineFeedAfterReturn) {
      // CR LF is one line break
    } else if (c == '\n' || c == '\r') {
      if (returnKeycode) {
        step.kind = Step::Kind::stroke;
        step.stroke = {returnKeycode, false};
      }
    } else if (c == '\t') {
      if (tabKeycode) {
        step.kind = Step::Kind::stroke;
        step.stroke = {tabKeycode, false};
      }
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // other control characters are not typed
    } else if (const auto it = strokes.find(c); it != strokes.end()) {
      step.kind = Step::Kind::stroke;
      step.stroke = it->second;
    } else {
      step.kind = Step::Kind::spare;
      step.spare = keysymFor(c);
      session.lastSpareStep = session.steps.size();
    }
    session.steps.push_back(step);
  }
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

// The bindings that make the distinct keysyms of the text from `step` on
// available, in order of use, as many as there are slots: pairs of slot
// index and keysym. A slot already bound to one of them keeps it; unbound
// slots are taken first, so that a binding earlier keys may still need is
// changed only when it must be.
std::vector<std::pair<size_t, KeySym>> X11Typist::Impl::bindingsFrom(size_t step) const {
  std::vector<KeySym> upcoming;
  for (size_t k = step; k < session.steps.size() && upcoming.size() < slots.size(); ++k) {
    const Step& s = session.steps[k];
    if (s.kind == Step::Kind::spare &&
        std::find(upcoming.begin(), upcoming.end(), s.spare) == upcoming.end()) {
      upcoming.push_back(s.spare);
    }
  }
  auto isUpcoming = [&](KeySym sym) {
    return std::find(upcoming.begin(), upcoming.end(), sym) != upcoming.end();
  };
  std::vector<size_t> free;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].bound == NoSymbol) free.push_back(i);
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].bound != NoSymbol && !isUpcoming(slots[i].bound)) free.push_back(i);
  }
  std::vector<std::pair<size_t, KeySym>> bindings;
  for (const KeySym sym : upcoming) {
    if (bindings.size() == free.size()) break;
    if (std::none_of(slots.begin(), slots.end(), [sym](const Slot& s) { return s.bound == sym; })) {
      bindings.emplace_back(free[bindings.size()], sym);
    }
  }
  return bindings;
}

// Writes the mark (once per session) and makes `bindings`, with one keymap
// change per run of neighbouring keycodes; returns the number of changes.
size_t X11Typist::Impl::bind(const std::vector<std::pair<size_t, KeySym>>& bindings,
                             KeyboardRecord& record) {
  if (!record.marked) {
    std::vector<KeymapRow> originals;
    for (const Slot& s : slots) originals.push_back({s.keycode, toRow(s.original)});
    writeWordProperty(dpy, root, mark, encodeMark(originals));
    record.marked = true;
    record.boundRows = originals;
  }
  std::vector<std::pair<unsigned, KeySym>> changes;
  for (const auto& [index, sym] : bindings) {
    slots[index].bound = sym;
    changes.emplace_back(slots[index].keycode, sym);
  }
  // One keymap change per run of neighbouring keycodes.
  std::sort(changes.begin(), changes.end());
  size_t requests = 0;
  std::vector<KeySym> row(static_cast<size_t>(perKeycode), NoSymbol);
  for (size_t k = 0; k < changes.size();) {
    size_t end = k + 1;
    while (end < changes.size() && changes[end].first == changes[end - 1].first + 1) ++end;
    std::vector<KeySym> rows;
    for (size_t j = k; j < end; ++j) {
      std::fill(row.begin(), row.end(), NoSymbol);
      row[0] = changes[j].second;
      if (row.size() > 1) row[1] = changes[j].second;  // Shift gives the same character
      rows.insert(rows.end(), row.begin(), row.end());
    }
    XChangeKeyboardMapping(dpy, static_cast<int>(changes[k].first), perKeycode, rows.data(),
                           static_cast<int>(end - k));
    ++requests;
    k = end;
  }
  return requests;
}

// Makes the keysyms from `step` on available: before a binding that keys
// already typed may need is changed it waits for the application; after
// the new bindings it starts a wait that the first key on them finishes.
bool X11Typist::Impl::round(size_t step) {
  const auto bindings = bindingsFrom(step);
  const bool rebinds = std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) {
    return slots[b.first].bound != NoSymbol;
  });
  if (rebinds && !delivery->taken(delivery->sentUnits(), true, kNoPingSettle, true)) {
    stopText(Session::Stop::unanswered);
    return false;
  }
  size_t changes = 0;
  change([&](KeyboardRecord& record) { changes = bind(bindings, record); });
  delivery->bindingMade();
  session.bound = true;
  dbg([&] {
    return "typing: bound " + std::to_string(bindings.size()) + " keys in " +
           std::to_string(changes) + " keymap changes";
  });
  // Keys on the new bindings wait for the application to have them; the
  // characters of the keymap go on meanwhile.
  delivery->taken(0, true, kBindSettle, false);
  return true;
}

// Once no key of the text is left to type on a binding, the bindings go
// back as soon as the application has taken the last key typed on them,
// while the rest of the text is typed.
void X11Typist::Impl::restoreEarly() {
  if (!session.bound || session.restored) return;
  const size_t lastOnBinding = session.steps[*session.lastSpareStep].endUnit;
  if (!delivery->taken(lastOnBinding, false, kNoPingSettle, false)) return;
  // A window without pings may take its keys late: the spare bindings stay.
  change([&](KeyboardRecord& record) { restore(record, !delivery->answersPings()); });
  session.restored = true;
  dbg([] { return std::string("typing: the keymap is put back"); });
}

// Puts the keysyms back on every slot that still holds its binding (a
// keymap loaded since is left as it is), but with `keepSpare` the bindings
// of empty keycodes, which stay for a window that may translate its keys
// late; removes the mark.
void X11Typist::Impl::restore(KeyboardRecord& record, bool keepSpare) {
  if (std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.bound != NoSymbol; })) {
    int per = 0;
    const int count = maxKeycode - minKeycode + 1;
    KeySym* now = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), count, &per);
    for (Slot& s : slots) {
      if (s.bound == NoSymbol || (keepSpare && s.spare)) continue;
      const bool stillBound =
          now && per > 0 && now[static_cast<size_t>(s.keycode - minKeycode) * per] == s.bound;
      if (stillBound) {
        std::vector<KeySym> row = s.original;
        XChangeKeyboardMapping(dpy, static_cast<int>(s.keycode), perKeycode, row.data(), 1);
      }
      s.bound = NoSymbol;
    }
    if (now) XFree(now);
  }
  if (record.marked) XDeleteProperty(dpy, root, mark);
  record.marked = false;
  record.boundRows.clear();
}

void X11Typist::Impl::stroke(const Stroke& s) {
  if (s.shift) XTestFakeKeyEvent(dpy, shiftKeycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
  if (s.shift) XTestFakeKeyEvent(dpy, shiftKeycode, False, CurrentTime);
}

void X11Typist::Impl::stopText(Session::Stop why) {
  session.stop = why;
  session.fault = TextFault::notTaken;
  dbg([why] {
    switch (why) {
      case Session::Stop::focusMoved:
        return std::string("typing: the focus left the window; stopped");
      case Session::Stop::keyboardChanged:
        return std::string("typing: the keymap or layout changed; stopped");
      default:
        return std::string("typing: the application did not answer the ping; stopped");
    }
  });
}

void X11Typist::Impl::begin(std::u16string_view text) {
  if (session.open) end();
  session = Session{};
  session.open = true;
  if (!lock.acquire(DisplayString(dpy), kLockPatience)) {
    session.fault = TextFault::keyboardBusy;
    return;
  }
  if (!delivery) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor);
    delivery = std::make_unique<X11Delivery>(dpy, root, event);
  }
  repairMark();
  if (!leftAtom) leftAtom = XInternAtom(dpy, kLeftBindingsProperty, False);
  readLeftBindings();
  readKeymap();
  plan(text);
  if (std::none_of(session.steps.begin(), session.steps.end(),
                   [](const Step& s) { return s.kind != Step::Kind::skip; })) {
    slots.clear();
    return;
  }
  const Window target = pingTarget();
  dbg([&] {
    return target ? "typing: waits by _NET_WM_PING to window " + std::to_string(target)
                  : std::string("typing: the focused window answers no ping; fixed waits");
  });
  delivery->start(target, kPingPatience, group);
  session.watched = true;
  std::vector<KeySym> distinct;
  for (const Step& s : session.steps) {
    if (s.kind == Step::Kind::spare &&
        std::find(distinct.begin(), distinct.end(), s.spare) == distinct.end()) {
      distinct.push_back(s.spare);
    }
  }
  findSlots(distinct.size());
  std::set<unsigned> own;
  for (const Slot& s : slots) own.insert(s.keycode);
  delivery->ignoreKeysymChangesOn(own);
  change([&](KeyboardRecord& record) {
    releaseHeldKeys({});
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    if (state.locked_mods & LockMask) {
      record.capsUnlocked = true;
      markHeld(record);
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    }
  });
}

// Types the given steps up to the next key on a binding that must wait, in
// one change, as long as the focus and the keyboard are those the text
// began with; the text's last key on a binding ends the change too, so
// that the bindings can go back while the rest is typed. False when the
// text stopped.
bool X11Typist::Impl::batch() {
  auto given = [&] {
    return session.next < session.steps.size() &&
           session.steps[session.next].endUnit <= session.givenUnits;
  };
  X11Delivery::Change changed = X11Delivery::Change::none;
  change([&](KeyboardRecord&) {
    // No other client's request comes between the check and the keys.
    XGrabServer(dpy);
    changed = delivery->change();
    while (changed == X11Delivery::Change::none && given()) {
      const Step& step = session.steps[session.next];
      if (step.kind == Step::Kind::stroke) {
        stroke(step.stroke);
      } else if (step.kind == Step::Kind::spare && !slots.empty()) {
        const auto slot = std::find_if(slots.begin(), slots.end(),
                                       [&](const Slot& s) { return s.bound == step.spare; });
        if (slot == slots.end() || !delivery->known(0, true)) break;
        stroke(Stroke{slot->keycode, false});
      }
      delivery->sent(step.endUnit);
      if (session.next++ == session.lastSpareStep) break;
    }
    XUngrabServer(dpy);
  });
  if (changed == X11Delivery::Change::focus) stopText(Session::Stop::focusMoved);
  if (changed == X11Delivery::Change::keyboard) stopText(Session::Stop::keyboardChanged);
  return changed == X11Delivery::Change::none;
}

void X11Typist::Impl::typeNext(size_t units) {
  if (!session.open || session.fault != TextFault::none || !session.watched) return;
  // The first bindings go in before the text's first key: an Xlib client
  // that loads its keymap for that key gets them in the load (one that
  // loads its keymap while the keymap changes was seen to keep the old
  // keysyms of the changed keys).
  if (!session.bound && !slots.empty()) {
    const auto spare = std::find_if(session.steps.begin(), session.steps.end(),
                                    [](const Step& s) { return s.kind == Step::Kind::spare; });
    if (spare != session.steps.end() && !round(static_cast<size_t>(spare - session.steps.begin()))) {
      return;
    }
  }
  session.givenUnits += units;
  auto given = [&] {
    return session.next < session.steps.size() &&
           session.steps[session.next].endUnit <= session.givenUnits;
  };
  while (session.fault == TextFault::none && given()) {
    // A key on a binding goes only to an application that has the binding
    // (a round for it first if it is not bound).
    if (const Step& step = session.steps[session.next];
        step.kind == Step::Kind::spare && !slots.empty()) {
      if (std::none_of(slots.begin(), slots.end(),
                       [&](const Slot& s) { return s.bound == step.spare; })) {
        if (!round(session.next)) return;
        continue;
      }
      if (!delivery->taken(0, true, kBindSettle, true)) {
        stopText(Session::Stop::unanswered);
        return;
      }
    }
    // A window that falls behind sets the pace of the rest.
    if (delivery->answersPings() && delivery->sentUnits() > kMostUnitsAhead &&
        !delivery->taken(delivery->sentUnits() - kMostUnitsAhead, false,
                         std::chrono::milliseconds(0), true)) {
      stopText(Session::Stop::unanswered);
      return;
    }
    if (!batch()) return;
    if (session.lastSpareStep && session.next > *session.lastSpareStep) restoreEarly();
    // What the application has taken stays known while keys go on.
    delivery->ping();
    if (delivery->overdue()) {
      stopText(Session::Stop::unanswered);
      return;
    }
  }
}

TextOutcome X11Typist::Impl::end() {
  if (!session.open) return {};
  if (session.fault == TextFault::keyboardBusy) {
    session.open = false;
    return {TextFault::keyboardBusy, 0};
  }
  dbg([] { return std::string("typing: every key sent"); });
  const size_t sent = session.watched ? delivery->sentUnits() : 0;
  const bool bindingsOut = session.bound && !session.restored;
  if (session.watched && session.fault == TextFault::none) {
    // Every text waits until the application has taken all of it; one
    // with bindings still out waits at least as long as they need.
    const auto wait = bindingsOut ? kNoPingSettle : std::chrono::milliseconds(0);
    if (!delivery->taken(sent, bindingsOut, wait, true)) {
      stopText(Session::Stop::unanswered);
    }
  } else if (session.watched && session.stop != Session::Stop::unanswered &&
             delivery->answersPings() && !delivery->targetGone()) {
    // The text stopped with the window still there: how much it took.
    delivery->taken(sent, false, std::chrono::milliseconds(0), true);
  }
  // A window without pings may translate its keys long after they were
  // sent (when it was stopped): the bindings of empty keycodes stay for it,
  // until a later typing needs those keycodes. After a keymap change they
  // are void.
  const bool keepSpare = session.watched && session.stop != Session::Stop::keyboardChanged &&
                         !delivery->answersPings();
  const bool leftChanged =
      std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.spare; });
  change([&](KeyboardRecord& record) {
    restore(record, keepSpare);
    if (leftChanged) writeLeftBindings();
    if (record.capsUnlocked) {
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
      record.capsUnlocked = false;
      markHeld(record);
    }
  });
  lock.release();
  session.open = false;
  TextOutcome outcome;
  if (session.fault != TextFault::none) {
    outcome.fault = session.fault;
    outcome.takenUnits = delivery->answersPings() ? delivery->confirmedUnits() : sent;
  }
  if (session.watched) delivery->finish();
  return outcome;
}

}  // namespace tolvo::helper
