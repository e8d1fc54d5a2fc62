#include "helper/inject/uinput_device.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace tolvo::helper {

namespace {

constexpr uint32_t kHighestKey = 247;
// The kernel makes the event node shortly after the device; bound the wait.
constexpr std::chrono::milliseconds kNodeWait{2000};
constexpr std::chrono::milliseconds kNodePoll{5};

std::string accessHint(int error) {
  if (error == ENOENT || error == ENODEV) {
    return "Linux: /dev/uinput is missing: load the uinput module (modprobe uinput)";
  }
  if (error == EACCES || error == EPERM) {
    return "Linux: no write access to /dev/uinput: install the package's udev rule (it gives the "
           "active session's user access) or add a rule with TAG+=\"uaccess\" for it, then log in "
           "again";
  }
  return std::string("Linux: /dev/uinput cannot be used: ") + std::strerror(error);
}

}  // namespace

std::optional<std::string> uinputUnavailable() {
  const int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return accessHint(errno);
  ::close(fd);
  return std::nullopt;
}

struct UinputKeyboard::State {
  libevdev* dev = nullptr;
  libevdev_uinput* uinput = nullptr;
  ~State() {
    if (uinput) libevdev_uinput_destroy(uinput);
    if (dev) libevdev_free(dev);
  }
};

UinputKeyboard::UinputKeyboard(std::unique_ptr<State> state) : s_(std::move(state)) {}
UinputKeyboard::~UinputKeyboard() = default;

std::variant<std::unique_ptr<UinputKeyboard>, std::string> UinputKeyboard::create(
    const std::string& name) {
  auto s = std::make_unique<State>();
  s->dev = libevdev_new();
  if (!s->dev) return std::string("Linux: out of memory for the virtual keyboard");
  libevdev_set_name(s->dev, name.c_str());
  libevdev_set_id_bustype(s->dev, BUS_VIRTUAL);
  libevdev_enable_event_type(s->dev, EV_KEY);
  for (uint32_t code = 1; code <= kHighestKey; ++code) {
    libevdev_enable_event_code(s->dev, EV_KEY, code, nullptr);
  }
  const int rc =
      libevdev_uinput_create_from_device(s->dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &s->uinput);
  if (rc < 0) {
    s->uinput = nullptr;
    return accessHint(-rc);
  }
  const auto deadline = std::chrono::steady_clock::now() + kNodeWait;
  while (!libevdev_uinput_get_devnode(s->uinput) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kNodePoll);
  }
  return std::unique_ptr<UinputKeyboard>(new UinputKeyboard(std::move(s)));
}

bool UinputKeyboard::key(uint32_t code, bool pressed) {
  if (code == 0 || code > kHighestKey) return false;
  return libevdev_uinput_write_event(s_->uinput, EV_KEY, code, pressed ? 1 : 0) == 0 &&
         libevdev_uinput_write_event(s_->uinput, EV_SYN, SYN_REPORT, 0) == 0;
}

std::string UinputKeyboard::devnode() const {
  const char* node = libevdev_uinput_get_devnode(s_->uinput);
  return node ? node : "";
}

}  // namespace tolvo::helper
