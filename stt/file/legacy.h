#pragma once
// The legacy file job: the older on-device recognizer on one file.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <string>

namespace tolvo::stt {

// Writes the result line (engine "SFSpeechRecognizer") and exits with status
// 0, or ends the process with a fatal error line. Runs on the main thread.
[[noreturn]] void legacyTranscribe(const Config& config, const std::string& path,
                                   Platform& platform);

}  // namespace tolvo::stt
