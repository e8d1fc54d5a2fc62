#include "helper/hotkeys/evdev_keyboard_hook.h"

#include "helper/hotkeys/evdev_session_watch.h"
#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/x11_keycodes.h"
#include "helper/inject/uinput_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kXkbOffset = 8;
constexpr int64_t kCapsLockCode = 57;
constexpr std::chrono::milliseconds kHighestSettle{10000};

std::string keyboardsHint(bool denied) {
  if (denied) {
    return "Linux: no read access to the keyboards (/dev/input/event*): add your user to the "
           "input group (sudo adduser $USER input), then log in again";
  }
  return "Linux: no keyboard found under /dev/input";
}

// A device counts as a keyboard when it has keys of the main block (Escape
// to the keypad's full stop); buttons, power and media keys alone do not.
bool isKeyboard(libevdev* dev) {
  if (!libevdev_has_event_type(dev, EV_KEY)) return false;
  for (unsigned code = KEY_ESC; code <= KEY_KPDOT; ++code) {
    if (libevdev_has_event_code(dev, EV_KEY, code)) return true;
  }
  return false;
}

// A device is read for the key stream when it has any key that has a
// virtual code (evdev 1 to 247): keyboards, and also the devices of
// multimedia keys, remote controls and power buttons that many keyboards
// add beside them. Mouse and joystick buttons (BTN_*) lie above.
bool hasKeys(libevdev* dev) {
  if (!libevdev_has_event_type(dev, EV_KEY)) return false;
  for (unsigned code = 1; code + kXkbOffset <= kMaxXKeycode; ++code) {
    if (libevdev_has_event_code(dev, EV_KEY, code)) return true;
  }
  return false;
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::vector<std::string> eventNodes(const std::string& dir) {
  std::vector<std::string> nodes;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "event", 5) == 0) nodes.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

struct Device {
  std::string path;
  std::string name;
  int fd = -1;
  libevdev* dev = nullptr;
  libevdev_uinput* clone = nullptr;
  Clock::time_point cloneMade;
  bool grabbed = false;
  bool own = false;  // the helper's typing keyboard: read, never grabbed
  bool keyboard = false;  // with the main block, not only media keys
  std::set<unsigned> downOnClone;

  ~Device() {
    if (grabbed) libevdev_grab(dev, LIBEVDEV_UNGRAB);
    if (clone) libevdev_uinput_destroy(clone);
    if (dev) libevdev_free(dev);
    if (fd >= 0) ::close(fd);
  }

  bool anyKeyDown() const {
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
      if (libevdev_has_event_code(dev, EV_KEY, code) && libevdev_get_event_value(dev, EV_KEY, code))
        return true;
    }
    return false;
  }

  bool makeClone() {
    const std::string original = libevdev_get_name(dev);
    libevdev_set_name(dev, (kClonePrefix + original).c_str());
    // The kernel would repeat keys on a clone with EV_REP itself; the
    // keyboard's own repeats are passed on instead.
    const bool repeats = libevdev_has_event_type(dev, EV_REP);
    if (repeats) libevdev_disable_event_type(dev, EV_REP);
    const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &clone);
    libevdev_set_name(dev, original.c_str());
    if (rc < 0) clone = nullptr;
    cloneMade = Clock::now();
    return clone != nullptr;
  }
};

}  // namespace

struct EvdevKeyboardHook::State {
  std::function<const char*(const char*)> getenv;
  std::string inputDir;
  Callback callback;
  std::chrono::milliseconds settle = kCloneSettle;
  std::unique_ptr<LoginSessionWatch> session;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<KeyEvent> queue;
  std::set<unsigned> swallowed;  // evdev codes
  bool swallowing = false;
  size_t ungrabbed = 0;  // keyboards still to be grabbed while swallowing
  unsigned swallowGeneration = 0, grabGeneration = 0;
  bool stopping = false;
  bool sessionActive = true;

  // Reader thread only.
  std::map<std::string, std::unique_ptr<Device>> devices;
  std::set<int64_t> heldModifiers;  // virtual codes
  bool capsLocked = false;
  bool denied = false;
  bool reading = true;  // the devices are open: the session is active
  int inotify = -1;
  int wake[2] = {-1, -1};
  // Wakes the reader thread out of its poll (any thread).
  void wakeReader() const {
    if (wake[1] < 0) return;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
  }
  std::thread reader;
  std::once_flag stopOnce;

  std::vector<std::pair<int64_t, uint64_t>> modifierBits;

  uint64_t flags() const {
    uint64_t f = 0;
    for (const auto& [code, bits] : modifierBits) {
      if (heldModifiers.count(code)) f |= bits;
    }
    if (capsLocked) f |= kFlagMaskAlphaShift;
    return f;
  }

  void open(const std::string& path) {
    if (devices.count(path)) return;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) denied = true;
      return;
    }
    auto d = std::make_unique<Device>();
    d->path = path;
    d->fd = fd;
    if (libevdev_new_from_fd(fd, &d->dev) < 0) {
      d->dev = nullptr;
      return;
    }
    d->name = libevdev_get_name(d->dev);
    if (startsWith(d->name, kClonePrefix) || !hasKeys(d->dev)) return;
    d->own = startsWith(d->name, kOwnDevicePrefix);
    d->keyboard = isKeyboard(d->dev);
    for (unsigned code = 0; code <= kMaxXKeycode - kXkbOffset; ++code) {
      if (!libevdev_get_event_value(d->dev, EV_KEY, code)) continue;
      const auto v = virtualCodeForXKeycode(code + kXkbOffset);
      if (v && modifierCodes().count(*v)) heldModifiers.insert(*v);
    }
    if (libevdev_has_event_code(d->dev, EV_LED, LED_CAPSL) &&
        libevdev_get_event_value(d->dev, EV_LED, LED_CAPSL)) {
      capsLocked = true;
    }
    devices.emplace(path, std::move(d));
  }

  void deliver(unsigned code, int value) {
    if (code + kXkbOffset > kMaxXKeycode) return;
    const auto v = virtualCodeForXKeycode(code + kXkbOffset);
    if (!v) return;
    const bool modifier = modifierCodes().count(*v) != 0;
    if (modifier && value != 2) {
      if (value) {
        heldModifiers.insert(*v);
      } else {
        heldModifiers.erase(*v);
      }
    }
    if (*v == kCapsLockCode && value == 1) capsLocked = !capsLocked;
    KeyEvent e;
    e.keyCode = *v;
    e.type = modifier ? kEventFlagsChanged : (value ? kEventKeyDown : kEventKeyUp);
    e.autorepeat = value == 2 ? 1 : 0;
    e.flags = flags();
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(e);
    changed.notify_all();
  }

  void forward(Device& d, const input_event& ev) {
    if (!d.grabbed || !d.clone) return;
    if (ev.type == EV_SYN && ev.code != SYN_REPORT) return;
    // LEDs go the other way: the session sets them on the clone.
    if (ev.type == EV_LED) return;
    if (ev.type == EV_KEY) {
      bool swallow;
      {
        std::lock_guard<std::mutex> guard(lock);
        swallow = swallowed.count(ev.code) != 0;
      }
      // A key the session has seen go down always comes up again, so no
      // key stays pressed when the set changes while it is held.
      if (ev.value == 0 && d.downOnClone.count(ev.code)) swallow = false;
      if (swallow) return;
      if (ev.value == 0) {
        d.downOnClone.erase(ev.code);
      } else {
        d.downOnClone.insert(ev.code);
      }
    }
    libevdev_uinput_write_event(d.clone, ev.type, ev.code, ev.value);
  }

  // False when the device is gone.
  bool read(Device& d) {
    unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
      input_event ev;
      const int rc = libevdev_next_event(d.dev, flag, &ev);
      if (rc == -EAGAIN) {
        if (flag == LIBEVDEV_READ_FLAG_SYNC) {
          flag = LIBEVDEV_READ_FLAG_NORMAL;
          continue;
        }
        return true;
      }
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        flag = LIBEVDEV_READ_FLAG_SYNC;
      } else if (rc != LIBEVDEV_READ_STATUS_SUCCESS) {
        return false;
      }
      if (ev.type == EV_SYN && ev.code == SYN_DROPPED) continue;
      forward(d, ev);
      if (ev.type == EV_KEY) deliver(ev.code, ev.value);
    }
  }

  // LEDs (Caps Lock, Num Lock) the session sets on a clone.
  void readClone(Device& d) {
    input_event ev;
    while (::read(libevdev_uinput_get_fd(d.clone), &ev, sizeof ev) == sizeof ev) {
      if (ev.type == EV_LED) {
        libevdev_kernel_set_led_value(d.dev, ev.code, ev.value ? LIBEVDEV_LED_ON : LIBEVDEV_LED_OFF);
      }
    }
  }

  // Clones and grabs what swallowing needs; the time until the next clone
  // has settled, or -1.
  int updateGrabs() {
    bool want;
    std::set<unsigned> codes;
    {
      std::lock_guard<std::mutex> guard(lock);
      want = swallowing;
      codes = swallowed;
    }
    // Only a device that has a swallowed key is grabbed (a device of media
    // keys is left alone while the key to swallow is on the keyboard).
    const auto needed = [&](const Device& d) {
      return std::any_of(codes.begin(), codes.end(), [&](unsigned code) {
        return libevdev_has_event_code(d.dev, EV_KEY, code);
      });
    };
    int wait = -1;
    size_t pending = 0;
    const auto now = Clock::now();
    for (auto& [path, d] : devices) {
      if (d->own || !want || d->grabbed || !needed(*d)) continue;
      if (!d->clone && !d->makeClone()) continue;
      const auto ready = d->cloneMade + settle;
      if (now < ready) {
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ready - now).count()) + 1;
        wait = wait < 0 ? ms : std::min(wait, ms);
        ++pending;
      } else if (d->anyKeyDown() || libevdev_grab(d->dev, LIBEVDEV_GRAB) != 0) {
        ++pending;
      } else {
        d->grabbed = true;
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    ungrabbed = pending;
    if (pending == 0) grabGeneration = swallowGeneration;
    changed.notify_all();
    return wait;
  }

  // Follows the login session: while another session is in front, every
  // keyboard is closed (its grab ends, its clone goes) and nothing is read;
  // when this one is active again, every keyboard there is opened again.
  void followSession() {
    bool active;
    {
      std::lock_guard<std::mutex> guard(lock);
      active = sessionActive;
    }
    if (active == reading) return;
    reading = active;
    if (!active) {
      // Every key the stream reported down and not up comes up now, as if
      // released: nothing is reported while the session is away, and a
      // held key must not stay down for the host meanwhile.
      for (auto& [path, d] : devices) {
        for (unsigned code = 1; code + kXkbOffset <= kMaxXKeycode; ++code) {
          if (libevdev_has_event_code(d->dev, EV_KEY, code) &&
              libevdev_get_event_value(d->dev, EV_KEY, code)) {
            deliver(code, 0);
          }
        }
      }
      devices.clear();
      heldModifiers.clear();
      capsLocked = false;
    } else {
      for (const auto& node : eventNodes(inputDir)) open(node);
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) break;
      }
      followSession();
      const int timeout = updateGrabs();
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {inotify, POLLIN, 0}};
      std::vector<Device*> order;
      for (auto& [path, d] : devices) {
        fds.push_back({d->fd, POLLIN, 0});
        order.push_back(d.get());
        if (d->clone) {
          fds.push_back({libevdev_uinput_get_fd(d->clone), POLLIN, 0});
          order.push_back(d.get());
        }
      }
      // A key held while a grab waits is polled for its release.
      const int pollTimeout = timeout >= 0 ? timeout : -1;
      if (::poll(fds.data(), fds.size(), pollTimeout) < 0 && errno != EINTR) break;
      char buf[4096];
      if (fds[0].revents) {
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::string> gone;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Device& d = *order[i - 2];
        if (d.clone && fds[i].fd == libevdev_uinput_get_fd(d.clone)) {
          readClone(d);
        } else if (!read(d)) {
          gone.push_back(d.path);
        }
      }
      for (const auto& path : gone) devices.erase(path);
      if (fds[1].revents) {
        bool rescan = false;
        ssize_t n;
        while ((n = ::read(inotify, buf, sizeof buf)) > 0) rescan = true;
        // A new node may become readable only once udev has set its
        // permissions: try every unopened node again.
        if (rescan && reading) {
          for (const auto& node : eventNodes(inputDir)) open(node);
        }
      }
    }
    devices.clear();
  }
};

std::optional<std::string> keyboardsUnavailable(const std::string& inputDir) {
  bool denied = false;
  for (const auto& node : eventNodes(inputDir)) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) denied = true;
      continue;
    }
    libevdev* dev = nullptr;
    const bool keyboard = libevdev_new_from_fd(fd, &dev) == 0 && isKeyboard(dev) &&
                          !startsWith(libevdev_get_name(dev), kOwnDevicePrefix);
    if (dev) libevdev_free(dev);
    ::close(fd);
    if (keyboard) return std::nullopt;
  }
  return keyboardsHint(denied);
}

EvdevKeyboardHook::EvdevKeyboardHook(std::function<const char*(const char*)> getenv,
                                     std::string inputDir)
    : s_(std::make_unique<State>()) {
  s_->getenv = std::move(getenv);
  s_->inputDir = std::move(inputDir);
  if (const char* v = s_->getenv("TOLVO_UINPUT_SETTLE_MS"); v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (*end == '\0' && ms >= 0) s_->settle = std::min(std::chrono::milliseconds(ms), kHighestSettle);
  }
  for (const auto& [code, bit] : deviceBits()) {
    if (code == kCapsLockCode) continue;
    uint64_t bits = bit;
    if (code == 56 || code == 60) bits |= kFlagMaskShift;
    if (code == 59 || code == 62) bits |= kFlagMaskControl;
    if (code == 58 || code == 61) bits |= kFlagMaskAlternate;
    if (code == 55 || code == 54) bits |= kFlagMaskCommand;
    s_->modifierBits.emplace_back(code, bits);
  }
}

EvdevKeyboardHook::~EvdevKeyboardHook() { shutdown(); }

bool EvdevKeyboardHook::start(Callback callback) {
  State& s = *s_;
  s.callback = std::move(callback);
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  s.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify < 0 ||
      inotify_add_watch(s.inotify, s.inputDir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
    return false;
  }
  for (const auto& node : eventNodes(s.inputDir)) s.open(node);
  if (std::none_of(s.devices.begin(), s.devices.end(),
                   [](const auto& d) { return d.second->keyboard; })) {
    return false;
  }
  s.session = LoginSessionWatch::start(s.getenv, [this](bool active) {
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->sessionActive = active;
    s_->changed.notify_all();
    s_->wakeReader();
  });
  if (s.session) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.sessionActive = s.session->active();
  }
  s.reader = std::thread([this] { s_->loop(); });
  return true;
}

std::string EvdevKeyboardHook::startFailureHint() const {
  return keyboardsHint(s_->denied);
}

void EvdevKeyboardHook::setSwallowedCodes(const std::set<int64_t>& codes) {
  std::set<unsigned> evdev;
  for (const int64_t code : codes) {
    const auto x = xKeycodeForVirtualCode(code);
    if (x && *x >= kXkbOffset) evdev.insert(*x - kXkbOffset);
  }
  std::unique_lock<std::mutex> guard(s_->lock);
  s_->swallowed = std::move(evdev);
  if (s_->swallowed.empty()) return;
  const unsigned generation = ++s_->swallowGeneration;
  s_->swallowing = true;
  s_->wakeReader();
  // The reply to the host comes once the keyboards are grabbed, unless a
  // held key keeps a grab waiting.
  s_->changed.wait_for(guard, s_->settle + kGrabWait, [&] {
    return s_->stopping || s_->grabGeneration >= generation || !s_->reader.joinable();
  });
}

void EvdevKeyboardHook::run(std::chrono::milliseconds interval, std::function<void()> timer) {
  State& s = *s_;
  auto next = Clock::now() + interval;
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    // After shutdown() the loop delivers nothing more but does not return:
    // the thread that shut the hook down ends the process, and main() must
    // not run exit handlers under it meanwhile.
    while (s.stopping) s.changed.wait(guard);
    s.changed.wait_until(guard, next, [&] { return s.stopping || !s.queue.empty(); });
    while (!s.queue.empty() && !s.stopping) {
      const KeyEvent e = s.queue.front();
      s.queue.pop_front();
      guard.unlock();
      s.callback(e);
      guard.lock();
    }
    if (Clock::now() >= next) {
      guard.unlock();
      timer();
      guard.lock();
      next = Clock::now() + interval;
    }
  }
}

void EvdevKeyboardHook::shutdown() {
  std::call_once(s_->stopOnce, [this] {
    {
      std::lock_guard<std::mutex> guard(s_->lock);
      s_->stopping = true;
      s_->changed.notify_all();
    }
    s_->wakeReader();
    if (s_->reader.joinable() && s_->reader.get_id() != std::this_thread::get_id()) s_->reader.join();
    s_->session.reset();
  });
}

}  // namespace tolvo::helper
