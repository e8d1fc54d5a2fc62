#include "helper/speech/linux_speech_services.h"

#include "helper/frame/output.h"
#include "helper/speech/engine_choice.h"
#include "helper/speech/engine_speech.h"
#include "helper/speech/linux_neural_speech.h"
#include "helper/speech/linux_whisper_server_speech.h"

#include <cstdlib>
#include <mutex>

namespace tolvo::helper {

namespace {

std::unique_ptr<SpeechServices> chosenServices() {
  const speech::NeuralModel neural = speech::NeuralModel::fromEnvironment();
  std::optional<std::string> installed;
  bool looked = false;
  const SpeechEngineChoice choice = chooseSpeechEngine(
      [](const char* name) { return std::getenv(name); },
      [&] {
        looked = true;
        installed = neural.installedFolder();
        return installed.has_value();
      });
  switch (choice.kind) {
    case SpeechEngineKind::whisper:
      dbg([&] {
        return "speech: engine whisper, model " + neural.name +
               (installed ? " in " + *installed : std::string());
      });
      return std::make_unique<EngineSpeechServices>(neuralSource(neural));
    case SpeechEngineKind::server:
      dbg([] { return std::string("speech: engine server"); });
      return std::make_unique<EngineSpeechServices>(
          whisperServerSource(speech::WhisperServerConfig::fromEnvironment()));
    case SpeechEngineKind::unknown:
      return std::make_unique<EngineSpeechServices>(unusableSource(
          "engine " + choice.unknownName,
          "TOLVO_STT_ENGINE=" + choice.unknownName + " names none of whisper, pocketsphinx, server"));
    case SpeechEngineKind::pocketsphinx:
      break;
  }
  dbg([&] {
    return "speech: engine pocketsphinx" +
           (looked ? " (the neural model " + neural.name + " is not installed)" : std::string());
  });
  return std::make_unique<LinuxSpeechServices>();
}

// Makes the choice on the first call of a speech command.
class ChosenSpeechServices final : public SpeechServices {
 public:
  SpeechAuthorization authorizationStatus() override { return chosen().authorizationStatus(); }
  void requestAuthorization(std::function<void(SpeechAuthorization)> handler) override {
    chosen().requestAuthorization(std::move(handler));
  }
  std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) override {
    return chosen().recognizerFor(localeId);
  }
  bool fileExists(const std::string& path) override { return chosen().fileExists(path); }

 private:
  SpeechServices& chosen() {
    std::call_once(once_, [this] { services_ = chosenServices(); });
    return *services_;
  }

  std::once_flag once_;
  std::unique_ptr<SpeechServices> services_;
};

}  // namespace

std::unique_ptr<SpeechServices> linuxSpeechServices() {
  return std::make_unique<ChosenSpeechServices>();
}

}  // namespace tolvo::helper
