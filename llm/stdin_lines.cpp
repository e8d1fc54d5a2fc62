#include "llm/stdin_lines.h"

#include "common/line_reader.h"
#include "common/utf8.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace tolvo::llm {

std::optional<std::string> LineStream::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !lines_.empty() || finished_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineStream::push(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void LineStream::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  ready_.notify_one();
}

std::shared_ptr<LineStream> linesOf(int fd, const char* threadName) {
  auto stream = std::make_shared<LineStream>();
  // Detached: the reader blocks in read() until the input ends and is never
  // stopped from outside; it shares the stream with the consumer.
  std::thread([stream, fd, threadName] {
    pthread_setname_np(pthread_self(), threadName);
    LineReader reader(fd);
    while (auto line = reader.next()) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // A well-formed line (nearly every one) is handed on without a copy.
      stream->push(isValidUtf8(*line) ? std::move(*line) : repairUtf8(*line));
    }
    stream->finish();
  }).detach();
  return stream;
}

std::shared_ptr<LineStream> stdinLines() { return linesOf(STDIN_FILENO, "stdin"); }

}  // namespace tolvo::llm
