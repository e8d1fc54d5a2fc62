#include "stt/file/serve_mode.h"

#include "common/line_reader.h"
#include "common/utf8.h"
#include "stt/file/file_mode.h"
#include "stt/frame/model_assets.h"
#include "stt/frame/output.h"

#include <algorithm>
#include <climits>

#include <unistd.h>

namespace tolvo::stt {

namespace {

// A path line is read up to this many bytes (twice the longest path, so
// that white space around a long path still leaves it whole).
constexpr size_t kMaxPathLineBytes = 2 * PATH_MAX;
// How much of a path that is too long its error line shows.
constexpr size_t kShownPathBytes = 256;
constexpr const char* kPathTooLong = "cannot open the file: File name too long";

// The first kShownPathBytes bytes of `path`, not cutting a character.
std::string pathStart(const std::string& path) {
  size_t end = std::min(path.size(), kShownPathBytes);
  while (end > 0 && end < path.size() && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
}

}  // namespace

std::string trimLine(const std::string& line) {
  return std::string(trimWhitespaceAndNewlines(line));
}

void modernServe(const Config& config, Platform& platform) {
  SpeechEngine& engine = platform.engine;
  const Locale resolved = resolveLocale(config, engine);
  const AnalyzerOptions options{AnalyzerPriority::userInitiated, ModelRetention::processLifetime};
  Out::setLoadFailure(5, "warm-up failed: ");
  {
    const auto transcriber = makeFileTranscriber(engine, resolved);
    if (Status error = ensureModel(config, engine, *transcriber))
      Out::fail(5, "warm-up failed: " + error->text);
    const Modules modules{transcriber.get()};
    const auto analyzer = engine.makeAnalyzer(modules, options);
    const auto format = engine.bestAvailableAudioFormat(modules);
    if (Status error = analyzer->prepareToAnalyze(format))
      Out::fail(5, "warm-up failed: " + error->text);
  }
  Out::emit(StringMap{{"type", "ready"}, {"locale", resolved.bcp47()}});

  LineReader input(STDIN_FILENO);
  while (auto line = input.nextBounded(kMaxPathLineBytes)) {
    const std::string path = trimLine(line->text);
    if (path.empty() && !line->cut) continue;
    // No file has so long a name; the answer names the path by its start
    // only, so that neither memory nor the line grows with it.
    if (line->cut || path.size() >= PATH_MAX) {
      Out::emit(StringMap{{"type", "error"},
                          {"message", kPathTooLong},
                          {"path", pathStart(path) + "\u2026"}});
      continue;
    }
    // A decoder that crashes on this file answers for it, and the process
    // ends (status 7) after that answer.
    Out::setDecodeFailure(7, "", path);
    auto result = transcribeFile(engine, path, resolved, options);
    if (result) {
      result.value().path = path;
      // Every non-empty line gets its answer, also when the result cannot
      // be written.
      if (Out::line(result.value())) {
        Out::emit(result.value());
        continue;
      }
      result = EngineError{kNotFinite};
    }
    Out::emit(StringMap{{"type", "error"}, {"message", result.error().text}, {"path", path}});
  }
  Out::exit(0);
}

}  // namespace tolvo::stt
