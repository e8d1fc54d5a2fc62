#pragma once
// The Linux stand-in for the older recognizer: pocketsphinx again, so it is
// authorized and on the device for every locale the engine supports.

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

 private:
  SpeechEngine& engine_;
};

}  // namespace tolvo::stt
