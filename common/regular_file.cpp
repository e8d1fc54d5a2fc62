#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvo {

OpenedFile openRegularFile(const std::string& path, const RegularFileOptions& options) {
  OpenedFile opened;
  // The system would read such a path only up to its first zero byte and
  // open another file than the one named.
  if (path.find('\0') != std::string::npos) {
    opened.error = "the path holds a zero byte";
    return opened;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                          (options.followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    opened.error = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    ::close(fd);
    return opened;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  opened.fd = fd;
  opened.owner = st.st_uid;
  opened.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return opened;
}

}  // namespace tolvo
