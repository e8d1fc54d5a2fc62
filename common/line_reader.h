#pragma once
// Reads a file descriptor line by line without the stdio buffer, so that a
// reader thread sees each line as soon as it arrives.

#include <optional>
#include <string>

namespace tolvo {

class LineReader {
 public:
  // Reads from `fd` (not owned, not closed).
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; a last line without a line feed is
  // delivered too. std::nullopt at the end of input or on a read error.
  // One thread at a time.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins in buffer_
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace tolvo
