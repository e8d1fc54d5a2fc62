#include "speech/hub/file_lock.h"

#include "speech/hub/messages.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tolvo::speech::hub {

Result<FileLock> FileLock::acquire(const std::string& path, const Cancellation* cancellation) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error{"cannot create the lock " + path + ": " + std::strerror(errno)};
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR)
      return Error{"cannot lock " + path + ": " + std::strerror(errno)};
    if (cancellation && cancellation->isCancelled()) return Error{kCancelledMessage};
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

}  // namespace tolvo::speech::hub
