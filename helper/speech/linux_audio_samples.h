#pragma once
// The audio of a file for the speech checks, read with the speech
// library's reader (speech/audio_file.h, the one tolvo-stt reads with):
// any regular file libsndfile opens, as 16 kHz mono 16-bit samples; at
// most an hour. Any thread.

#include "speech/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::helper {

speech::Result<std::vector<int16_t>> fileSamples(const std::string& path);

}  // namespace tolvo::helper
