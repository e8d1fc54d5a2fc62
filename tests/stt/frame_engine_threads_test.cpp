// The engine seam's cross-thread pieces: results fed on one thread and read
// on another, and progress observation that stops when invalidated.

#include "stt/frame/speech_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace tolvo::stt;

TEST(ResultChannel, DeliversInOrderThenTheError) {
  ResultChannel channel;
  constexpr int kResults = 500;
  std::thread producer([&] {
    for (int i = 0; i < kResults; ++i) {
      TranscriptionResult r;
      r.isFinal = i % 2 == 0;
      r.text.runs.push_back(tolvo::stt::Run{std::to_string(i), std::nullopt, std::nullopt});
      channel.push(std::move(r));
    }
    channel.finish(EngineError{"stopped"});
    channel.push(TranscriptionResult{});  // after the end: dropped
    channel.finish();                     // the first finish wins
  });
  int expected = 0;
  while (auto r = channel.next()) {
    EXPECT_EQ(r->text.plain(), std::to_string(expected));
    EXPECT_EQ(r->isFinal, expected % 2 == 0);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kResults);
  ASSERT_TRUE(channel.error());
  EXPECT_EQ(channel.error()->text, "stopped");
}

TEST(InputSequence, EndsAfterTheLastBuffer) {
  InputSequence input;
  std::thread feeder([&] {
    for (int16_t i = 0; i < 100; ++i) input.push(AudioBuffer{{16000, 1}, {i}});
    input.finish();
  });
  int16_t expected = 0;
  while (auto b = input.next()) EXPECT_EQ(b->samples.at(0), expected++);
  feeder.join();
  EXPECT_EQ(expected, 100);
}

TEST(Progress, ObserversSeeChangesUntilInvalidated) {
  Progress progress;
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> lateCall{false};
  auto observation = progress.observe([&] {
    if (stopped) lateCall = true;
    ++calls;
    EXPECT_GE(progress.fractionCompleted(), 0.0);
  });
  std::thread platform([&] {
    for (int i = 1; i <= 1000; ++i) progress.setFractionCompleted(i / 1000.0);
  });
  while (calls < 10) std::this_thread::yield();
  observation.invalidate();
  stopped = true;
  platform.join();
  EXPECT_FALSE(lateCall);
  EXPECT_GE(calls.load(), 10);
  EXPECT_LT(calls.load(), 1000 + 1);
  EXPECT_EQ(progress.fractionCompleted(), 1.0);
}

}  // namespace
