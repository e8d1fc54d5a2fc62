#pragma once
// Reads a file descriptor line by line without the stdio buffer, so that a
// reader thread sees each line as soon as it arrives.

#include <cstddef>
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

  struct BoundedLine {
    std::string text;
    bool cut = false;
  };
  // The next line as next() gives it, but holding at most `limit` bytes of
  // it (the line feed not counted): a longer line comes back as its first
  // `limit` bytes with `cut` set, the rest read and dropped up to and
  // including its line feed (or the end of input), so that memory stays
  // within `limit` plus one read however long the line.
  std::optional<BoundedLine> nextBounded(size_t limit);

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins in buffer_
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;

  // Drops the lines already returned, then appends what one read gives;
  // sets eof_ at the end or on an error.
  void fill();
};

}  // namespace tolvo
