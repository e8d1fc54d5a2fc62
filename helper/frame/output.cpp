#include "helper/frame/output.h"

#include "common/json_writer.h"

#include <unistd.h>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace tolvo::helper {

namespace {

// Serialises whole lines on standard output: emit() may be called from the
// emit queue and from a command thread at once (context watchdog). Never
// destroyed, so a line written while the process exits still finds it.
std::mutex& stdoutLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The serialised line (line feed included) as one unit, flushed.
void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(stdoutLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The line of `answer`, or nothing when it cannot be serialised.
std::optional<std::string> lineOf(const Answer& answer) {
  auto text = json::write(answer);
  if (text) text->push_back('\n');
  return text;
}

// The serial queue of emitAsync(): one worker thread writes the queued
// answers in submission order. It is created on first use and never
// destroyed, so the process may exit while the worker is parked without
// tearing down a joinable std::thread.
//
// The queue has no bound, because its producer (the key stream's event
// callback) must never wait for output. A burst of a million key events
// would queue hundreds of megabytes of answers (about 700 bytes each), so
// past kTextBacklog waiting lines (the host is not keeping up) an answer is
// queued as its serialised line instead, a fifth of that; the order and
// the bytes of the lines stay the same. Once the queue has run empty
// after a few thousand lines, its own blocks are dropped and the freed heap
// is handed back to the system (malloc_trim), so the process returns to
// about its size before a burst instead of keeping the peak for its life.
class EmitQueue {
 public:
  explicit EmitQueue(const char* name) {
    std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      run();
    }).detach();
  }

  void submit(Answer answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (answers_.size() < kTextBacklog) {
        answers_.emplace_back(std::move(answer));
      } else {
        // Serialised outside the queue's lock would reorder lines from two
        // threads; a line takes a few microseconds, and only in a backlog.
        auto line = lineOf(answer);
        if (line) answers_.emplace_back(std::move(*line));
      }
    }
    wake_.notify_one();
  }

  // Whether everything queued so far was written within `limit`.
  bool drain(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto idle = [this] { return answers_.empty() && !busy_; };
    if (!limit) {
      idle_.wait(lock, idle);
      return true;
    }
    return idle_.wait_for(lock, *limit, idle);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !answers_.empty(); });
      Queued next = std::move(answers_.front());
      answers_.pop_front();
      busy_ = true;
      lock.unlock();
      if (const auto* answer = std::get_if<Answer>(&next)) {
        emit(*answer);
      } else {
        writeLine(std::get<std::string>(next));
      }
      next = Queued();
      lock.lock();
      busy_ = false;
      ++writtenSinceTrim_;
      if (!answers_.empty()) continue;
      if (writtenSinceTrim_ >= kTrimAfterLines) {
        writtenSinceTrim_ = 0;
        std::deque<Queued>().swap(answers_);
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
      if (answers_.empty() && !busy_) idle_.notify_all();
    }
  }

  // The heap is handed back whenever the queue runs empty after this many
  // lines since the last time: at once after a burst (however it drained),
  // and every few thousand keys in normal use, where it costs nothing.
  static constexpr size_t kTrimAfterLines = 4096;
  // Waiting lines beyond which answers are queued serialised.
  static constexpr size_t kTextBacklog = 1024;

  // An answer, or its serialised line with the line feed.
  using Queued = std::variant<Answer, std::string>;

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Queued> answers_;
  size_t writtenSinceTrim_ = 0;
  bool busy_ = false;
};

// The label a dispatch queue would carry, a reverse-DNS name under the
// product's own identifier: the worker thread's name (at most 15 bytes).
constexpr const char* kEmitQueueLabel = "app.tolvo.emit";

std::once_flag emitQueueCreated;
std::atomic<EmitQueue*> emitQueuePtr{nullptr};

EmitQueue& emitQueue() {
  std::call_once(emitQueueCreated, [] { emitQueuePtr.store(new EmitQueue(kEmitQueueLabel)); });
  return *emitQueuePtr.load();
}

std::mutex emitLock;
bool emitted = false;

}  // namespace

void emit(const Answer& answer) {
  if (const auto line = lineOf(answer)) writeLine(*line);
}

void writeText(std::string_view text) {
  std::lock_guard<std::mutex> lock(stdoutLock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void fail(const std::string& message, const std::optional<std::string>& hint) {
  if (emitQueuePtr.load()) drainEmitQueue();
  Answer answer = {{"error", message}};
  if (hint) answer["hint"] = *hint;
  emit(answer);
  std::exit(1);
}

void failNow(const std::string& message, const std::optional<std::string>& hint) {
  const bool drained = !emitQueuePtr.load() || emitQueuePtr.load()->drain(kFailDrainWait);
  // A queue that did not drain is stuck in a write to standard output and
  // holds the stream's locks: the failure line could not get out either,
  // and neither could a flush.
  if (drained) {
    Answer answer = {{"error", message}};
    if (hint) answer["hint"] = *hint;
    emit(answer);
  }
  ::_exit(1);
}

void emitAsync(Answer answer) { emitQueue().submit(std::move(answer)); }

void drainEmitQueue() { emitQueue().drain(); }

void emitOnce(const Answer& answer) {
  std::lock_guard<std::mutex> lock(emitLock);
  if (emitted) return;
  emitted = true;
  emit(answer);
}

bool debugAX() {
  static const bool on = std::getenv("TOLVO_DEBUG") != nullptr;
  return on;
}

std::string traceLine(double elapsedMs, std::string_view message) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[%5.1f ms] ", elapsedMs);
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  return line;
}

void writeTrace(std::string_view message) {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point debugStart = Clock::now();
  const double elapsedMs =
      std::chrono::duration<double>(Clock::now() - debugStart).count() * 1000.0;
  const std::string line = traceLine(elapsedMs, message);
  // One write, so concurrent trace lines never mix.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tolvo::helper
