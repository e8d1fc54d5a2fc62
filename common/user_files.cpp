#include "common/user_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tolvo {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string xdgFolder(const char* variable, const char* homeRelative) {
  if (const char* set = std::getenv(variable); set && *set == '/') return set;
  const std::string home = homeFolder();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / homeRelative).string();
}

void createPrivateFolders(const std::string& folder) {
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(folder)) {
    prefix /= part;
    if (part == prefix.root_path()) continue;
    ::mkdir(prefix.c_str(), 0700);
  }
}

bool writeAtomically(const std::string& path, std::string_view text) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace tolvo
