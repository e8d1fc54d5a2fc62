#pragma once
// Standard input as a stream of lines, read by a thread of its own so that
// the host may send further requests while one is being answered.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvo::llm {

// An unbounded, ordered hand-over of lines from one reading thread to one
// consumer. Thread-safe.
class LineStream {
 public:
  // The next line, blocking until one arrives; std::nullopt once the input
  // has ended and every line before the end was taken.
  std::optional<std::string> next();

  void push(std::string line);
  void finish();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool finished_ = false;
};

// Starts a thread named `threadName` that reads `fd` to its end and pushes
// each line into the returned stream: the terminator ("\n" or "\r\n")
// removed, ill-formed UTF-8 replaced by U+FFFD, a last line without a
// terminator delivered, empty lines delivered as empty strings. The thread
// ends at end of input (or a read error), after finishing the stream.
std::shared_ptr<LineStream> linesOf(int fd, const char* threadName);

// linesOf(standard input, "stdin").
std::shared_ptr<LineStream> stdinLines();

}  // namespace tolvo::llm
