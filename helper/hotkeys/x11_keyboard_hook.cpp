#include "helper/frame/output.h"
#include "helper/frame/x11_connection.h"
#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/x11_keyboard.h"
#include "helper/hotkeys/x11_keycodes.h"
#include "helper/hotkeys/x11_repeat_mark.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput2.h>
// xcb/xkb.h has a member named `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace tolvo::helper {

namespace {

// How long setSwallowedCodes() waits for the hook's loop to put the grabs
// in place before it returns anyway.
constexpr std::chrono::seconds kGrabApplyWait{2};
constexpr int64_t kCapsLockCode = 57;
constexpr int kXIMajor = 2, kXIMinor = 2;

void notice(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Xlib reports errors asynchronously through one process-wide handler. A
// refused grab (another client holds the key) is counted so the grabbing
// code can tell after XSync; other errors become a notice instead of
// Xlib's default, which ends the process.
std::atomic<unsigned> refusedGrabs{0};

int onXError(Display* display, XErrorEvent* error) {
  if (error->request_code == X_GrabKey && error->error_code == BadAccess) {
    refusedGrabs.fetch_add(1);
    return 0;
  }
  char text[160] = {};
  XGetErrorText(display, error->error_code, text, sizeof text - 1);
  notice(std::string("X error ignored: ") + text);
  return 0;
}

// The write end of the running hook's wake-up pipe, for the signal handler.
std::atomic<int> signalPipe{-1};

void onSignal(int signal) {
  const int fd = signalPipe.load();
  if (fd < 0) return;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(fd, &byte, 1);
}

// SIGPIPE too: a host that closes our output ends the stream that way.
constexpr int kRestoreSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
constexpr unsigned char kWakeRequest = 0;

// A physical modifier key whose being held sets flag bits.
struct HeldModifier {
  unsigned xKeycode;
  uint64_t bits;  // its device bit and its class mask
};

// Events per turn of the hook's loop before it looks at its other inputs
// (swallow requests, signals, the watchdog) during a burst.
constexpr int kEventsPerTurn = 1024;

bool isStateNotify(const xcb_generic_event_t* event, int xkbEventBase) {
  return (event->response_type & 0x7f) == xkbEventBase &&
         reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event)->xkbType ==
             XCB_XKB_STATE_NOTIFY;
}

// The XInput 2 raw key event in `event`, or nullptr.
const xXIRawEvent* rawKeyEvent(const xcb_generic_event_t* event, int xiOpcode) {
  if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return nullptr;
  const auto* raw = reinterpret_cast<const xXIRawEvent*>(event);
  if (raw->extension != xiOpcode) return nullptr;
  return raw->evtype == XI_RawKeyPress || raw->evtype == XI_RawKeyRelease ? raw : nullptr;
}

}  // namespace

struct X11KeyboardHook::State {
  Display* display = nullptr;  // raw events, state, selection, autorepeat
  // The same connection's events are read through xcb, which frees each one
  // when it has been handled: Xlib's own queue keeps its entries for reuse
  // for the life of the connection, so a burst that came faster than it was
  // handled would stay in the process's memory.
  xcb_connection_t* xcb = nullptr;
  // Events taken from xcb's queue ahead of their turn (by lockAfterEvent),
  // handled before any further one.
  std::deque<xcb_generic_event_t*> pending;
  Display* grabDisplay = nullptr;  // the passive grabs only
  Window root = 0;
  int xiOpcode = 0;
  int xkbEventBase = 0;
  int wake[2] = {-1, -1};
  Callback callback;

  // Loop thread only.
  std::array<bool, kMaxXKeycode + 1> held{};
  std::vector<HeldModifier> modifiers;
  bool capsLocked = false;
  std::set<unsigned> wanted;   // keycodes of the swallowed codes
  std::set<unsigned> grabbed;  // of those, the ones whose grab succeeded
  std::set<unsigned> refusalReported;
  // Keycodes whose autorepeat this hook switched off, as its mark on the
  // root window has them (x11_repeat_mark.h).
  std::set<unsigned> markedKeys;
  // The codes of the set in force.
  std::set<int64_t> appliedCodes;

  // Shared with the control loop's thread.
  std::mutex lock;
  std::condition_variable applied;
  std::set<int64_t> pendingCodes;
  uint64_t requestSeq = 0, appliedSeq = 0;
  bool shutDown = false;
  std::map<unsigned, bool> repeatBefore;  // keycode -> autorepeat was on
  // Of appliedCodes, those whose grab another client holds.
  std::set<int64_t> refused;

  void select() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask,
                          XkbModifierLockMask);
    XFlush(display);
  }

  bool selected() {
    int count = 0;
    XIEventMask* masks = XIGetSelectedEvents(display, root, &count);
    bool ok = false;
    for (int i = 0; masks && i < count; ++i) {
      if (masks[i].deviceid == XIAllMasterDevices &&
          masks[i].mask_len >= XIMaskLen(XI_RawKeyRelease) &&
          XIMaskIsSet(masks[i].mask, XI_RawKeyPress) &&
          XIMaskIsSet(masks[i].mask, XI_RawKeyRelease)) {
        ok = true;
      }
    }
    if (masks) XFree(masks);
    return ok;
  }

  uint64_t flags() const {
    uint64_t f = 0;
    for (const auto& m : modifiers) {
      if (held[m.xKeycode]) f |= m.bits;
    }
    if (capsLocked) f |= kFlagMaskAlphaShift;
    return f;
  }

  bool lockAfterEvent() {
    // The StateNotify the event caused was generated with it; one round trip
    // makes sure it has arrived. It comes before the next key event.
    XSync(display, False);
    for (const auto* event : pending) {
      if (isStateNotify(event, xkbEventBase)) return lockedIn(event);
      if (rawKeyEvent(event, xiOpcode)) return capsLocked;
    }
    while (auto* event = xcb_poll_for_queued_event(xcb)) {
      pending.push_back(event);
      if (isStateNotify(event, xkbEventBase)) return lockedIn(event);
      if (rawKeyEvent(event, xiOpcode)) break;
    }
    return capsLocked;
  }

  static bool lockedIn(const xcb_generic_event_t* stateNotify) {
    return (reinterpret_cast<const xcb_xkb_state_notify_event_t*>(stateNotify)->lockedMods &
            LockMask) != 0;
  }

  xcb_generic_event_t* nextEvent() {
    if (pending.empty()) return xcb_poll_for_event(xcb);
    auto* event = pending.front();
    pending.pop_front();
    return event;
  }

  void deliverKey(unsigned xKeycode, bool press, bool repeat) {
    const auto code = virtualCodeForXKeycode(xKeycode);
    if (!code) return;
    held[xKeycode] = press;
    if (*code == kCapsLockCode) capsLocked = lockAfterEvent();
    const bool modifier = modifierCodes().count(*code) != 0;
    KeyEvent event;
    event.type = modifier ? kEventFlagsChanged : (press ? kEventKeyDown : kEventKeyUp);
    event.keyCode = *code;
    event.autorepeat = repeat ? 1 : 0;
    event.flags = flags();
    callback(event);
  }

  void handle(const xcb_generic_event_t* event) {
    if (isStateNotify(event, xkbEventBase)) {
      capsLocked = lockedIn(event);
    } else if (const auto* raw = rawKeyEvent(event, xiOpcode)) {
      const unsigned xKeycode = raw->detail;
      const bool repeat = (raw->flags & XIKeyRepeat) != 0;
      if (xKeycode <= kMaxXKeycode) deliverKey(xKeycode, raw->evtype == XI_RawKeyPress, repeat);
    }
  }

  void setRepeat(unsigned xKeycode, bool on) {
    XKeyboardControl control{};
    control.key = static_cast<int>(xKeycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
  }

  void stopRepeat(unsigned xKeycode) {
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    const bool on = (state.auto_repeats[xKeycode / 8] >> (xKeycode % 8)) & 1;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (shutDown) return;
      repeatBefore.emplace(xKeycode, on);
    }
    if (!on) return;
    // Marked before it is switched off: a stream killed from now on leaves
    // the mark for the next one to repair.
    markedKeys.insert(xKeycode);
    writeRepeatMark(display, root, markedKeys);
    setRepeat(xKeycode, false);
  }

  void restoreRepeat(unsigned xKeycode) {
    bool on = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      const auto it = repeatBefore.find(xKeycode);
      if (it == repeatBefore.end()) return;
      on = it->second;
      repeatBefore.erase(it);
    }
    if (on) setRepeat(xKeycode, true);
    if (markedKeys.erase(xKeycode)) writeRepeatMark(display, root, markedKeys);
  }

  void grab(unsigned xKeycode) {
    const unsigned before = refusedGrabs.load();
    XGrabKey(grabDisplay, static_cast<int>(xKeycode), AnyModifier, root, False, GrabModeAsync,
             GrabModeAsync);
    XSync(grabDisplay, False);
    if (refusedGrabs.load() != before) {
      if (refusalReported.insert(xKeycode).second) {
        const auto code = virtualCodeForXKeycode(xKeycode);
        notice("cannot swallow key code " + std::to_string(code.value_or(0)) +
               ": another application has grabbed it");
      }
      return;
    }
    refusalReported.erase(xKeycode);
    grabbed.insert(xKeycode);
    stopRepeat(xKeycode);
  }

  void applyGrabs(const std::set<int64_t>& codes) {
    std::set<unsigned> keycodes;
    for (const int64_t code : codes) {
      if (const auto x = xKeycodeForVirtualCode(code)) keycodes.insert(*x);
    }
    for (auto it = grabbed.begin(); it != grabbed.end();) {
      if (keycodes.count(*it)) {
        ++it;
        continue;
      }
      XUngrabKey(grabDisplay, static_cast<int>(*it), AnyModifier, root);
      restoreRepeat(*it);
      it = grabbed.erase(it);
    }
    wanted = keycodes;
    // A new set gets its own notice for a key that is still refused.
    refusalReported.clear();
    regrab();
    XSync(grabDisplay, False);
    XSync(display, False);
  }

  void regrab() {
    for (const unsigned x : wanted) {
      if (!grabbed.count(x)) grab(x);
    }
  }

  // Which codes of the set in force another client keeps from us now.
  void noteRefusals() {
    std::set<int64_t> now;
    for (const int64_t code : appliedCodes) {
      const auto x = xKeycodeForVirtualCode(code);
      if (x && wanted.count(*x) && !grabbed.count(*x)) now.insert(code);
    }
    std::lock_guard<std::mutex> guard(lock);
    refused = std::move(now);
  }

  void applyRequests() {
    std::set<int64_t> codes;
    uint64_t seq;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (appliedSeq == requestSeq) return;
      codes = pendingCodes;
      seq = requestSeq;
    }
    applyGrabs(codes);
    appliedCodes = codes;
    noteRefusals();
    {
      std::lock_guard<std::mutex> guard(lock);
      appliedSeq = seq;
    }
    applied.notify_all();
  }
};

X11KeyboardHook::X11KeyboardHook() : s_(std::make_unique<State>()) {}

X11KeyboardHook::~X11KeyboardHook() {
  if (s_->wake[1] >= 0) signalPipe.store(-1);
  if (s_->grabDisplay) XCloseDisplay(s_->grabDisplay);
  if (s_->display) XCloseDisplay(s_->display);
  for (const int fd : s_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

bool X11KeyboardHook::start(Callback callback) {
  State& s = *s_;
  s.callback = std::move(callback);
  s.display = openX11Display();
  s.grabDisplay = openX11Display();
  if (!s.display || !s.grabDisplay) return false;
  // A server that stops answering ends the stream with the lost-display
  // line instead of blocking it for ever.
  watchX11Connection(ConnectionNumber(s.display), DisplayString(s.display));
  watchX11Connection(ConnectionNumber(s.grabDisplay), DisplayString(s.grabDisplay));
  XSetEventQueueOwner(s.display, XCBOwnsEventQueue);
  s.xcb = XGetXCBConnection(s.display);
  int event = 0, error = 0;
  if (!XQueryExtension(s.display, "XInputExtension", &s.xiOpcode, &event, &error)) return false;
  // The server drops every raw event for an XI 2.0 client while any client
  // grabs the keyboard (a menu, our own swallow grab); from 2.1 on only the
  // grabbing client itself misses them.
  int major = kXIMajor, minor = kXIMinor;
  if (XIQueryVersion(s.display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 1)) {
    return false;
  }
  int xkbOpcode = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (!XkbQueryExtension(s.display, &xkbOpcode, &s.xkbEventBase, &error, &xkbMajor, &xkbMinor)) {
    return false;
  }
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  XSetErrorHandler(onXError);
  installX11ConnectionLostHandler();
  s.root = DefaultRootWindow(s.display);
  // Keys a stream that was killed left without autorepeat.
  repairRepeatMarks(s.display, s.root);

  for (const auto& [code, bit] : deviceBits()) {
    if (code == kCapsLockCode) continue;
    const auto x = xKeycodeForVirtualCode(code);
    if (!x) continue;
    uint64_t bits = bit;
    if (code == 56 || code == 60) bits |= kFlagMaskShift;
    if (code == 59 || code == 62) bits |= kFlagMaskControl;
    if (code == 58 || code == 61) bits |= kFlagMaskAlternate;
    if (code == 55 || code == 54) bits |= kFlagMaskCommand;
    s.modifiers.push_back({*x, bits});
  }

  s.select();
  // Keys already held and the lock state at the start, so the first events'
  // flags are right.
  char keys[32] = {};
  XQueryKeymap(s.display, keys);
  for (unsigned x = kMinXKeycode; x <= kMaxXKeycode; ++x) s.held[x] = (keys[x / 8] >> (x % 8)) & 1;
  XkbStateRec state{};
  if (XkbGetState(s.display, XkbUseCoreKbd, &state) == Success) {
    s.capsLocked = (state.locked_mods & LockMask) != 0;
  }
  XSync(s.display, False);
  if (!s.selected()) return false;

  signalPipe.store(s.wake[1]);
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kRestoreSignals) sigaction(signal, &action, nullptr);
  return true;
}

void X11KeyboardHook::setSwallowedCodes(const std::set<int64_t>& codes) {
  State& s = *s_;
  std::unique_lock<std::mutex> guard(s.lock);
  s.pendingCodes = codes;
  const uint64_t seq = ++s.requestSeq;
  (void)!::write(s.wake[1], &kWakeRequest, 1);
  s.applied.wait_for(guard, kGrabApplyWait, [&] { return s.appliedSeq >= seq || s.shutDown; });
}

std::set<int64_t> X11KeyboardHook::refusedCodes() {
  std::lock_guard<std::mutex> guard(s_->lock);
  return s_->refused;
}

bool X11KeyboardHook::isEnabled() {
  State& s = *s_;
  if (!s.selected()) return false;
  for (const unsigned x : s.wanted) {
    if (!s.grabbed.count(x) && !s.refusalReported.count(x)) return false;
  }
  return true;
}

void X11KeyboardHook::enable() {
  s_->select();
  s_->regrab();
  XSync(s_->grabDisplay, False);
}

void X11KeyboardHook::run(std::chrono::milliseconds interval, std::function<void()> timer) {
  State& s = *s_;
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  for (;;) {
    bool more = false;
    for (int n = 0; n < kEventsPerTurn; ++n) {
      xcb_generic_event_t* event = s.nextEvent();
      if (!event) break;
      s.handle(event);
      std::free(event);
      more = n + 1 == kEventsPerTurn;
    }
    if (xcb_connection_has_error(s.xcb)) failLostDisplay();
    // The grab connection receives the grabbed keys' own events; they carry
    // nothing the raw stream has not told.
    while (XPending(s.grabDisplay) > 0) {
      XEvent event;
      XNextEvent(s.grabDisplay, &event);
    }
    unsigned char bytes[64];
    ssize_t n;
    while ((n = ::read(s.wake[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == kWakeRequest) continue;
        const int signal = bytes[i];
        shutdown();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
      }
    }
    s.applyRequests();
    const auto now = Clock::now();
    if (now >= next) {
      // Keys another client held at the last try may be free now; a key
      // still refused was reported once already and stays quiet.
      s.regrab();
      XSync(s.grabDisplay, False);
      s.noteRefusals();
      timer();
      next = now + interval;
    }
    // Events that arrived during a round trip above are in xcb's queue
    // already and must not wait for poll.
    if (more) continue;
    if (auto* queued = xcb_poll_for_queued_event(s.xcb)) {
      s.pending.push_back(queued);
      continue;
    }
    pollfd fds[3] = {{ConnectionNumber(s.display), POLLIN, 0},
                     {ConnectionNumber(s.grabDisplay), POLLIN, 0},
                     {s.wake[0], POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    ::poll(fds, 3, static_cast<int>(std::max<int64_t>(0, wait.count()) + 1));
  }
}

void X11KeyboardHook::shutdown() {
  State& s = *s_;
  std::map<unsigned, bool> restore;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.shutDown) return;
    s.shutDown = true;
    restore.swap(s.repeatBefore);
  }
  s.applied.notify_all();
  bool any = false;
  for (const auto& [x, on] : restore) any = any || on;
  if (!any) return;
  // A connection of its own (the loop thread may be using the others), in
  // a bounded time: a hung server must not keep the process from ending.
  withinX11AnswerLimit([restore] {
    Display* display = openX11Display();
    if (!display) return;
    for (const auto& [x, on] : restore) {
      if (!on) continue;
      XKeyboardControl control{};
      control.key = static_cast<int>(x);
      control.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    }
    writeRepeatMark(display, DefaultRootWindow(display), {});
    XSync(display, False);
    XCloseDisplay(display);
  });
}

}  // namespace tolvo::helper
