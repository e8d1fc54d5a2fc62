#pragma once
// The Linux stand-in for the older recognizer: the pocketsphinx engine
// again, on a whole file. There is no speech permission on Linux, so it is
// always authorized; a recognizer exists for every locale the engine
// supports (a model is installed for it), and it is available and runs on
// the device.

#include "stt/file/legacy_recognizer.h"
#include "stt/frame/speech_engine.h"

namespace tolvo::stt {

class LinuxLegacyRecognizer : public LegacyRecognizer {
 public:
  explicit LinuxLegacyRecognizer(SpeechEngine& engine) : engine_(engine) {}
  int authorizationStatus() override { return kAuthorized; }
  bool supportsOnDeviceRecognition(const Locale& locale) override {
    return engine_.supportedLocale(locale).has_value();
  }
  std::unique_ptr<LegacySpeechRecognizer> recognizer(const Locale& locale) override;

 private:
  SpeechEngine& engine_;
};

// The result of recognising the file at `path` with `engine` in `locale`:
// the final transcript as one result whose segments are the timed words.
Expected<LegacyResult> recognizeFileWith(SpeechEngine& engine, const Locale& locale,
                                         const std::string& path);

}  // namespace tolvo::stt
