#pragma once
// "--status": one line about the engines and models; changes nothing.

#include "stt/frame/config.h"
#include "stt/frame/output.h"
#include "stt/frame/platform.h"

namespace tolvo::stt {

// "16000.0Hz/1ch".
std::string describeFormat(const AudioFormat& format);

// The fourteen entries of the status line for config.locale.
StringMap statusReport(const Config& config, Platform& platform);

// Writes the status line and exits with status 0.
[[noreturn]] void status(const Config& config, Platform& platform);

}  // namespace tolvo::stt
