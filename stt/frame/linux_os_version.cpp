// The operating system's human-readable version string of the status
// report: the distribution's name and the kernel's.

#include "stt/frame/linux_speech_engine.h"

#include <sys/utsname.h>

#include <fstream>

namespace tolvo::stt {

namespace {

std::string osReleaseName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "Linux";
}

}  // namespace

std::string linuxOsVersion() {
  struct utsname name {};
  std::string text = osReleaseName();
  if (::uname(&name) == 0) text += std::string("; ") + name.sysname + " " + name.release;
  return text;
}

}  // namespace tolvo::stt
