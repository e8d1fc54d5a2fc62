#include "helper/inject/typing_lock.h"

#include "helper/frame/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace tolvo::helper {

namespace {

constexpr std::chrono::milliseconds kLockRetry{2};

}  // namespace

bool TypingLock::acquire(const std::string& display, std::chrono::milliseconds patience) {
  release();
  const std::string path = pathFor(display);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    dbg([&] { return "typing: no lock file " + path + "; typing unlocked"; });
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      const bool busy = errno == EWOULDBLOCK;
      release();
      return !busy;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

void TypingLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TypingLock::pathFor(std::string display) {
  if (const auto colon = display.rfind(':'); colon != std::string::npos) {
    if (const auto dot = display.find('.', colon); dot != std::string::npos) display.resize(dot);
  }
  for (char& c : display) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    return std::string(runtime) + "/tolvo-typing-" + display + ".lock";
  }
  return "/tmp/tolvo-typing-" + std::to_string(::getuid()) + "-" + display + ".lock";
}

}  // namespace tolvo::helper
