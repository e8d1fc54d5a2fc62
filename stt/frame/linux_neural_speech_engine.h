#pragma once
// The default speech engine: the neural recognizer on the device
// (speech/neural_engine.h), a Whisper-family model of the model hub named
// by TOLVO_STT_MODEL (default openai/whisper-base). Files and live streams
// go through the utterance analysis of linux_utterance_engine.h.
//
// Locales: a model knows languages, not regions, so each language has one
// locale (speech/languages.h: en-US, de-DE, fr-FR, pt-BR, zh-CN, ...). A
// request matches by its language: en-GB and en both resolve to en-US,
// and the results carry that locale. The supported locales are those of
// the model's own files once it is installed, else the family's 99; an
// English-only model (a name ending in ".en") supports en-US only.
// Model assets: installed when every file of the model is here, supported
// (to be downloaded) when not, unsupported for a language the model does
// not know; the installation downloads the files from the hub with the
// fraction of their bytes as its progress. None of the questions touches
// the network; only the installation does.

#include "speech/neural_engine.h"
#include "stt/frame/linux_utterance_engine.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::stt {

// The progress of a download moves in steps of at least this fraction (and
// reaches 1 at its end), so that a large model writes some hundred
// progress lines, not one per network read.
inline constexpr double kProgressStep = 0.01;

class NeuralSpeechEngine : public UtteranceSpeechEngine {
 public:
  explicit NeuralSpeechEngine(speech::NeuralModel model);

  bool isAvailable() override { return true; }
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
  std::vector<Locale> supportedLocales() override;
  std::vector<Locale> installedLocales() override;
  AssetStatus assetStatus(const Modules& modules) override;
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  // The engine, with the mode's failure line armed while it recognises.
  Expected<std::shared_ptr<speech::UtteranceEngine>> utteranceEngine() override {
    return guarded_;
  }
  // Loads the model (once), with the mode's failure line armed for a load
  // that ends the process.
  Status prepare() override;
  std::string languageOf(const Locale& locale) override;
  bool carriesContext() override { return true; }

 private:
  // The model's languages: from its files when installed, else the
  // family's (English alone for an English-only model).
  std::vector<std::string> languages();
  // Whether the model supports the language of `locale`.
  bool knows(const Locale& locale);

  std::shared_ptr<speech::NeuralEngine> engine_;
  std::shared_ptr<speech::UtteranceEngine> guarded_;
  std::mutex languagesMutex_;
  std::optional<std::vector<std::string>> languages_;
};

}  // namespace tolvo::stt
