// tolvo-stt: builds the Linux platform (pocketsphinx, or a local whisper
// server when TOLVO_STT_URL names one; libsndfile, libsoxr) and runs the
// selected mode.

#include "common/model_heap.h"
#include "common/process_guard.h"
#include "stt/file/legacy_linux_recognizer.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/linux_whisper_server_engine.h"
#include "stt/frame/output.h"
#include "stt/frame/run.h"
#include "stt/live/audio_converter.h"

#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolvo::stt;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (writeHelpOrVersion(args)) Out::exit(0);
  // The heap settings for the model load (model_heap.h).
  tolvo::useModelHeap();
  // The speech library may end the process on a damaged model; the
  // supervisor then writes the mode's failure line.
  tolvo::superviseProcess();
  static const Config config = Config::parse(args);
  static LinuxSpeechEngine pocketsphinx;
  static LinuxLegacyRecognizer legacy(pocketsphinx);
  static const auto server = WhisperServerConfig::fromEnvironment();
  static const std::unique_ptr<SpeechEngine> whisper =
      server ? std::make_unique<WhisperServerEngine>(*server, config.locale) : nullptr;
  static Platform platform{whisper ? *whisper : pocketsphinx, legacy, linuxOsVersion(),
                           makeSoxrConverter};
  run(config, platform);
}
