// tolvo-stt: builds the Linux platform (the neural recognizer, pocketsphinx
// or a local whisper server, as TOLVO_STT_ENGINE and TOLVO_STT_URL choose:
// stt/frame/engine_choice.h; libsndfile, libsoxr) and runs the selected
// mode.

#include "common/model_heap.h"
#include "common/process_guard.h"
#include "stt/file/legacy_linux_recognizer.h"
#include "stt/frame/engine_choice.h"
#include "stt/frame/linux_neural_speech_engine.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/linux_whisper_server_engine.h"
#include "stt/frame/output.h"
#include "stt/frame/run.h"
#include "stt/live/audio_converter.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::stt;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (writeHelpOrVersion(args)) Out::exit(0);
  const auto choice = chooseEngine(environment("TOLVO_STT_ENGINE"), environment("TOLVO_STT_URL"));
  if (const auto* problem = std::get_if<std::string>(&choice)) Out::fail(kConfigurationCode, *problem);
  const EngineKind kind = std::get<EngineKind>(choice);
  // The heap settings for the model load (model_heap.h).
  tolvo::useModelHeap();
  // The speech library may end the process on a damaged model; the
  // supervisor then writes the mode's failure line.
  tolvo::superviseProcess();
  static const Config config = Config::parse(args);
  // The status report and "--ensure-model" answer whether the model loads;
  // the other modes load it next and say so themselves when it does not.
  static LinuxSpeechEngine pocketsphinx(
      tolvo::speech::modelsFolder(),
      config.mode == "status" || config.mode == "ensure" ? ModelCheck::loads : ModelCheck::filesFound);
  static LinuxLegacyRecognizer legacy(pocketsphinx);
  static std::unique_ptr<SpeechEngine> chosen;
  if (kind == EngineKind::whisper)
    chosen = std::make_unique<NeuralSpeechEngine>(tolvo::speech::NeuralModel::fromEnvironment());
  if (kind == EngineKind::server)
    chosen = std::make_unique<WhisperServerEngine>(*WhisperServerConfig::fromEnvironment(),
                                                   config.locale);
  static Platform platform{chosen ? *chosen : pocketsphinx, legacy, linuxOsVersion(),
                           makeSoxrConverter};
  run(config, platform);
}
