// The network's thread pool: every part of a loop runs exactly once and
// the loop returns only after all of them, whether the pool has workers or
// not, whether loops come back to back or from several threads at once.

#include "speech/whisper/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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
