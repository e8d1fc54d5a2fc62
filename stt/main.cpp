// tolvo-stt: builds the Linux platform (pocketsphinx, libsndfile, libsoxr)
// and runs the selected mode.

#include "stt/file/legacy_linux_recognizer.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/output.h"
#include "stt/frame/run.h"
#include "stt/live/audio_converter.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolvo::stt;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (writeHelpOrVersion(args)) Out::exit(0);
  static const Config config = Config::parse(args);
  static LinuxSpeechEngine engine;
  static LinuxLegacyRecognizer legacy(engine);
  static Platform platform{engine, legacy, linuxOsVersion(), makeSoxrConverter};
  run(config, platform);
}
