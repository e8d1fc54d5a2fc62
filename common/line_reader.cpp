#include "common/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace tolvo {

void LineReader::skipped() {
  if (onOverlong_) onOverlong_();
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      const bool tooLong = skipping_ || newline > maxLine_;
      std::string line = tooLong ? std::string() : buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      if (tooLong) {
        skipping_ = false;
        skipped();
        continue;
      }
      return line;
    }
    if (skipping_ || buffer_.size() > maxLine_) {
      // No line feed yet and already too long: drop what came so far.
      skipping_ = true;
      buffer_.clear();
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        skipped();
      }
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof_ = true;
    }
  }
}

}  // namespace tolvo
