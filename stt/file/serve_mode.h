#pragma once
// Serve mode: one process, the model loaded once, one file per input line.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <string>

namespace tolvo::stt {

// The input line with white space and line breaks removed from both ends.
std::string trimLine(const std::string& line);

// Warms up, writes the ready line, answers each non-empty line of standard
// input with a result or a per-file error, exits 0 at the end of input.
[[noreturn]] void modernServe(const Config& config, Platform& platform);

}  // namespace tolvo::stt
