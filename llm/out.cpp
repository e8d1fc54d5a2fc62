#include "llm/out.h"

#include "common/json_writer.h"

#include <unistd.h>

#include <cstdio>

namespace tolvo::llm::Out {

std::mutex& lock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void emit(const Object& object) {
  auto text = json::write(object);
  if (!text) return;
  // The line feed is added to the serialised text itself (the writer
  // leaves room for it): a reply of a megabyte is not copied again.
  std::string buffer = std::move(*text);
  buffer.push_back('\n');
  std::lock_guard<std::mutex> guard(lock());
  const size_t written = std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  if (written < buffer.size() || std::fflush(stdout) != 0) _exit(0);
}

void text(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock());
  const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  if (written < text.size() || std::fflush(stdout) != 0) _exit(0);
}

void err(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write; a failure to write to standard error is not acted upon.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void fail(int32_t status, const std::string& message, const std::string& errorCode) {
  Object line;
  line["type"] = "error";
  line["message"] = message;
  line["code"] = errorCode;
  emit(line);
  exitProcess(status);
}

void exitProcess(int32_t status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tolvo::llm::Out
