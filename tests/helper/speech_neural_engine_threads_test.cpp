// The speech checks on an utterance engine, with a scripted engine and
// audio reader: which locales get a recognizer, what the engine is handed
// (samples, language, the vocabulary as its prompt), how each way a
// recognition ends becomes the answer, and a hung engine that the time
// limit cancels.

#include "helper/speech/engine_speech.h"
#include "helper/speech/speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvo::helper {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClip = "/dev/null";  // exists; the scripted reader reads it
constexpr SpeechWaits kTestWaits{300ms, 5s};

// What the engine was asked, and what it answers. Any thread.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  speech::Result<speech::Empty> check = speech::Empty{};
  bool everyLanguage = false;
  std::vector<std::string> languages = {"en", "de", "no"};
  speech::Result<std::vector<int16_t>> audio = std::vector<int16_t>{1, -2, 3};
  speech::Result<speech::Transcription> answer = speech::Transcription{"en", " Hello, Ana. ", {}};
  bool hang = false;  // transcribe() waits until cancelled

  int checks = 0;
  int transcriptions = 0;
  std::vector<int16_t> samples;
  std::string language;
  std::string prompt;
  bool cancelled = false;
  bool returned = false;  // transcribe() came back after its cancellation
};

class ScriptedEngine final : public speech::UtteranceEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  speech::Result<speech::Empty> check() override {
    std::lock_guard<std::mutex> held(script_->lock);
    ++script_->checks;
    return script_->check;
  }
  speech::Result<speech::Transcription> transcribe(const std::vector<int16_t>& samples,
                                                   const std::string& language,
                                                   const std::string& prompt, double,
                                                   Cancellation* cancellation) override {
    {
      std::lock_guard<std::mutex> held(script_->lock);
      ++script_->transcriptions;
      script_->samples = samples;
      script_->language = language;
      script_->prompt = prompt;
      if (!script_->hang) return script_->answer;
    }
    cancellation->onCancel([s = script_] {
      std::lock_guard<std::mutex> held(s->lock);
      s->cancelled = true;
      s->changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> held(script_->lock);
      script_->changed.wait(held, [&] { return script_->cancelled; });
    }
    // A little work after the cancellation, as between decoder steps.
    std::this_thread::sleep_for(50ms);
    cancellation->onCancel({});
    std::lock_guard<std::mutex> held(script_->lock);
    script_->returned = true;
    return speech::Error{"cancelled"};
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedSource final : public EngineSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(script), engine_(script) {}
  speech::UtteranceEngine& engine() override { return engine_; }
  bool takesEveryLanguage() const override { return script_->everyLanguage; }
  std::vector<std::string> languages() override { return script_->languages; }
  speech::Result<std::vector<int16_t>> readAudio(const std::string&) override {
    std::lock_guard<std::mutex> held(script_->lock);
    return script_->audio;
  }
  std::string name() const override { return "scripted"; }

 private:
  std::shared_ptr<Script> script_;
  ScriptedEngine engine_;
};

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  EngineSpeechServices services{std::make_shared<ScriptedSource>(script)};
};

SpeechOutcome text(const std::string& t) { return Answer{{"text", t}}; }
SpeechOutcome failure(const std::string& message) { return SpeechFailure{message, std::nullopt}; }

TEST(SpeechNeuralEngine, ALocaleHasARecognizerWhenTheEngineKnowsItsLanguage) {
  struct Case {
    const char* locale;
    bool everyLanguage;
    std::optional<std::string> language;  // handed to the engine; none: not supported
  };
  const Case cases[] = {
      {"en-US", false, "en"},  {"en_GB", false, "en"}, {"EN", false, "en"},
      {"de-AT", false, "de"},  {"nb-NO", false, "no"}, {"fr-FR", false, std::nullopt},
      {"--file", false, std::nullopt}, {"", false, std::nullopt},
      {"fr-FR", true, "fr"},   {"--file", true, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.script->everyLanguage = c.everyLanguage;
    const SpeechOutcome outcome = speechOutcome(kClip, c.locale, {}, rig.services, kTestWaits);
    if (!c.language) {
      EXPECT_EQ(outcome, failure(std::string("Speech recognition does not support ") + c.locale))
          << c.locale;
      EXPECT_EQ(rig.script->transcriptions, 0) << c.locale;
      continue;
    }
    EXPECT_EQ(outcome, text("Hello, Ana.")) << c.locale;
    EXPECT_EQ(rig.script->language, *c.language) << c.locale;
    // A server is never asked at the locale's look-up, only for
    // availability; the model's check is made once for both.
    EXPECT_EQ(rig.script->checks, 1) << c.locale;
  }
}

TEST(SpeechNeuralEngine, TheVocabularyIsThePromptAndTheSamplesReachTheEngine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"Kowalczyk"}, "Kowalczyk."},
      {{"Tolvo", "push to talk", "Ngozi Okafor"}, "Tolvo, push to talk, Ngozi Okafor."},
      {{"Hello!"}, "Hello!"},
      {{"Dr.", "", "Who?"}, "Dr., Who?"},
  };
  for (const auto& [vocabulary, prompt] : cases) {
    Rig rig;
    EXPECT_EQ(speechOutcome(kClip, "en-US", vocabulary, rig.services, kTestWaits),
              text("Hello, Ana."));
    EXPECT_EQ(rig.script->prompt, prompt);
    EXPECT_EQ(rig.script->samples, (std::vector<int16_t>{1, -2, 3}));
  }
}

TEST(SpeechNeuralEngine, EachEndOfARecognitionIsItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(Script&)> script;
    SpeechOutcome outcome;
    int transcriptions;
  };
  const Case cases[] = {
      {"Unreadable", [](Script& s) { s.audio = speech::Error{"cannot open it as audio"}; },
       failure("The audio file could not be read: cannot open it as audio"), 0},
      {"NoSamples", [](Script& s) { s.audio = std::vector<int16_t>{}; }, text(""), 0},
      {"NoWords", [](Script& s) { s.answer = speech::Transcription{"en", "", {}}; }, text(""), 1},
      {"EngineFails", [](Script& s) { s.answer = speech::Error{"the decoder ran out of steps"}; },
       failure("Speech recognition failed: the decoder ran out of steps"), 1},
      {"ModelDoesNotLoad",
       [](Script& s) { s.check = speech::Error{"model.safetensors: the header is cut short"}; },
       failure("Speech recognizer is not available right now"), 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.script(*rig.script);
    EXPECT_EQ(speechOutcome(kClip, "en-US", {}, rig.services, kTestWaits), c.outcome) << c.name;
    EXPECT_EQ(rig.script->transcriptions, c.transcriptions) << c.name;
  }
}

TEST(SpeechNeuralEngine, ProbeSaysReadyOnlyWhenTheModelLoads) {
  Rig ready;
  EXPECT_EQ(probeAnswer("en-US", ready.services, kTestWaits),
            (Answer{{"available", true}, {"onDevice", true}, {"reason", "On-device recognition ready"}}));
  EXPECT_EQ(probeAnswer("fr-FR", ready.services, kTestWaits),
            (Answer{{"available", false}, {"reason", "Speech recognition does not support fr-FR"}}));
  EXPECT_EQ(ready.script->checks, 1);

  // A model that does not load cannot say its languages: every locale is
  // "not available", none "not supported".
  Rig damaged;
  damaged.script->check = speech::Error{"config.json: not JSON"};
  for (const char* locale : {"en-US", "fr-FR"})
    EXPECT_EQ(probeAnswer(locale, damaged.services, kTestWaits),
              (Answer{{"available", false}, {"reason", "Speech recognizer is not available right now"}}))
        << locale;
  EXPECT_EQ(damaged.script->checks, 1);
}

TEST(SpeechNeuralEngine, TheTimeLimitCancelsAHungEngine) {
  Rig rig;
  rig.script->hang = true;
  EXPECT_EQ(speechOutcome(kClip, "en-US", {}, rig.services, {300ms, 200ms}),
            failure("Speech recognition timed out"));
  // The cancellation reached the engine call, and the call has returned
  // before the answer (the process ends right after it).
  std::lock_guard<std::mutex> held(rig.script->lock);
  EXPECT_TRUE(rig.script->cancelled);
  EXPECT_TRUE(rig.script->returned);
}

}  // namespace
}  // namespace tolvo::helper
