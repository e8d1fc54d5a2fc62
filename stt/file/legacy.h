#pragma once
// The legacy file job: the older on-device recognizer on one file.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <string>

namespace tolvo::stt {

// The locale's plain identifier: ICU's canonical name ("en-US" -> "en_US").
std::string plainIdentifier(const Locale& locale);

// Asks for permission when it was never decided, checks the recognizer of
// config.locale, recognises the file at `path` (waiting without a limit:
// the watchdog bounds the process), then writes the result line (engine
// "SFSpeechRecognizer", the plain locale identifier, segments that always
// carry a confidence) and exits with status 0, or ends the process with a
// fatal error line (codes 3 to 7). Runs on the main thread; never returns.
[[noreturn]] void legacyTranscribe(const Config& config, const std::string& path,
                                   Platform& platform);

}  // namespace tolvo::stt
