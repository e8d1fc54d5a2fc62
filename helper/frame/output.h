#pragma once
// tolvo-helper's output: every byte of standard output goes through here.
//
// An answer is a JSON object (strings, booleans, integers, lists of
// integers). Each answer is written as one compact JSON line, flushed at
// once; the failure line {"error":...,"hint":...} ends the process with
// status 1. Standard error carries only text for people: the trace of
// dbg() when TOLVO_DEBUG exists, and a few fixed notices.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::helper {

using Answer = nlohmann::json;

inline constexpr std::chrono::seconds kFailDrainWait{2};

// Serialises `answer` and writes it with a line feed as one unit, then
// flushes. An answer that cannot be serialised writes nothing. Any thread.
void emit(const Answer& answer);

// Writes `text` to standard output as it is and flushes: the plain texts
// of --help and --version, the only output that is not a JSON line.
void writeText(std::string_view text);

// Writes {"error":message} (with "hint" only when given) and exits with
// status 1. Lines still queued by emitAsync() are written first.
[[noreturn]] void fail(const std::string& message,
                       const std::optional<std::string>& hint = std::nullopt);

// fail() for paths that cannot unwind or run exit handlers (an Xlib IO
// error handler, a thread other than main while others run): writes the
// lines queued by emitAsync() if they drain within kFailDrainWait (a host
// that stopped reading would block them forever), then the failure line,
// and ends the process with _exit(1). Any thread.
[[noreturn]] void failNow(const std::string& message,
                          const std::optional<std::string>& hint = std::nullopt);

// Queues emit(answer) on emitQueue, the one serial writer of the key
// stream, and returns at once. Lines from any threads come out whole, in
// the order of submission. The queue has no bound (the key stream's
// callback must never wait), but it gives its memory back to the system
// once a large backlog has been written.
void emitAsync(Answer answer);

// Blocks until every line queued by emitAsync() so far has been written.
// Used before the process ends on its normal paths.
void drainEmitQueue();

// Writes `answer` only if no earlier emitOnce() in this process claimed the
// right to answer. The claim and the write happen under emitLock, so a
// losing caller returns only after the winner's line is flushed.
void emitOnce(const Answer& answer);

// The trace: true when TOLVO_DEBUG exists (any value), read once.
bool debugAX();

// One trace line: "[%5.1f ms] message\n".
std::string traceLine(double elapsedMs, std::string_view message);

// Writes the trace line for `message` to standard error in one write;
// the elapsed time counts from the first trace line of the process.
void writeTrace(std::string_view message);

// dbg([&]{ return text; }): the text is built only when the trace is on.
template <typename MessageFn>
void dbg(MessageFn&& message) {
  if (!debugAX()) return;
  writeTrace(message());
}

}  // namespace tolvo::helper
