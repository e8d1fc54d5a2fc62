#include "helper/speech/engine_speech.h"

#include "helper/frame/output.h"
#include "helper/speech/locale_language.h"
#include "helper/speech/recognition_task.h"
#include "speech/languages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>
#include <string_view>

namespace tolvo::helper {

namespace {

using namespace recognition;

constexpr const char* kUnreadableText = "The audio file could not be read: ";
constexpr const char* kFailedText = "Speech recognition failed: ";
constexpr const char* kPromptSeparator = ", ";
// The prompt is the text before the audio: one that ends in the middle of
// a sentence makes the decoder go on in lower case ("and Mr. John
// Dashwood"), so it ends as a sentence.
constexpr char kPromptEnd = '.';
constexpr const char* kSentenceEnds = ".!?";
constexpr const char* kWhiteSpace = " \t\r\n";

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

class EngineSpeechServices::Shared {
 public:
  explicit Shared(std::shared_ptr<EngineSource> source) : source_(std::move(source)) {}

  // The engine's check, made once; the reason goes to the trace.
  bool usable() {
    std::lock_guard<std::mutex> held(lock_);
    return usableLocked();
  }

  // The engine's code for the locale's language; the locale's ISO
  // language ("" for none) when the engine takes every language or cannot
  // be used (its recognizer is then unavailable); none when the engine
  // knows its languages and this is not among them.
  std::optional<std::string> languageFor(const std::string& localeId) {
    std::lock_guard<std::mutex> held(lock_);
    const std::string iso = languageRegion(localeId).language;
    if (source_->takesEveryLanguage() || !usableLocked()) return iso;
    if (iso.empty()) return std::nullopt;
    const auto code = speech::modelLanguageOf(iso);
    const std::vector<std::string> known = source_->languages();
    if (!code || std::find(known.begin(), known.end(), *code) == known.end()) return std::nullopt;
    return *code;
  }

  // One recognition of `path`; `cancellation` abandons it.
  void recognize(RecognitionState& state, const std::string& path, const std::string& language,
                 const std::string& prompt, Cancellation& cancellation) {
    std::lock_guard<std::mutex> held(lock_);
    auto samples = source_->readAudio(path);
    if (!samples) {
      state.deliver(std::nullopt, SpeechError{kErrorDomain, kUnreadableAudio,
                                              kUnreadableText + samples.error().text});
      return;
    }
    if (samples->empty()) {
      state.deliver(SpeechResult{"", true}, std::nullopt);
      return;
    }
    if (!usableLocked()) {
      state.deliver(std::nullopt, SpeechError{kErrorDomain, kModelNotLoaded,
                                              kFailedText + check_->error().text});
      return;
    }
    dbg([&] {
      return "speech: " + source_->name() + ", language \"" + language + "\", prompt \"" + prompt +
             "\"";
    });
    auto transcription = source_->engine().transcribe(*samples, language, prompt, 0, &cancellation);
    if (!transcription) {
      state.deliver(std::nullopt, SpeechError{kErrorDomain, kDecodingFailed,
                                              kFailedText + transcription.error().text});
      return;
    }
    state.deliver(SpeechResult{trimmed(transcription->text), true}, std::nullopt);
  }

 private:
  bool usableLocked() {
    if (!check_) {
      check_ = source_->engine().check();
      dbg([&] {
        return "speech: " + source_->name() +
               (check_->ok() ? std::string(" is ready") : " cannot be used: " + check_->error().text);
      });
    }
    return check_->ok();
  }

  std::mutex lock_;
  std::shared_ptr<EngineSource> source_;
  std::optional<speech::Result<speech::Empty>> check_;  // guarded by lock_
};

namespace {

// How long a cancelled recognition may take to return from the engine
// (which stops between its decoder steps). The command answers and the
// process ends right after the cancel: an engine still at work then would
// meet the program's and the libraries' teardown.
constexpr std::chrono::seconds kCancelWait{2};

// One recognition: its deliveries, the engine call's cancellation, and
// whether its thread has finished with the engine.
struct EngineTaskState : RecognitionState {
  using RecognitionState::RecognitionState;
  Cancellation cancellation;
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;  // guarded by doneLock

  void finish() {
    std::lock_guard<std::mutex> held(doneLock);
    done = true;
    doneChanged.notify_all();
  }
};

class EngineTask final : public SpeechTask {
 public:
  explicit EngineTask(std::shared_ptr<EngineTaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    state_->stop();
    state_->cancellation.cancel();
    std::unique_lock<std::mutex> held(state_->doneLock);
    state_->doneChanged.wait_for(held, kCancelWait, [&] { return state_->done; });
  }

 private:
  std::shared_ptr<EngineTaskState> state_;
};

class EngineRecognizer final : public SpeechRecognizer {
 public:
  EngineRecognizer(std::shared_ptr<EngineSpeechServices::Shared> shared, std::string language)
      : shared_(std::move(shared)), language_(std::move(language)) {}

  bool isAvailable() override { return shared_->usable(); }
  bool supportsOnDeviceRecognition() override { return true; }

  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    auto state = std::make_shared<EngineTaskState>(std::move(handler));
    startRecognition(state, [state, shared = shared_, language = language_, file = request.file,
                             prompt = promptOf(request)] {
      try {
        shared->recognize(*state, file, language, prompt, state->cancellation);
      } catch (const std::bad_alloc&) {
        state->deliver(std::nullopt, SpeechError{kErrorDomain, kTooLong,
                                                 std::string(kFailedText) + "out of memory"});
      } catch (const std::exception& e) {
        state->deliver(std::nullopt,
                       SpeechError{kErrorDomain, kInternal, std::string(kFailedText) + e.what()});
      }
      state->finish();
    });
    return std::make_unique<EngineTask>(state);
  }

 private:
  std::shared_ptr<EngineSpeechServices::Shared> shared_;
  std::string language_;
};

class UnusableEngine final : public speech::UtteranceEngine {
 public:
  explicit UnusableEngine(std::string reason) : reason_(std::move(reason)) {}
  speech::Result<speech::Empty> check() override { return speech::Error{reason_}; }
  speech::Result<speech::Transcription> transcribe(const std::vector<int16_t>&, const std::string&,
                                                   const std::string&, double,
                                                   Cancellation*) override {
    return speech::Error{reason_};
  }

 private:
  std::string reason_;
};

class UnusableSource final : public EngineSource {
 public:
  UnusableSource(std::string name, std::string reason)
      : name_(std::move(name)), engine_(std::move(reason)) {}
  speech::UtteranceEngine& engine() override { return engine_; }
  bool takesEveryLanguage() const override { return true; }
  std::vector<std::string> languages() override { return {}; }
  speech::Result<std::vector<int16_t>> readAudio(const std::string&) override {
    return speech::Error{"the engine cannot be used"};
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  UnusableEngine engine_;
};

}  // namespace

std::shared_ptr<EngineSource> unusableSource(std::string name, std::string reason) {
  return std::make_shared<UnusableSource>(std::move(name), std::move(reason));
}

std::string promptOf(const SpeechRequest& request) {
  std::string prompt;
  if (!request.contextualStrings) return prompt;
  for (const std::string& phrase : *request.contextualStrings) {
    if (phrase.empty()) continue;
    if (!prompt.empty()) prompt += kPromptSeparator;
    prompt += phrase;
  }
  if (!prompt.empty() && std::string_view(kSentenceEnds).find(prompt.back()) == std::string_view::npos)
    prompt += kPromptEnd;
  return prompt;
}

EngineSpeechServices::EngineSpeechServices(std::shared_ptr<EngineSource> source)
    : shared_(std::make_shared<Shared>(std::move(source))) {}

EngineSpeechServices::~EngineSpeechServices() = default;

std::unique_ptr<SpeechRecognizer> EngineSpeechServices::recognizerFor(const std::string& localeId) {
  auto language = shared_->languageFor(localeId);
  if (!language) return nullptr;
  return std::make_unique<EngineRecognizer>(shared_, std::move(*language));
}

}  // namespace tolvo::helper
