#pragma once
// A fixed set of worker threads that run the parts of one parallel loop
// at a time, with the calling thread taking parts too.
//
// The network's products run single-threaded in the BLAS and are split
// here instead, so that one set of threads does all the work and none
// spins idle while another works.
//
// Threads: run() may be called from any thread. One loop runs on the
// workers at a time; a call made while another thread's loop runs does all
// its parts on its own thread (slower, still correct). A part must not
// call run() on the same pool.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvo::speech::whisper {

class ThreadPool {
 public:
  // `threads` >= 1 counts the calling thread: threads - 1 workers start.
  // Fewer start when the system refuses a thread.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The threads a loop may use, the caller's included.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls part(i) for every i in [0, count), spread over the threads, and
  // returns when all have returned.
  template <typename Part>
  void run(int count, Part&& part) {
    using Callable = std::remove_reference_t<Part>;
    runErased(count, const_cast<void*>(static_cast<const void*>(&part)),
              [](void* p, int i) { (*static_cast<Callable*>(p))(i); });
  }

 private:
  using Invoke = void (*)(void*, int);
  void runErased(int count, void* part, Invoke invoke);
  void work();
  // Takes and runs parts of loop `generation` until none is left.
  void drain(std::uint32_t generation, int count, void* part, Invoke invoke);

  std::vector<std::thread> workers_;
  std::mutex caller_;  // held by the thread whose loop is on the workers
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  // The current loop, written under m_.
  std::atomic<std::uint32_t> generation_{0};
  int count_ = 0;
  void* part_ = nullptr;
  Invoke invoke_ = nullptr;
  // The loop's generation (high half) and its next part (low half): a
  // worker late for one loop cannot take a part of the next.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<int> remaining_{0};
};

}  // namespace tolvo::speech::whisper
