#include "stt/frame/linux_neural_speech_engine.h"

#include "common/process_guard.h"
#include "speech/languages.h"
#include "stt/frame/output.h"

#include <algorithm>
#include <cmath>

namespace tolvo::stt {

namespace {

class DownloadRequest : public InstallationRequest {
 public:
  explicit DownloadRequest(const speech::NeuralModel& model) : model_(model) {}
  Progress& progress() override { return progress_; }
  Status downloadAndInstall() override {
    double shown = 0;
    auto installed = model_.install([this, &shown](double fraction) {
      if (!std::isfinite(fraction)) return;
      fraction = std::clamp(fraction, 0.0, 1.0);
      if (fraction - shown < kProgressStep && !(fraction == 1.0 && shown < 1.0)) return;
      shown = fraction;
      progress_.setFractionCompleted(fraction);
    });
    if (!installed) return installed.error();
    return std::nullopt;
  }

 private:
  const speech::NeuralModel& model_;
  Progress progress_;
};

// The engine with the mode's failure line armed while it works: a model
// whose damage shows only in its numbers must not end the process without
// a line either.
class GuardedEngine : public speech::UtteranceEngine {
 public:
  explicit GuardedEngine(std::shared_ptr<speech::NeuralEngine> engine) : engine_(std::move(engine)) {}
  speech::Result<speech::Empty> check() override {
    const Guard guard(*engine_);
    return engine_->check();
  }
  speech::Result<speech::Transcription> transcribe(const std::vector<int16_t>& samples,
                                                   const std::string& language,
                                                   const std::string& prompt, double offset,
                                                   Cancellation* cancellation) override {
    const Guard guard(*engine_);
    return engine_->transcribe(samples, language, prompt, offset, cancellation);
  }
  speech::Result<speech::Transcription> transcribeLive(const std::vector<int16_t>& samples,
                                                            const std::string& language,
                                                            const std::string& prompt,
                                                            double offset,
                                                            Cancellation* cancellation,
                                                            const std::vector<int>& draft,
                                                            std::vector<int>* next) override {
    const Guard guard(*engine_);
    return engine_->transcribeLive(samples, language, prompt, offset, cancellation, draft,
                                        next);
  }

  speech::Result<speech::Transcription> transcribeFile(speech::AudioFile& file,
                                                       const std::string& language,
                                                       const std::string& prompt, double offset,
                                                       Cancellation* cancellation) override {
    const Guard guard(*engine_);
    return engine_->transcribeFile(file, language, prompt, offset, cancellation);
  }

 private:
  struct Guard {
    explicit Guard(const speech::NeuralEngine& engine)
        : line(Out::loadFailureLine("the speech model " + engine.model().name +
                                    " ended the program")),
          lastWords(line.first, line.second) {}
    std::pair<int32_t, std::string> line;
    LastWords lastWords;
  };
  std::shared_ptr<speech::NeuralEngine> engine_;
};

}  // namespace

NeuralSpeechEngine::NeuralSpeechEngine(speech::NeuralModel model)
    : engine_(std::make_shared<speech::NeuralEngine>(std::move(model))),
      guarded_(std::make_shared<GuardedEngine>(engine_)) {}

std::vector<std::string> NeuralSpeechEngine::languages() {
  std::lock_guard<std::mutex> lock(languagesMutex_);
  if (languages_) return *languages_;
  const speech::NeuralModel& model = engine_->model();
  std::vector<std::string> codes;
  if (const auto folder = model.installedFolder()) {
    if (auto own = speech::modelLanguages(*folder)) codes = std::move(own.value());
  }
  if (codes.empty()) {
    codes = model.englishOnly() ? std::vector<std::string>{"en"} : speech::whisperLanguages();
    // Not cached: the model may be installed later in this process.
    return codes;
  }
  languages_ = codes;
  return codes;
}

bool NeuralSpeechEngine::knows(const Locale& locale) {
  const auto code = speech::modelLanguageOf(locale.language());
  if (!code) return false;
  const auto codes = languages();
  return std::find(codes.begin(), codes.end(), *code) != codes.end();
}

std::optional<Locale> NeuralSpeechEngine::supportedLocale(const Locale& equivalentTo) {
  if (!knows(equivalentTo)) return std::nullopt;
  const auto locale = speech::localeOfLanguage(*speech::modelLanguageOf(equivalentTo.language()));
  if (!locale) return std::nullopt;
  return Locale(*locale);
}

std::vector<Locale> NeuralSpeechEngine::supportedLocales() {
  std::vector<Locale> out;
  for (const std::string& code : languages())
    if (const auto locale = speech::localeOfLanguage(code)) out.emplace_back(*locale);
  return out;
}

std::vector<Locale> NeuralSpeechEngine::installedLocales() {
  if (!engine_->model().installedFolder()) return {};
  return supportedLocales();
}

AssetStatus NeuralSpeechEngine::assetStatus(const Modules& modules) {
  for (const Transcriber* module : modules)
    if (!knows(module->settings().locale)) return AssetStatus::unsupported;
  return engine_->model().installedFolder() ? AssetStatus::installed : AssetStatus::supported;
}

Expected<std::unique_ptr<InstallationRequest>> NeuralSpeechEngine::assetInstallationRequest(
    const Modules&) {
  const speech::NeuralModel& model = engine_->model();
  if (model.installedFolder()) return std::unique_ptr<InstallationRequest>();
  // A folder cannot be downloaded into, and offline nothing can be: the
  // reason comes at once, without the download's notice.
  if (model.model.isFolder() || model.settings.offline) {
    auto installed = model.install([](double) {});
    if (!installed) return installed.error();
    return std::unique_ptr<InstallationRequest>();
  }
  {
    std::lock_guard<std::mutex> lock(languagesMutex_);
    languages_.reset();
  }
  return std::unique_ptr<InstallationRequest>(std::make_unique<DownloadRequest>(engine_->model()));
}

Status NeuralSpeechEngine::prepare() {
  // A damaged model file the recognizer does not catch could end the
  // process inside the load; the supervisor then writes the mode's line.
  const auto [code, line] = Out::loadFailureLine("cannot load the speech model " + engine_->model().name);
  const LastWords lastWords(code, line);
  auto loaded = engine_->check();
  if (!loaded) return loaded.error();
  return std::nullopt;
}

std::string NeuralSpeechEngine::languageOf(const Locale& locale) {
  return speech::modelLanguageOf(locale.language()).value_or("");
}

}  // namespace tolvo::stt
