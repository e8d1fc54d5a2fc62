#pragma once
// Opening a file named by a caller for reading, without ever blocking on
// it: a FIFO with no writer, a device or a socket passes a test of
// existence and then blocks or streams forever when read. Only a regular
// file is opened.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tolvo {

struct OpenedFile {
  int fd = -1;        // owned by the caller, close-on-exec, blocking reads
  std::string error;  // set when fd is -1: "it is a directory", "it is not
                      // a regular file", "the path holds a zero byte", or
                      // the system's text ("No such file or directory")
  uid_t owner = 0;    // of the opened file
  uint64_t size = 0;  // in bytes, when it was opened
};

struct RegularFileOptions {
  // False: a path whose last part is a symbolic link is refused (the
  // system's "Too many levels of symbolic links").
  bool followLinks = true;
};

// Opens with O_NONBLOCK (so that opening a FIFO returns at once), checks
// the opened file with fstat, then switches back to blocking reads.
OpenedFile openRegularFile(const std::string& path, const RegularFileOptions& options = {});

}  // namespace tolvo
