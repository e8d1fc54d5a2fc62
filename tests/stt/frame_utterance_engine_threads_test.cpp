// The live analysis of an utterance engine against a scripted engine: what
// a partial computed goes with the next request of its utterance, and a
// final whose audio a partial already had is that partial's answer, never
// a stale one. The scripted engine answers with the size of the audio it
// was given, so each line shows which audio it is the answer of.

#include "stt/frame/linux_utterance_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::stt {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 1600;  // 100 ms at 16 kHz
constexpr double kRate = 16000;

struct Call {
  size_t firstSample = 0;  // from the offset
  size_t samples = 0;
  std::vector<int> draft;
  bool cancellable = false;  // a partial's call
};

// Answers "n<samples>" (a blank answer for audio of fewer than
// `blankBelow` samples) and leaves the draft {samples}; records every call. A
// call for audio of exactly `holdAt` samples waits until release().
class ScriptedEngine : public speech::UtteranceEngine {
 public:
  speech::Result<speech::Empty> check() override { return speech::Empty{}; }
  speech::Result<speech::Transcription> transcribe(const std::vector<int16_t>& samples,
                                                   const std::string& language,
                                                   const std::string& prompt, double offset,
                                                   Cancellation* cancellation) override {
    return transcribeLive(samples, language, prompt, offset, cancellation, {}, nullptr);
  }
  speech::Result<speech::Transcription> transcribeLive(const std::vector<int16_t>& samples,
                                                            const std::string&,
                                                            const std::string&, double offset,
                                                            Cancellation* cancellation,
                                                            const std::vector<int>& draft,
                                                            std::vector<int>* next) override {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back(Call{static_cast<size_t>(std::lround(offset * kRate)), samples.size(), draft,
                         cancellation != nullptr});
    ++running;
    changed.notify_all();
    if (samples.size() == holdAt) {
      held = true;
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return released; });
    }
    --running;
    changed.notify_all();
    speech::Transcription t;
    if (samples.size() >= blankBelow) {
      t.text = "n" + std::to_string(samples.size());
      t.words.push_back(speech::TimedWord{" " + t.text, offset, offset + 0.1, 0.9});
    }
    if (next != nullptr) *next = {static_cast<int>(samples.size())};
    return t;
  }

  // Waits (bounded, for a hang only) until no call is under way but the
  // held one.
  void waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 20s, [&] { return running == 0 || (held && !released); });
  }
  void waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; })) << "the held call never came";
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::vector<Call> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  size_t blankBelow = 0;
  size_t holdAt = 0;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  int running = 0;
  bool held = false;
  bool released = false;
};

class ScriptedSpeechEngine : public UtteranceSpeechEngine {
 public:
  explicit ScriptedSpeechEngine(std::shared_ptr<ScriptedEngine> engine) : engine_(std::move(engine)) {}
  bool isAvailable() override { return true; }
  std::optional<Locale> supportedLocale(const Locale& locale) override { return locale; }
  std::vector<Locale> supportedLocales() override { return {Locale("en-US")}; }
  std::vector<Locale> installedLocales() override { return {Locale("en-US")}; }
  AssetStatus assetStatus(const Modules&) override { return AssetStatus::installed; }
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(const Modules&) override {
    return std::unique_ptr<InstallationRequest>();
  }
  Expected<std::shared_ptr<speech::UtteranceEngine>> utteranceEngine() override {
    return std::shared_ptr<speech::UtteranceEngine>(engine_);
  }

 private:
  std::shared_ptr<ScriptedEngine> engine_;
};

std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  return out;
}

std::vector<int16_t> quiet(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(i % 3) - 1;
  return out;
}

std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Line {
  bool final = false;
  std::string text;
  double start = 0, end = 0;
};

struct Outcome {
  std::vector<Line> lines;
  std::vector<Call> calls;
};

// Feeds `audio` in 100 ms buffers on one thread while the analysis runs
// on this one; with `settle`, each buffer waits until the engine is idle,
// so that every partial the analysis offers is taken. `whilePushing` runs
// on the feeding thread after the buffer at `pauseAt` samples.
Outcome analyse(ScriptedEngine& scripted, std::shared_ptr<ScriptedEngine> shared,
            const std::vector<int16_t>& audio, bool settle, size_t pauseAt = 0,
            const std::function<void()>& whilePushing = {}) {
  ScriptedSpeechEngine engine(std::move(shared));
  auto transcriber =
      engine.makeTranscriber(presetSettings(Preset::progressiveTranscription, Locale("en-US")));
  auto analyzer = engine.makeAnalyzer({transcriber.get()}, std::nullopt);
  EXPECT_FALSE(analyzer->prepareToAnalyze(AudioFormat{16000, 1}));
  Outcome run;
  std::thread reader([&] {
    while (auto r = transcriber->results().next())
      run.lines.push_back(Line{r->isFinal, r->text.plain(), r->range.start, r->range.end()});
  });
  InputSequence input;
  std::thread feeder([&] {
    for (size_t at = 0; at < audio.size(); at += kChunk) {
      const size_t end = std::min(audio.size(), at + kChunk);
      input.push(AudioBuffer{AudioFormat{16000, 1},
                             std::vector<int16_t>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                  audio.begin() + static_cast<std::ptrdiff_t>(end))});
      if (whilePushing && end == pauseAt) whilePushing();
      if (settle) {
        // Time for the analysis to take the buffer and offer its partial.
        std::this_thread::sleep_for(50ms);
        scripted.waitIdle();
      }
    }
    input.finish();
  });
  const Status analysed = analyzer->analyzeSequence(input);
  feeder.join();
  const Status finished = analyzer->finalizeAndFinishThroughEndOfInput();
  reader.join();
  EXPECT_FALSE(analysed);
  EXPECT_FALSE(finished);
  run.calls = scripted.recorded();
  return run;
}

std::string answerFor(double seconds) {
  return "n" + std::to_string(static_cast<size_t>(std::lround(seconds * kRate)));
}

// What holds however the requests and the audio interleave: every line is
// the answer of its own audio (a reused answer is never of other audio);
// partials come before their utterance's final and never go back; finals
// have text; a call's draft is an answer of the same utterance's earlier
// audio; the final's audio is asked for once at most.
void checkRun(const Outcome& run, size_t wantFinals) {
  size_t finals = 0;
  double lastFinalEnd = 0;
  for (const auto& line : run.lines) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.text, answerFor(line.end - line.start));
    EXPECT_GE(line.start, lastFinalEnd - 1e-9);
    EXPECT_FALSE(line.text.empty());
    if (line.final) {
      ++finals;
      lastFinalEnd = line.end;
      size_t asked = 0;
      for (const auto& call : run.calls)
        asked += call.firstSample == static_cast<size_t>(std::lround(line.start * kRate)) &&
                 call.samples == static_cast<size_t>(std::lround((line.end - line.start) * kRate));
      EXPECT_LE(asked, 1u);
    }
  }
  EXPECT_EQ(finals, wantFinals);
  for (size_t i = 0; i < run.calls.size(); ++i) {
    const Call& call = run.calls[i];
    if (call.draft.empty()) continue;
    ASSERT_EQ(call.draft.size(), 1u);
    bool earlier = false;
    for (size_t j = 0; j < i; ++j)
      earlier |= run.calls[j].firstSample == call.firstSample &&
                 static_cast<int>(run.calls[j].samples) == call.draft[0];
    EXPECT_TRUE(earlier) << "call " << i << " has a draft of no earlier call of its utterance";
  }
}

TEST(UtteranceReuse, AFinalIsTheAnswerOfItsOwnAudioWhetherReusedOrAsked) {
  struct Case {
    const char* name;
    std::vector<int16_t> audio;
    size_t finals;
  };
  const Case cases[] = {
      {"a pause ends the utterance", join({quiet(0.5), tone(1.6), quiet(1.0), tone(0.8), quiet(0.2)}), 2},
      {"speech comes back after the settled audio was asked for",
       join({quiet(0.5), tone(1.2), quiet(0.45), tone(0.7), quiet(1.0)}), 1},
      {"the input ends in the pause", join({quiet(0.5), tone(1.3), quiet(0.45)}), 1},
      {"the input ends in speech", join({quiet(0.5), tone(2.05)}), 1},
  };
  for (const auto& c : cases) {
    for (const bool settle : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (settle ? ", every partial taken" : ", at full speed"));
      auto scripted = std::make_shared<ScriptedEngine>();
      const Outcome run = analyse(*scripted, scripted, c.audio, settle);
      checkRun(run, c.finals);
    }
  }
}

TEST(UtteranceReuse, TheSettledAudioIsAskedForInThePauseAndItsAnswerIsTheFinal) {
  // 1.5 s of speech, then a pause: once 0.3 s of it has passed, the audio
  // of the final is known and asked for as a partial; when the pause ends
  // the utterance, that answer is the final, and the engine is not asked
  // again. Partials before it carry the answer before them as their draft.
  auto scripted = std::make_shared<ScriptedEngine>();
  const auto audio = join({quiet(0.5), tone(1.5), quiet(1.0)});
  const Outcome run = analyse(*scripted, scripted, audio, /*settle=*/true);
  checkRun(run, 1);
  ASSERT_FALSE(run.lines.empty());
  const Line& final = run.lines.back();
  ASSERT_TRUE(final.final);
  // The utterance: 0.2 s of lead, the speech, 0.3 s of the pause.
  EXPECT_NEAR(final.start, 0.3, 0.011);
  EXPECT_NEAR(final.end, 2.3, 0.011);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_FALSE(run.lines[run.lines.size() - 2].final);
  EXPECT_EQ(run.lines[run.lines.size() - 2].text, final.text);
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls.back().samples, static_cast<size_t>(2.0 * kRate));
  EXPECT_TRUE(run.calls.back().cancellable) << "asked for as a partial";
  for (size_t i = 1; i < run.calls.size(); ++i)
    EXPECT_EQ(run.calls[i].draft, std::vector<int>(1, static_cast<int>(run.calls[i - 1].samples)));
}

TEST(UtteranceReuse, APartialOfTheFinalsAudioStillUnderWayBecomesTheFinal) {
  // The settled audio's call is held until the pause has ended the
  // utterance: it is not abandoned for a call of its own, and its answer
  // comes once, as the final.
  auto scripted = std::make_shared<ScriptedEngine>();
  scripted->holdAt = static_cast<size_t>(2.0 * kRate);
  const auto audio = join({quiet(0.5), tone(1.5), quiet(1.0), tone(0.6), quiet(0.1)});
  const size_t pauseEnds = static_cast<size_t>(3.0 * kRate);
  const Outcome run = analyse(*scripted, scripted, audio, /*settle=*/true, pauseEnds, [&] {
    scripted->waitHeld();
    // The buffers up to the end of the pause are taken before the
    // answer comes.
    std::this_thread::sleep_for(100ms);
    scripted->release();
  });
  checkRun(run, 2);
  size_t held = 0;
  for (const auto& call : run.calls) held += call.samples == scripted->holdAt;
  EXPECT_EQ(held, 1u);
  size_t lines = 0;
  for (const auto& line : run.lines) {
    if (line.text != answerFor(2.0)) continue;
    ++lines;
    EXPECT_TRUE(line.final);
    EXPECT_NEAR(line.end, 2.3, 0.011);
  }
  EXPECT_EQ(lines, 1u) << "the answer comes once, as the final";
}

TEST(UtteranceReuse, PartialsOfTheGrowingAudioComeEveryHalfSecondOfIt) {
  // With every partial taken, each partial of the growing utterance asks
  // for exactly 0.5 s more audio than the one before: the interval is
  // counted in samples, so no partial slips to the next 100 ms buffer.
  auto scripted = std::make_shared<ScriptedEngine>();
  const auto audio = join({quiet(0.5), tone(6.0)});
  const Outcome run = analyse(*scripted, scripted, audio, /*settle=*/true);
  checkRun(run, 1);
  std::vector<size_t> partials;
  for (const auto& call : run.calls)
    if (call.cancellable) partials.push_back(call.samples);
  ASSERT_GE(partials.size(), 10u);
  for (size_t i = 1; i < partials.size(); ++i)
    EXPECT_EQ(partials[i] - partials[i - 1], static_cast<size_t>(0.5 * kRate)) << "partial " << i;
}

TEST(UtteranceReuse, ABlankAnswerGivesNoLineEvenWhenReusedAsTheFinal) {
  // Every answer blank: no partial, no final, whatever was reused.
  auto scripted = std::make_shared<ScriptedEngine>();
  scripted->blankBelow = 1u << 30;
  const Outcome run = analyse(*scripted, scripted, join({quiet(0.5), tone(1.5), quiet(1.0)}), true);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_FALSE(run.calls.empty());
}

}  // namespace
}  // namespace tolvo::stt
