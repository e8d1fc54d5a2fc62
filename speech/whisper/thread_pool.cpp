#include "speech/whisper/thread_pool.h"

#include <chrono>
#include <system_error>

namespace tolvo::speech::whisper {
namespace {

// How long an idle worker watches for the next loop before it sleeps: the
// decoder's loops come some tens of microseconds apart, and waking a
// sleeping thread costs about as much as one of them.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// After this much of it, the worker yields between looks, so that on a
// busy machine the threads doing work get the processor.
constexpr auto kPauseTime = std::chrono::microseconds(20);

// Pauses the caller spends waiting for the last parts before it yields.
constexpr int kCallerSpins = 2000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the loops still run
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::drain(std::uint32_t generation, int count, void* part, Invoke invoke) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(ticket >> 32) != generation) return;
    const int index = static_cast<int>(ticket & 0xFFFFFFFFu);
    if (index >= count) return;
    if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) {
      invoke(part, index);
      remaining_.fetch_sub(1, std::memory_order_acq_rel);
      ticket = ticket_.load(std::memory_order_acquire);
    }
  }
}

void ThreadPool::runErased(int count, void* part, Invoke invoke) {
  if (count <= 0) return;
  std::unique_lock caller(caller_, std::try_to_lock);
  if (workers_.empty() || count == 1 || !caller.owns_lock()) {
    for (int i = 0; i < count; ++i) invoke(part, i);
    return;
  }
  std::uint32_t generation;
  {
    std::lock_guard lock(m_);
    generation = generation_.load(std::memory_order_relaxed) + 1;
    count_ = count;
    part_ = part;
    invoke_ = invoke;
    remaining_.store(count, std::memory_order_relaxed);
    ticket_.store(std::uint64_t{generation} << 32, std::memory_order_release);
    generation_.store(generation, std::memory_order_release);
  }
  wake_.notify_all();
  drain(generation, count, part, invoke);
  // The last parts are running on workers; a worker the system has put
  // aside gets the processor back sooner when this thread yields.
  for (int spins = 0; remaining_.load(std::memory_order_acquire) > 0; ++spins) {
    if (spins < kCallerSpins) {
      relax();
    } else {
      std::this_thread::yield();
    }
  }
}

void ThreadPool::work() {
  std::uint32_t seen = 0;
  for (;;) {
    const auto idleSince = std::chrono::steady_clock::now();
    bool yielding = false;
    int spins = 0;
    while (generation_.load(std::memory_order_acquire) == seen) {
      if (yielding) {
        std::this_thread::yield();
      } else {
        relax();
      }
      if (++spins % 64 == 0) {
        const auto idle = std::chrono::steady_clock::now() - idleSince;
        if (idle > kSpinTime) break;
        yielding = idle > kPauseTime;
      }
    }
    std::uint32_t generation;
    int count;
    void* part;
    Invoke invoke;
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
      if (stop_) return;
      generation = generation_.load(std::memory_order_relaxed);
      count = count_;
      part = part_;
      invoke = invoke_;
    }
    seen = generation;
    drain(generation, count, part, invoke);
  }
}

}  // namespace tolvo::speech::whisper
