// The neural engine's live analysis across threads (also under the thread
// sanitizer): buffers pushed on one thread, results read on another, the
// recognitions on the analysis' own, with partials abandoned when their
// utterance's final comes.

#include "stt/frame/linux_neural_speech_engine.h"
#include "tests/stt/neural_support.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tolvo::stt::neural_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunkSamples = 1600;  // 100 ms

TEST(NeuralLiveThreads, AStreamFedOnOneThreadIsReadOnAnother) {
  NeuralSpeechEngine engine(speech::NeuralModel::named(tinyModel(), speech::hub::Settings{}));
  const Locale locale("en-US");
  std::unique_ptr<Transcriber> transcriber =
      engine.makeTranscriber(presetSettings(Preset::progressiveTranscription, locale));
  const auto analyzer = engine.makeAnalyzer({transcriber.get()}, std::nullopt);
  ASSERT_FALSE(analyzer->prepareToAnalyze(AudioFormat{16000, 1}));

  const std::string pcm = pcmOf(tolvo::test::libriVoxWav("0880")) + std::string(32000, '\0') +
                          pcmOf(tolvo::test::libriVoxWav("0930"));
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);

  InputSequence input;
  std::vector<TranscriptionResult> results;
  std::thread reader([&] {
    while (auto result = transcriber->results().next()) results.push_back(std::move(*result));
  });
  // Four times real time: partials are still under way when the pause
  // between the recordings ends their utterance.
  std::thread feeder([&] {
    for (size_t at = 0; at < samples.size(); at += kChunkSamples) {
      const size_t end = std::min(samples.size(), at + kChunkSamples);
      input.push(AudioBuffer{AudioFormat{16000, 1},
                             std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                  samples.begin() + static_cast<std::ptrdiff_t>(end))});
      std::this_thread::sleep_for(25ms);
    }
    input.finish();
  });
  const Status analysed = analyzer->analyzeSequence(input);
  feeder.join();
  const Status finished = analyzer->finalizeAndFinishThroughEndOfInput();
  reader.join();
  ASSERT_FALSE(analysed) << analysed->text;
  ASSERT_FALSE(finished) << finished->text;
  EXPECT_FALSE(transcriber->results().error());

  std::string finals;
  double lastEnd = 0;
  for (const auto& result : results) {
    EXPECT_GE(result.range.start, lastEnd - 1e-9);
    if (!result.isFinal) continue;
    lastEnd = result.range.end();
    finals += result.text.plain() + " ";
  }
  EXPECT_NE(finals.find("ill-disposed"), std::string::npos) << finals;
  EXPECT_NE(finals.find("amiable himself"), std::string::npos) << finals;
}

}  // namespace
}  // namespace tolvo::stt::neural_test
