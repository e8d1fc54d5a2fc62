#include "common/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace tolvo {

namespace {
// Bytes asked of each read: a long line (a prompt of a megabyte) comes in
// few reads, and a short one is returned as soon as it has arrived anyway.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

std::optional<std::string> LineReader::next() {
  for (;;) {
    const size_t newline = buffer_.find('\n', start_ + scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size() - start_;
    if (eof_) {
      if (scanned_ == 0) return std::nullopt;
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      return line;
    }
    fill();
  }
}

void LineReader::fill() {
  // Lines already returned are dropped once per read, not once per line.
  buffer_.erase(0, start_);
  start_ = 0;
  const size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  const ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
  buffer_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n == 0 || (n < 0 && errno != EINTR)) eof_ = true;
}

std::optional<LineReader::BoundedLine> LineReader::nextBounded(size_t limit) {
  // Works from the start of the buffer: what next() already returned goes.
  buffer_.erase(0, start_);
  start_ = 0;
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
