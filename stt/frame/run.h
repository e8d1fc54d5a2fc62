#pragma once
// The program's frame: the watchdog, the legacy branch, the engine test and
// the run-mode dispatch.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <string>
#include <vector>

namespace tolvo::stt {

inline constexpr const char* kUsage =
    "usage: tolvo-stt [--locale en-US] FILE.wav | --stdin | --serve | --status | --ensure-model";
inline constexpr const char* kLegacyUsage = "usage: tolvo-stt --legacy FILE.wav";
inline constexpr const char* kUnavailable =
    "SpeechTranscriber not available on this hardware \u2014 use --legacy";

// Writes the --help or --version text when `args` (without the program's
// path) is that one word, and returns true; returns false, having written
// nothing, for any other arguments. Called before the command line is
// parsed; the caller then exits with status 0.
bool writeHelpOrVersion(const std::vector<std::string>& args);

// "watchdog timeout after 120.0s".
std::string watchdogMessage(double timeout);

// Starts a detached thread that ends the process with code 8 after
// `timeout` seconds (which must be > 0). Never cancelled.
void startWatchdog(double timeout);

// Runs the selected mode for `config` (already parsed); the mode handler
// ends the process. Called on the main thread, which then only waits.
[[noreturn]] void run(const Config& config, Platform& platform);

// The run task: dispatches on config.mode. Ends the process.
[[noreturn]] void runMode(const Config& config, Platform& platform);

}  // namespace tolvo::stt
