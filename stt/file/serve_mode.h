#pragma once
// Serve mode: one process, the model loaded once, one file per input line.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <string>

namespace tolvo::stt {

// `line` with white space and line breaks (ASCII and Unicode) removed from
// both ends; also trims file-mode transcripts.
std::string trimLine(const std::string& line);

// Warms up, writes the ready line, answers each non-empty line of standard
// input with a result or a per-file error, exits 0 at the end of input.
[[noreturn]] void modernServe(const Config& config, Platform& platform);

}  // namespace tolvo::stt
