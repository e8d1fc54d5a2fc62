#pragma once
// The platform services of one tolvo-stt run. main.cpp fills it with the
// Linux backends; the test build fills it with scripted fakes. The mode
// handlers only ever see these interfaces.

#include "stt/file/legacy_recognizer.h"
#include "stt/frame/speech_engine.h"
#include "stt/live/audio_converter.h"

#include <functional>
#include <memory>
#include <string>

namespace tolvo::stt {

struct Platform {
  SpeechEngine& engine;
  LegacyRecognizer& legacy;
  // The operating system's human-readable version string.
  std::string osVersion;
  // The sample-rate converter of the live stream (libsoxr on Linux); a
  // platform without one cannot stream ("cannot create converter").
  ConverterFactory makeConverter{};
};

}  // namespace tolvo::stt
