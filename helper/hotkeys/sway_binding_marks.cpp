#include "helper/hotkeys/sway_binding_marks.h"

#include "common/process_start_time.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tolvo::helper {

namespace {

constexpr const char* kMarksName = "tolvo-sway-keys";
// More lines than any set of streams binds; a bigger file is not ours.
constexpr off_t kMaxMarksBytes = 1 << 20;

template <class T>
bool readNumber(std::string_view& text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
      *end != ' ') {
    return false;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return true;
}

}  // namespace

std::vector<SwayMark> parseSwayMarks(std::string_view text) {
  std::vector<SwayMark> marks;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    SwayMark mark;
    if (!readNumber(line, mark.pid) || !readNumber(line, mark.started) ||
        !readNumber(line, mark.code) || line.empty() || mark.pid <= 0 || mark.code < 0) {
      continue;
    }
    mark.socket = std::string(line);
    marks.push_back(std::move(mark));
  }
  return marks;
}

std::string formatSwayMarks(const std::vector<SwayMark>& marks) {
  std::string text;
  for (const auto& m : marks) {
    text += std::to_string(m.pid) + " " + std::to_string(m.started) + " " +
            std::to_string(m.code) + " " + m.socket + "\n";
  }
  return text;
}

MarkUpdate updateSwayMarks(const std::vector<SwayMark>& marks, const std::string& socket,
                           const MarkOwner& self, const std::set<int64_t>& codes,
                           bool bindingsGone, const std::function<bool(const MarkOwner&)>& alive,
                           const std::function<bool(const std::string&)>& socketExists) {
  MarkUpdate update;
  std::set<int64_t> released;  // codes whose holder left
  std::set<int64_t> held;      // codes a living owner other than self holds
  std::map<std::string, bool> sockets;
  for (const auto& m : marks) {
    if (m.socket != socket) {
      auto [it, fresh] = sockets.try_emplace(m.socket, false);
      if (fresh) it->second = socketExists(m.socket);
      if (it->second) update.marks.push_back(m);
      continue;
    }
    const bool mine = m.pid == self.pid && m.started == self.started;
    if (mine) {
      if (!codes.count(m.code)) released.insert(m.code);
      continue;  // self's marks are written afresh below
    }
    if (!alive(MarkOwner{m.pid, m.started})) {
      if (!bindingsGone) released.insert(m.code);
      continue;
    }
    held.insert(m.code);
    update.marks.push_back(m);
  }
  for (const int64_t code : codes) update.marks.push_back({self.pid, self.started, code, socket});
  for (const int64_t code : released) {
    if (!held.count(code) && !codes.count(code)) update.unbind.insert(code);
  }
  return update;
}

MarkOwner currentMarkOwner() {
  const int64_t pid = ::getpid();
  return {pid, processStartTime(pid).value_or(0)};
}

bool markOwnerAlive(const MarkOwner& owner) {
  if (owner.pid <= 0 || owner.pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno != EPERM) return false;
  // A pid taken by another process since: its start time differs.
  const uint64_t started = processStartTime(owner.pid).value_or(0);
  return started == 0 || started == owner.started;
}

std::optional<std::string> SwayMarksFile::defaultPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || *dir != '/') return std::nullopt;
  return std::string(dir) + "/" + kMarksName;
}

SwayMarksFile::SwayMarksFile() : SwayMarksFile(defaultPath().value_or("")) {}

SwayMarksFile::SwayMarksFile(const std::string& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  struct stat info {};
  // Another user's file (a shared runtime folder) is not one to trust.
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (::fstat(fd_, &info) != 0 || info.st_size > kMaxMarksBytes) return;
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  marks_ = parseSwayMarks(text);
}

SwayMarksFile::~SwayMarksFile() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

void SwayMarksFile::write(const std::vector<SwayMark>& marks) {
  marks_ = marks;
  if (fd_ < 0) return;
  const std::string text = formatSwayMarks(marks);
  if (::ftruncate(fd_, 0) != 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tolvo::helper
