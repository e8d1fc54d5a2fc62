#include "common/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace tolvo {

std::optional<std::string> LineReader::next() {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      return line;
    }
    fill();
  }
}

void LineReader::fill() {
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    eof_ = true;
  }
}

std::optional<LineReader::BoundedLine> LineReader::nextBounded(size_t limit) {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos && newline <= limit) {
      BoundedLine line{buffer_.substr(0, newline), false};
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    if (newline != std::string::npos || buffer_.size() > limit) break;
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      BoundedLine line{std::move(buffer_), false};
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    fill();
  }
  // Longer than the limit: keep its start, drop the rest up to its end.
  BoundedLine line{buffer_.substr(0, limit), true};
  buffer_.erase(0, limit);
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      buffer_.erase(0, newline + 1);
      break;
    }
    buffer_.clear();
    if (eof_) break;
    fill();
  }
  scanned_ = 0;
  return line;
}

}  // namespace tolvo
