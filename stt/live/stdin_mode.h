#pragma once
// Stdin mode: live raw audio on standard input, partial and final text out.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <memory>

namespace tolvo::stt {

// A transcriber of the progressive preset whose results carry their audio
// time range.
std::unique_ptr<Transcriber> makeProgressiveTranscriberFor(SpeechEngine& engine,
                                                           const Locale& locale);

// Resolves the locale, ensures the model, then streams standard input
// (16-bit mono at config.sampleRate) through the engine with "partial" and
// "final" events, and ends the process: status 0 after the "done" line, or
// a fatal line. Never returns. Runs on the run task.
[[noreturn]] void modernStdin(const Config& config, Platform& platform);

}  // namespace tolvo::stt
