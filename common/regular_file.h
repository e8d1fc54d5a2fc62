#pragma once
// Opening a file named by a caller for reading, without ever blocking on
// it: a FIFO with no writer, a device or a socket passes a test of
// existence and then blocks or streams forever when read. Only a regular
// file (symbolic links followed) is opened.

#include <string>

namespace tolvo {

struct OpenedFile {
  int fd = -1;        // owned by the caller, close-on-exec, blocking reads
  std::string error;  // set when fd is -1: "it is a directory", "it is not
                      // a regular file", "the path holds a zero byte", or
                      // the system's text ("No such file or directory")
};

// Opens with O_NONBLOCK (so that opening a FIFO returns at once), checks
// the opened file with fstat, then switches back to blocking reads.
OpenedFile openRegularFile(const std::string& path);

}  // namespace tolvo
