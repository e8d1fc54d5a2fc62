// The whisper-server engine's live analysis in process, under the thread
// sanitizer: buffers pushed from one thread, results read on another, the
// requests made on the engine's own thread, against the stub server, with
// a partial that is never answered and must be abandoned.

#include "stt/frame/linux_whisper_server_engine.h"
#include "tests/support/stub_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace tolvo::stt {
namespace {

std::vector<int16_t> tone(size_t samples) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  return out;
}

TEST(WhisperServerLiveThreads, FinalsArriveWhileAPartialHangs) {
  tolvo::test::TempDir dir;
  const std::string script = dir.path() + "/script.json";
  std::ofstream(script) << R"([{"samples":8000,"hang":true}])";
  tolvo::test::StubProcess stub("tests/stt/whisper_stub.py", {"--script", script});
  http::initialise();
  WhisperServerEngine engine(
      WhisperServerConfig{"http://127.0.0.1:" + std::to_string(stub.port()) + "/v1", std::nullopt},
      Locale("en-US"));
  auto transcriber =
      engine.makeTranscriber(presetSettings(Preset::progressiveTranscription, Locale("en-US")));
  auto analyzer = engine.makeAnalyzer({transcriber.get()}, std::nullopt);

  std::vector<TranscriptionResult> results;
  std::thread reader([&] {
    while (auto result = transcriber->results().next()) results.push_back(*result);
  });
  InputSequence input;
  std::thread feeder([&] {
    // 1 s of tone, 1 s of silence, 1 s of tone, in 100 ms buffers.
    for (int i = 0; i < 30; ++i) {
      const bool speech = i < 10 || i >= 20;
      input.push(AudioBuffer{{16000, 1}, speech ? tone(1600) : std::vector<int16_t>(1600)});
      // The first partial must be under way before the pause: wait until
      // the stub has it.
      if (i == 5) {
        for (int wait = 0; wait < 200 && stub.log().size() < 1; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    input.finish();
  });
  EXPECT_EQ(analyzer->analyzeSequence(input), std::nullopt);
  EXPECT_EQ(analyzer->finalizeAndFinishThroughEndOfInput(), std::nullopt);
  feeder.join();
  reader.join();

  std::vector<std::string> finals;
  for (const auto& r : results)
    if (r.isFinal) finals.push_back(r.text.plain());
  const std::vector<std::string> expected = {"heard 1.30 s", "heard 1.20 s"};
  EXPECT_EQ(finals, expected);
}

}  // namespace
}  // namespace tolvo::stt
