#pragma once
// Reads a file descriptor line by line without the stdio buffer, so that a
// reader thread sees each line as soon as it arrives.

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tolvo {

class LineReader {
 public:
  // Reads from `fd` (not owned, not closed), lines of any length.
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads from `fd` lines of at most `maxLineBytes` (the line feed not
  // counted). A longer line is skipped whole, up to and including its line
  // feed (or the end of input), and `onOverlong` is called once for it;
  // the reader then goes on with the next line. Memory stays within
  // `maxLineBytes` plus one read.
  LineReader(int fd, size_t maxLineBytes, std::function<void()> onOverlong)
      : fd_(fd), maxLine_(maxLineBytes), onOverlong_(std::move(onOverlong)) {}

  // The next line without its line feed; a last line without a line feed is
  // delivered too. std::nullopt at the end of input or on a read error.
  // One thread at a time.
  std::optional<std::string> next();

  struct BoundedLine {
    std::string text;
    bool cut = false;
  };
  // The next line as next() gives it, but holding at most `limit` bytes of
  // it: a longer line comes back as its first `limit` bytes with `cut`
  // set, the rest read and dropped, so that memory stays bounded however
  // long the line.
  std::optional<BoundedLine> nextBounded(size_t limit);

 private:
  void skipped();

  int fd_;
  size_t maxLine_ = std::numeric_limits<size_t>::max();
  std::function<void()> onOverlong_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins in buffer_
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that is too long, until its line feed

  // Drops the lines already returned, then appends what one read gives;
  // sets eof_ at the end or on an error.
  void fill();
};

}  // namespace tolvo
