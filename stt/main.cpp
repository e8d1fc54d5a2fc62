// tolvo-stt: builds the Linux platform (pocketsphinx, libsndfile, libsoxr)
// and runs the selected mode.

#include "common/process_guard.h"
#include "stt/file/legacy_linux_recognizer.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/run.h"
#include "stt/live/audio_converter.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolvo::stt;
  // The speech library may end the process on a damaged model; the
  // supervisor then writes the mode's failure line.
  tolvo::superviseProcess();
  static const Config config = Config::parse(std::vector<std::string>(argv + 1, argv + argc));
  static LinuxSpeechEngine engine;
  static LinuxLegacyRecognizer legacy(engine);
  static Platform platform{engine, legacy, linuxOsVersion(), makeSoxrConverter};
  run(config, platform);
}
