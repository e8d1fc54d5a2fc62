#pragma once
// Locale resolution and model installation, run before any audio by every
// modern-engine mode, and the "--ensure-model" mode.

#include "stt/frame/config.h"
#include "stt/frame/platform.h"

#include <memory>
#include <vector>

namespace tolvo::stt {

// ["en-US", "de-DE"] as the locale list of the code-4 message; "[]" if none.
std::string localeListText(const std::vector<Locale>& locales);

// The supported locale equivalent to config.locale, or ends the process
// with code 4 and the list of supported locales.
Locale resolveLocale(const Config& config, SpeechEngine& engine);

// Returns once the model for `transcriber` is installed or there is nothing
// to install; ends the process with code 4 (unsupported) or 5 (missing
// with noDownload). Returns the error of the installation request or the
// download. May write the download notice and progress lines.
Status ensureModel(const Config& config, SpeechEngine& engine, Transcriber& transcriber);

// A new transcriber from the plain transcription preset, with audio time
// ranges and confidences on its runs.
std::unique_ptr<Transcriber> makeFileTranscriber(SpeechEngine& engine, const Locale& locale);

// "--ensure-model": resolves, ensures, writes the ready line, exits 0.
[[noreturn]] void ensureMode(const Config& config, Platform& platform);

}  // namespace tolvo::stt
