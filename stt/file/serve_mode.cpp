#include "stt/file/serve_mode.h"

#include "common/line_reader.h"
#include "common/utf8.h"
#include "stt/file/file_mode.h"
#include "stt/frame/model_assets.h"
#include "stt/frame/output.h"

#include <unistd.h>

namespace tolvo::stt {

std::string trimLine(const std::string& line) {
  return std::string(trimWhitespaceAndNewlines(line));
}

void modernServe(const Config& config, Platform& platform) {
  SpeechEngine& engine = platform.engine;
  const Locale resolved = resolveLocale(config, engine);
  const AnalyzerOptions options{AnalyzerPriority::userInitiated, ModelRetention::processLifetime};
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
  while (auto line = input.next()) {
    const std::string path = trimLine(*line);
    if (path.empty()) continue;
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
