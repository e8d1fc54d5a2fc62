// The network's thread pool: every part of a loop runs exactly once and
// the loop returns only after all of them, whether the pool has workers or
// not, whether loops come back to back or from several threads at once.

#include "speech/whisper/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::speech::whisper {
namespace {

TEST(WhisperThreadPool, RunsEachPartOnceBeforeReturning) {
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int count : {0, 1, 2, 3, 7, 64, 1000}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
      pool.run(count, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
      for (int i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << count << ": part " << i;
    }
  }
}

// Thousands of short loops in a row: a worker late for one loop must not
// take a part of the next, and each loop sees the writes of the one before.
TEST(WhisperThreadPool, BackToBackLoopsStaySeparate) {
  ThreadPool pool(4);
  std::vector<int> values(8, 0);
  for (int round = 1; round <= 5000; ++round) {
    pool.run(static_cast<int>(values.size()), [&](int i) {
      ASSERT_EQ(values[static_cast<std::size_t>(i)], round - 1);
      values[static_cast<std::size_t>(i)] = round;
    });
  }
  for (int v : values) EXPECT_EQ(v, 5000);
}

// Loops far apart (the workers have stopped watching and sleep) and parts
// that outlast the caller's watch for the last ones: every part still runs
// once and each loop returns only after its last part.
TEST(WhisperThreadPool, LoopsFarApartAndSlowPartsStillRunEachPartOnce) {
  struct Case {
    std::chrono::microseconds gap;   // between loops
    std::chrono::microseconds part;  // how long each part works
  };
  const Case cases[] = {
      {std::chrono::microseconds(0), std::chrono::microseconds(2000)},
      {std::chrono::microseconds(3000), std::chrono::microseconds(0)},
      {std::chrono::microseconds(3000), std::chrono::microseconds(1500)},
      {std::chrono::microseconds(150), std::chrono::microseconds(70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " us apart, parts of " +
                 std::to_string(c.part.count()) + " us");
    for (int threads : {2, 3}) {
      ThreadPool pool(threads);
      for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(c.gap);
        std::vector<std::atomic<int>> hits(5);
        std::atomic<int> running{0};
        pool.run(5, [&](int i) {
          running.fetch_add(1);
          const auto until = std::chrono::steady_clock::now() + c.part;
          while (std::chrono::steady_clock::now() < until) {
          }
          hits[static_cast<std::size_t>(i)].fetch_add(1);
          running.fetch_sub(1);
        });
        EXPECT_EQ(running.load(), 0) << "run() returned while a part was running";
        for (int i = 0; i < 5; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
      }
    }
  }
}

TEST(WhisperThreadPool, CallersOnSeveralThreadsEachGetTheirLoopDone) {
  ThreadPool pool(3);
  constexpr int kCallers = 4;
  constexpr int kRounds = 300;
  std::vector<long> sums(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<int> parts(16, 0);
        pool.run(16, [&](int i) { parts[static_cast<std::size_t>(i)] = i + 1; });
        for (int v : parts) sums[static_cast<std::size_t>(c)] += v;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (long sum : sums) EXPECT_EQ(sum, static_cast<long>(kRounds) * (16 * 17 / 2));
}

}  // namespace
}  // namespace tolvo::speech::whisper
