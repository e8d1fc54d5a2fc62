#include "tests/vm/input_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace tolvo::test {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string describe(const std::vector<KeyRecord>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ' ';
    out += k.value == 1 ? '+' : k.value == 0 ? '-' : '*';
    const char* name = libevdev_event_code_get_name(EV_KEY, k.code);
    out += name ? name : std::to_string(k.code);
  }
  return out;
}

std::vector<std::string> devicesNamed(const std::string& name) {
  std::vector<std::string> nodes;
  DIR* dir = opendir("/sys/class/input");
  if (!dir) return nodes;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry.rfind("event", 0) != 0) continue;
    std::ifstream file("/sys/class/input/" + entry + "/device/name");
    std::string found;
    std::getline(file, found);
    if (found == name) nodes.push_back("/dev/input/" + entry);
  }
  closedir(dir);
  return nodes;
}

std::optional<std::string> waitForDevice(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    const auto nodes = devicesNamed(name);
    // The node appears in sysfs a moment before devtmpfs has it.
    if (!nodes.empty() && ::access(nodes.front().c_str(), R_OK) == 0) return nodes.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool waitForGrab(const std::string& node, std::chrono::milliseconds timeout) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  bool held = false;
  bool led = false;
  do {
    if (::ioctl(fd, EVIOCGRAB, 1) != 0) {
      held = errno == EBUSY;
      if (held) break;
    } else {
      ::ioctl(fd, EVIOCGRAB, 0);
      led = !led;
      const input_event nudge[2] = {{{}, EV_LED, LED_NUML, led ? 1 : 0}, {{}, EV_SYN, SYN_REPORT, 0}};
      [[maybe_unused]] const ssize_t n = ::write(fd, nudge, sizeof nudge);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  ::close(fd);
  return held;
}

DeviceReader::DeviceReader(const std::string& node) {
  fd_ = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

DeviceReader::~DeviceReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<KeyRecord> DeviceReader::readUntilRemoved(std::chrono::milliseconds timeout,
                                                      bool& removed) {
  std::vector<KeyRecord> keys;
  removed = false;
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready == 0) break;
    input_event ev[64];
    const ssize_t n = ::read(fd_, ev, sizeof ev);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      removed = true;
      break;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof ev[0]; ++i) {
      if (ev[i].type == EV_KEY) keys.push_back({ev[i].code, ev[i].value});
    }
  }
  return keys;
}

std::vector<KeyRecord> DeviceReader::readKeys(size_t count, std::chrono::milliseconds timeout) {
  std::vector<KeyRecord> keys;
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && keys.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) == 0) break;
    input_event ev;
    const ssize_t n = ::read(fd_, &ev, sizeof ev);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    if (ev.type == EV_KEY) keys.push_back({ev.code, ev.value});
  }
  return keys;
}

struct TestKeyboard::State {
  libevdev* dev = nullptr;
  libevdev_uinput* uinput = nullptr;
};

TestKeyboard::TestKeyboard(const std::string& name, bool withPointer) : s_(new State) {
  s_->dev = libevdev_new();
  libevdev_set_name(s_->dev, name.c_str());
  libevdev_set_id_bustype(s_->dev, BUS_USB);
  libevdev_set_id_vendor(s_->dev, 0x1234);
  libevdev_set_id_product(s_->dev, 0x5678);
  libevdev_enable_event_type(s_->dev, EV_KEY);
  for (unsigned code = 1; code <= 247; ++code) libevdev_enable_event_code(s_->dev, EV_KEY, code, nullptr);
  libevdev_enable_event_type(s_->dev, EV_LED);
  libevdev_enable_event_code(s_->dev, EV_LED, LED_CAPSL, nullptr);
  libevdev_enable_event_code(s_->dev, EV_LED, LED_NUML, nullptr);
  if (withPointer) {
    libevdev_enable_event_type(s_->dev, EV_REL);
    libevdev_enable_event_code(s_->dev, EV_REL, REL_X, nullptr);
    libevdev_enable_event_code(s_->dev, EV_REL, REL_Y, nullptr);
    libevdev_enable_event_code(s_->dev, EV_KEY, BTN_LEFT, nullptr);
  }
  made_ = libevdev_uinput_create_from_device(s_->dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &s_->uinput) == 0;
  if (made_) waitForDevice(name, std::chrono::seconds(10));
}

TestKeyboard::~TestKeyboard() {
  if (s_->uinput) libevdev_uinput_destroy(s_->uinput);
  libevdev_free(s_->dev);
  delete s_;
}

std::string TestKeyboard::node() const {
  const char* n = made_ ? libevdev_uinput_get_devnode(s_->uinput) : nullptr;
  return n ? n : "";
}

void TestKeyboard::key(uint32_t code, int value) {
  libevdev_uinput_write_event(s_->uinput, EV_KEY, code, value);
  libevdev_uinput_write_event(s_->uinput, EV_SYN, SYN_REPORT, 0);
}

void TestKeyboard::move(int dx) {
  libevdev_uinput_write_event(s_->uinput, EV_REL, REL_X, dx);
  libevdev_uinput_write_event(s_->uinput, EV_SYN, SYN_REPORT, 0);
}

}  // namespace tolvo::test
