#pragma once
// Stdin mode: live raw audio on standard input, partial and final text out.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

namespace tolvo::stt {

// Runs the live transcription to its end and ends the process (status 0
// after the "done" line, or a fatal line). Never returns.
[[noreturn]] void modernStdin(const Config& config, Platform& platform);

}  // namespace tolvo::stt
