// The test build of tolvo-stt: the real frame and modes on the scripted
// fake engine. The script is the JSON file named by TOLVO_STT_FAKE_SCRIPT
// (see tests/stt/fakes/fake_engine.h; "os" sets the version string).
// Never installed.

#include "stt/frame/run.h"
#include "stt/live/audio_converter.h"
#include "tests/stt/fakes/fake_engine.h"
#include "tests/stt/fakes/fake_legacy_recognizer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  using namespace tolvo::stt;
  const char* scriptPath = std::getenv("TOLVO_STT_FAKE_SCRIPT");
  nlohmann::json script = nlohmann::json::object();
  if (scriptPath != nullptr) {
    std::ifstream in(scriptPath);
    script = nlohmann::json::parse(in, nullptr, false);
    if (script.is_discarded()) {
      std::fprintf(stderr, "tolvo-stt-fake: unreadable script %s\n", scriptPath);
      return 99;
    }
  }
  static const Config config = Config::parse(std::vector<std::string>(argv + 1, argv + argc));
  static fake::FakeEngine engine(script);
  static fake::FakeLegacyRecognizer legacy(script);
  // The live stream's converter is the real one: it is deterministic and
  // needs no service.
  static Platform platform{engine, legacy, script.value("os", std::string("FakeOS 1.0")),
                           makeSoxrConverter};
  run(config, platform);
}
