#include "helper/inject/x11_keymap_guard.h"

#include "helper/inject/x11_key_marks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xkb.h has a member named `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tolvo::helper {

namespace {

constexpr uint32_t kMarkVersion = 1;
// A row longer than this is no row of a core keymap.
constexpr uint32_t kMaxSymsPerKeycode = 255;
constexpr std::array<int, 5> kEndingSignals = {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM};
constexpr uint8_t kCapsLockMask = XCB_MOD_MASK_LOCK;
constexpr uint32_t kUnicodeKeysymBase = 0x1000000;
// How long an ending signal waits for the engine's section, and for the
// whole restoration.
constexpr std::chrono::seconds kSectionWait{2};
constexpr std::chrono::milliseconds kSectionRetry{1};
constexpr unsigned kRestoreSeconds = 5;

// The write end of the restoring thread's wake-up pipe, for the handler.
int wakeWriteFd = -1;

void onEndingSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(wakeWriteFd, &byte, 1);
  errno = saved;
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Removes this process's entry from the mark of held keys, under a server
// grab as every writer of the mark does.
void removeOwnHeldMark(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t atom = atomNamed(c, kHeldKeysMarkProperty);
  if (atom == XCB_ATOM_NONE) return;
  xcb_grab_server(c);
  const auto cookie = xcb_get_property(c, 0, root, atom, XCB_ATOM_INTEGER, 0, 1 << 16);
  if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
    std::vector<uint32_t> values;
    if (reply->format == 32) {
      const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    if (auto marks = decodeHeldMarks(values)) {
      const HeldKeysMark mine = thisProcessMark();
      std::erase_if(*marks, [&](const HeldKeysMark& m) {
        return m.host == mine.host && m.pid == mine.pid && m.started == mine.started;
      });
      if (marks->empty()) {
        xcb_delete_property(c, root, atom);
      } else {
        const auto kept = encodeHeldMarks(*marks);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_INTEGER, 32,
                            static_cast<uint32_t>(kept.size()), kept.data());
      }
    }
  }
  xcb_ungrab_server(c);
}

}  // namespace

std::vector<uint32_t> encodeMark(const std::vector<KeymapRow>& rows) {
  std::vector<uint32_t> values = {kMarkVersion};
  for (const auto& row : rows) {
    values.push_back(row.keycode);
    values.push_back(static_cast<uint32_t>(row.syms.size()));
    values.insert(values.end(), row.syms.begin(), row.syms.end());
  }
  return values;
}

std::optional<std::vector<KeymapRow>> decodeMark(const std::vector<uint32_t>& values) {
  if (values.empty() || values[0] != kMarkVersion) return std::nullopt;
  std::vector<KeymapRow> rows;
  size_t i = 1;
  while (i < values.size()) {
    if (values.size() - i < 2) return std::nullopt;
    const uint32_t keycode = values[i], count = values[i + 1];
    i += 2;
    if (keycode < 8 || keycode > 255 || count == 0 || count > kMaxSymsPerKeycode ||
        values.size() - i < count) {
      return std::nullopt;
    }
    rows.push_back({keycode, std::vector<uint32_t>(values.begin() + static_cast<long>(i),
                                                   values.begin() + static_cast<long>(i + count))});
    i += count;
  }
  return rows;
}

std::vector<uint32_t> encodeLeftBindings(const std::vector<std::pair<unsigned, uint32_t>>& left) {
  std::vector<uint32_t> values = {kMarkVersion};
  for (const auto& [keycode, sym] : left) {
    values.push_back(keycode);
    values.push_back(sym);
  }
  return values;
}

std::optional<std::vector<std::pair<unsigned, uint32_t>>> decodeLeftBindings(
    const std::vector<uint32_t>& values) {
  if (values.empty() || values[0] != kMarkVersion || values.size() % 2 != 1) return std::nullopt;
  std::vector<std::pair<unsigned, uint32_t>> left;
  for (size_t i = 1; i < values.size(); i += 2) {
    if (values[i] < 8 || values[i] > 255 || !looksBound({values[i + 1]})) return std::nullopt;
    left.emplace_back(values[i], values[i + 1]);
  }
  return left;
}

bool looksBound(const std::vector<uint32_t>& syms) {
  if (syms.empty()) return false;
  const uint32_t sym = syms[0];
  const bool character = (sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF) ||
                         (sym > kUnicodeKeysymBase && sym <= kUnicodeKeysymBase + 0x10FFFF);
  return character &&
         std::all_of(syms.begin(), syms.end(), [sym](uint32_t s) { return s == 0 || s == sym; });
}

X11KeymapGuard& X11KeymapGuard::instance() {
  // Never destroyed: the restoring thread may use it until the very end.
  static X11KeymapGuard* guard = [] {
    auto* g = new X11KeymapGuard();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return g;  // no restoring on signals
    wakeWriteFd = fds[1];
    std::thread([g, fd = fds[0]] { g->watch(fd); }).detach();
    for (const int signal : kEndingSignals) {
      struct sigaction old {};
      if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = onEndingSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(signal, &action, nullptr);
    }
    return g;
  }();
  return *guard;
}

// Waits for a signal, puts the keyboard back and ends the process by that
// signal, as its default action would have.
void X11KeymapGuard::watch(int wakeFd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(wakeFd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  const int signal = byte;
  // Should the server hang, SIGALRM's default action ends the process.
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(kRestoreSeconds);
  // Held until the end: the engine changes nothing more.
  const auto deadline = std::chrono::steady_clock::now() + kSectionWait;
  bool locked = mutex_.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSectionRetry);
    locked = mutex_.try_lock();
  }
  if (locked) restore(record_);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void X11KeymapGuard::restore(const KeyboardRecord& r) {
  const bool changed = !r.heldKeys.empty() || !r.repeatSwitchedOff.empty() ||
                       !r.boundRows.empty() || r.marked || r.capsUnlocked || r.heldMarked;
  if (!changed) return;
  xcb_connection_t* c = xcb_connect(r.display.empty() ? nullptr : r.display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (const unsigned key : r.heldKeys) {
    xcb_test_fake_input(c, XCB_KEY_RELEASE, static_cast<uint8_t>(key), XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
  }
  for (const unsigned key : r.repeatSwitchedOff) {
    const uint32_t values[] = {key, XCB_AUTO_REPEAT_MODE_ON};
    xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  }
  for (const auto& row : r.boundRows) {
    xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(row.keycode),
                                static_cast<uint8_t>(row.syms.size()), row.syms.data());
  }
  if (r.marked) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kKeymapMarkProperty)),
                                        kKeymapMarkProperty);
    if (xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, cookie, nullptr)) {
      xcb_delete_property(c, root, atom->atom);
      std::free(atom);
    }
  }
  if (r.capsUnlocked) {
    const auto cookie = xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
    if (auto* reply = xcb_xkb_use_extension_reply(c, cookie, nullptr)) {
      if (reply->supported) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, kCapsLockMask, kCapsLockMask, 0, 0,
                                 0, 0, 0);
      }
      std::free(reply);
    }
  }
  if (r.heldMarked) removeOwnHeldMark(c, root);
  // A round trip: every request above is done when the process ends.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace tolvo::helper
