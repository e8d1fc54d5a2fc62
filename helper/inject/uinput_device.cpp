#include "helper/inject/uinput_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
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

namespace {

std::vector<pid_t> processes(const std::string& procDir) {
  std::vector<pid_t> pids;
  if (DIR* d = opendir(procDir.c_str())) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Whether a descriptor of `pid` links to a file that `keep` accepts; false
// when its descriptors cannot be read (another user's process, or gone).
template <typename Keep>
bool anyOpenFile(const std::string& procDir, pid_t pid, Keep keep) {
  const std::string fdDir = procDir + "/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  char target[256];
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (keep(std::string(target))) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string commandName(const std::string& procDir, pid_t pid) {
  std::ifstream in(procDir + "/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

bool udevRunning(const std::string& udevRunDir) {
  struct stat st;
  return ::stat((udevRunDir + "/control").c_str(), &st) == 0;
}

bool udevHasHandled(const std::string& devnode, const std::string& udevRunDir) {
  struct stat st;
  if (devnode.empty() || ::stat(devnode.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const std::string entry = udevRunDir + "/data/c" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev));
  return ::access(entry.c_str(), F_OK) == 0;
}

std::vector<pid_t> inputReaders(const std::string& procDir, const std::string& inputDir) {
  const std::string prefix = inputDir + "/event";
  std::vector<pid_t> readers;
  const pid_t self = ::getpid();
  for (const pid_t pid : processes(procDir)) {
    if (pid == self) continue;
    if (!anyOpenFile(procDir, pid, [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }))
      continue;
    // Another helper's key stream reads every keyboard too, but no
    // application takes keys from it.
    if (commandName(procDir, pid).rfind("tolvo-helper", 0) == 0) continue;
    readers.push_back(pid);
  }
  return readers;
}

std::vector<pid_t> holdersOf(const std::vector<pid_t>& pids, const std::string& devnode,
                             const std::string& procDir) {
  std::vector<pid_t> holders;
  if (devnode.empty()) return holders;
  for (const pid_t pid : pids) {
    if (anyOpenFile(procDir, pid, [&](const std::string& t) { return t == devnode; }))
      holders.push_back(pid);
  }
  return holders;
}

bool allIdle(const std::vector<pid_t>& pids, const std::string& procDir) {
  for (const pid_t pid : pids) {
    const std::string taskDir = procDir + "/" + std::to_string(pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (!d) continue;
    bool busy = false;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = taskDir + "/" + e->d_name;
      std::ifstream in(task + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "TID (COMMAND) STATE ...": the command may hold spaces and parentheses.
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') {
        busy = true;
        break;
      }
      // The main thread may sleep elsewhere than in its event loop (a
      // compositor waiting for the display while it draws): it has read its
      // input only when it waits in poll, select or epoll. The kernel says
      // where it waits ("0" or nothing when it does not tell this process).
      if (std::string(e->d_name) != std::to_string(pid)) continue;
      std::ifstream w(task + "/wchan");
      std::string where;
      std::getline(w, where);
      if (!where.empty() && where != "0" && where.find("poll") == std::string::npos &&
          where.find("select") == std::string::npos) {
        busy = true;
        break;
      }
    }
    closedir(d);
    if (busy) return false;
  }
  return true;
}

}  // namespace tolvo::helper
