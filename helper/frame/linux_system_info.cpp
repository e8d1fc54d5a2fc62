#include "helper/frame/system_info.h"
#include "helper/frame/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <sys/utsname.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace tolvo::helper {

namespace {

// The value of PRETTY_NAME in an os-release file, unquoted; empty if none.
std::string prettyName(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const char quote = value.front();
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    return value;
  }
  return {};
}

}  // namespace

bool LinuxSystemInfo::isProcessTrusted() {
  // The connection stays open for the rest of the process. Closed here, just
  // before the command's backends open their own, it would leave an X
  // server that has no other client without any: such a server resets
  // itself at that moment and refuses the backends' connections meanwhile
  // ("Could not create the keyboard event tap" on an idle display).
  static auto* display = new std::atomic<Display*>(nullptr);
  // Once the server has left the connection or the questions unanswered,
  // the connection is still blocked in them.
  static bool unanswered = false;
  if (unanswered) return false;
  auto trusted = std::make_shared<std::atomic<bool>>(false);
  // One bounded piece of work: the connection and the questions.
  const bool answered = withinX11AnswerLimit([display = display, trusted] {
    Display* d = display->load();
    if (!d) display->store(d = openX11Display());
    if (!d) return;
    int opcode, event, error;
    bool has = XQueryExtension(d, "XTEST", &opcode, &event, &error);
    if (has) {
      int xiOpcode;
      has = XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error);
      if (has) {
        int major = 2, minor = 0;
        has = XIQueryVersion(d, &major, &minor) == Success && major >= 2;
      }
    }
    trusted->store(has);
  });
  if (!answered) {
    unanswered = true;
    return false;
  }
  return trusted->load();
}

std::string LinuxSystemInfo::operatingSystemVersionString() {
  std::string name = prettyName("/etc/os-release");
  if (name.empty()) name = prettyName("/usr/lib/os-release");
  utsname u{};
  std::string kernel;
  if (uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  if (name.empty()) return kernel;
  if (kernel.empty()) return name;
  return name + " (" + kernel + ")";
}

}  // namespace tolvo::helper
