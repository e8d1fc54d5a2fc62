#include "helper/inject/x11_key_marks.h"

#include "common/process_start_time.h"
#include "helper/frame/x11_word_property.h"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tolvo::helper {

namespace {

constexpr uint32_t kHeldMarkVersion = 1;
constexpr uint32_t kCapsUnlockedFlag = 1;
// A list longer than this holds no keycodes of a core keyboard.
constexpr uint32_t kMaxKeys = 248;

Atom markAtom(Display* dpy) { return XInternAtom(dpy, kHeldKeysMarkProperty, False); }

std::vector<HeldKeysMark> readMarks(Display* dpy, Window root) {
  const auto words = readWordProperty(dpy, root, markAtom(dpy), 1 << 16);
  if (!words) return {};
  return decodeHeldMarks(*words).value_or(std::vector<HeldKeysMark>{});
}

void writeMarks(Display* dpy, Window root, const std::vector<HeldKeysMark>& marks) {
  writeWordProperty(dpy, root, markAtom(dpy),
                    marks.empty() ? std::vector<uint32_t>{} : encodeHeldMarks(marks));
}

bool sameOwner(const HeldKeysMark& a, const HeldKeysMark& b) {
  return a.host == b.host && a.pid == b.pid && a.started == b.started;
}

void putList(std::vector<uint32_t>& out, const std::set<unsigned>& keys) {
  out.push_back(static_cast<uint32_t>(keys.size()));
  out.insert(out.end(), keys.begin(), keys.end());
}

bool takeList(const std::vector<uint32_t>& in, size_t& i, std::set<unsigned>& keys) {
  if (i >= in.size() || in[i] > kMaxKeys || in.size() - i - 1 < in[i]) return false;
  const uint32_t n = in[i++];
  for (uint32_t k = 0; k < n; ++k, ++i) {
    if (in[i] < 8 || in[i] > 255) return false;
    keys.insert(in[i]);
  }
  return true;
}

}  // namespace

std::vector<uint32_t> encodeHeldMarks(const std::vector<HeldKeysMark>& marks) {
  std::vector<uint32_t> out = {kHeldMarkVersion};
  for (const auto& m : marks) {
    out.push_back(m.host);
    out.push_back(m.pid);
    out.push_back(static_cast<uint32_t>(m.started >> 32));
    out.push_back(static_cast<uint32_t>(m.started & 0xFFFFFFFFu));
    out.push_back(m.capsUnlocked ? kCapsUnlockedFlag : 0);
    putList(out, m.heldKeys);
    putList(out, m.repeatSwitchedOff);
  }
  return out;
}

std::optional<std::vector<HeldKeysMark>> decodeHeldMarks(const std::vector<uint32_t>& values) {
  if (values.empty() || values[0] != kHeldMarkVersion) return std::nullopt;
  std::vector<HeldKeysMark> marks;
  size_t i = 1;
  while (i < values.size()) {
    if (values.size() - i < 5) return std::nullopt;
    HeldKeysMark m;
    m.host = values[i];
    m.pid = values[i + 1];
    m.started = (uint64_t{values[i + 2]} << 32) | values[i + 3];
    if (values[i + 4] & ~kCapsUnlockedFlag) return std::nullopt;
    m.capsUnlocked = (values[i + 4] & kCapsUnlockedFlag) != 0;
    i += 5;
    if (!takeList(values, i, m.heldKeys) || !takeList(values, i, m.repeatSwitchedOff)) {
      return std::nullopt;
    }
    marks.push_back(std::move(m));
  }
  return marks;
}

uint32_t hostHash() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  // FNV-1a
  uint32_t hash = 2166136261u;
  for (const char* c = name; *c; ++c) {
    hash ^= static_cast<unsigned char>(*c);
    hash *= 16777619u;
  }
  return hash;
}

HeldKeysMark thisProcessMark() {
  HeldKeysMark m;
  m.host = hostHash();
  m.pid = static_cast<uint32_t>(::getpid());
  m.started = processStartTime(::getpid()).value_or(0);
  return m;
}

bool ownerIsGone(const HeldKeysMark& mark) {
  if (mark.host != hostHash()) return false;
  const auto pid = static_cast<pid_t>(mark.pid);
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto started = processStartTime(pid);
  // A process of another user may hide its /proc entry: then it counts
  // as the owner.
  return started && *started != mark.started;
}

void writeOwnHeldMark(Display* dpy, unsigned long root, const HeldKeysMark& mine) {
  XGrabServer(dpy);
  auto marks = readMarks(dpy, root);
  std::erase_if(marks, [&](const HeldKeysMark& m) { return sameOwner(m, mine); });
  if (!mine.empty()) marks.push_back(mine);
  writeMarks(dpy, root, marks);
  XUngrabServer(dpy);
}

size_t repairHeldMarksOfGoneOwners(Display* dpy, unsigned long root) {
  XGrabServer(dpy);
  auto marks = readMarks(dpy, root);
  size_t repaired = 0;
  std::vector<HeldKeysMark> kept;
  for (const auto& m : marks) {
    if (!ownerIsGone(m)) {
      kept.push_back(m);
      continue;
    }
    ++repaired;
    for (const unsigned key : m.heldKeys) XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    for (const unsigned key : m.repeatSwitchedOff) {
      XKeyboardControl control{};
      control.key = static_cast<int>(key);
      control.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
    }
    if (m.capsUnlocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
  }
  if (repaired) writeMarks(dpy, root, kept);
  XUngrabServer(dpy);
  XSync(dpy, False);
  return repaired;
}

}  // namespace tolvo::helper
