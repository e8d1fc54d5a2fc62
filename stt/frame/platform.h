#pragma once
// The platform services of one tolvo-stt run. main.cpp fills it with the
// Linux backends; the test build fills it with scripted fakes. The mode
// handlers only ever see these interfaces.

#include "stt/file/legacy_recognizer.h"
#include "stt/frame/speech_engine.h"

#include <string>

namespace tolvo::stt {

struct Platform {
  SpeechEngine& engine;
  LegacyRecognizer& legacy;
  // The operating system's human-readable version string.
  std::string osVersion;
};

}  // namespace tolvo::stt
