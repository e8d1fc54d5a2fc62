#pragma once
// File mode: one audio file through the modern engine, one result line.

#include "stt/frame/config.h"
#include "stt/frame/output.h"
#include "stt/frame/platform.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvo::stt {

// The error text of a result that holds a number that is not finite (and
// so cannot be written as JSON).
inline constexpr const char* kNotFinite = "the result holds a number that is not finite";

// The timed runs of `transcript` as segments, in text order; runs without a
// time range are skipped, runs without a confidence give none.
std::vector<Segment> attrSegments(const AttributedText& transcript);

// Transcribes the file at `path` with `locale` (already resolved); only
// final results count. Returns the result (no path) or the first error of
// the file reader or the engine. Writes nothing.
Expected<FileResult> transcribeFile(SpeechEngine& engine, const std::string& path,
                                    const Locale& locale,
                                    const std::optional<AnalyzerOptions>& options);

// Resolves the locale, ensures the model, transcribes, writes the result
// line and exits 0, or ends the process with a fatal line.
[[noreturn]] void modernFile(const Config& config, const std::string& path, Platform& platform);

}  // namespace tolvo::stt
