#include "stt/file/serve_mode.h"

#include "common/line_reader.h"
#include "stt/file/file_mode.h"
#include "stt/frame/model_assets.h"
#include "stt/frame/output.h"

#include <unistd.h>

namespace tolvo::stt {

namespace {

// Unicode white space and line breaks as the host may send them around a
// path: ASCII, NEL, no-break space, the U+2000 block, line and paragraph
// separators, the narrow and medium spaces and the ideographic space.
bool isSpaceAt(const std::string& s, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    length = 1;
    return true;
  }
  auto starts = [&](const char* seq) {
    const std::string_view v(seq);
    if (s.compare(i, v.size(), v) != 0) return false;
    length = v.size();
    return true;
  };
  if (starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") ||
      starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) {
      length = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string trimLine(const std::string& line) {
  size_t begin = 0;
  size_t length = 0;
  while (begin < line.size() && isSpaceAt(line, begin, length)) begin += length;
  size_t end = line.size();
  // Walk back over trailing spaces: find the last non-space character start.
  size_t lastKeep = begin;
  for (size_t i = begin; i < end;) {
    if (isSpaceAt(line, i, length)) {
      i += length;
    } else {
      ++i;
      while (i < end && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
      lastKeep = i;
    }
  }
  return line.substr(begin, lastKeep - begin);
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
