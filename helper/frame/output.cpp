#include "helper/frame/output.h"

#include "common/json_writer.h"

#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvo::helper {

namespace {

// Serialises whole lines on standard output: emit() may be called from the
// emit queue and from a command thread at once (context watchdog). Never
// destroyed, so a line written while the process exits still finds it.
std::mutex& stdoutLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// A serial queue: one worker thread runs the jobs in submission order. It is
// created on first use and never destroyed, so the process may exit while
// the worker is parked without tearing down a joinable std::thread.
class SerialQueue {
 public:
  explicit SerialQueue(const char* name) {
    std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      run();
    }).detach();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
};

// The label a dispatch queue would carry, a reverse-DNS name under the
// product's own identifier: the worker thread's name (at most 15 bytes).
constexpr const char* kEmitQueueLabel = "app.tolvo.emit";

std::once_flag emitQueueCreated;
std::atomic<SerialQueue*> emitQueuePtr{nullptr};

SerialQueue& emitQueue() {
  std::call_once(emitQueueCreated, [] { emitQueuePtr.store(new SerialQueue(kEmitQueueLabel)); });
  return *emitQueuePtr.load();
}

std::mutex emitLock;
bool emitted = false;

}  // namespace

void emit(const Answer& answer) {
  auto text = json::write(answer);
  if (!text) return;
  text->push_back('\n');
  std::lock_guard<std::mutex> lock(stdoutLock());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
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

void emitAsync(Answer answer) {
  emitQueue().submit([copy = std::move(answer)] { emit(copy); });
}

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
