#include "stt/file/file_mode.h"

#include "stt/file/serve_mode.h"
#include "stt/frame/model_assets.h"

#include <chrono>
#include <thread>

namespace tolvo::stt {

namespace {

constexpr const char* kEngineName = "SpeechTranscriber";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Collects the final results of a transcriber on a thread of its own.
class Collector {
 public:
  explicit Collector(ResultChannel& results)
      : thread_([this, &results] {
          while (auto result = results.next())
            if (result->isFinal) transcript_.append(result->text);
          error_ = results.error();
        }) {}
  ~Collector() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end of the results; the transcript or their error.
  Expected<AttributedText> wait() {
    thread_.join();
    if (error_) return *error_;
    return std::move(transcript_);
  }

 private:
  AttributedText transcript_;
  Status error_;
  std::thread thread_;
};

}  // namespace

std::vector<Segment> attrSegments(const AttributedText& transcript) {
  std::vector<Segment> segments;
  for (const auto& run : transcript.runs) {
    if (!run.audioTimeRange) continue;
    segments.push_back(Segment{run.text, run.audioTimeRange->start, run.audioTimeRange->end(),
                               run.confidence});
  }
  return segments;
}

Expected<FileResult> transcribeFile(SpeechEngine& engine, const std::string& path,
                                    const Locale& locale,
                                    const std::optional<AnalyzerOptions>& options) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = engine.openAudioFile(path);
  if (!opened) return opened.error();
  AudioFile& file = *opened.value();
  const int64_t frames = file.length();
  const double rate = file.sampleRate();
  if (frames == 0) return FileResult(kEngineName, locale.bcp47(), "", {}, 0, secondsSince(start));

  const auto transcriber = makeFileTranscriber(engine, locale);
  const auto analyzer = engine.makeAnalyzer({transcriber.get()}, options);
  Collector collector(transcriber->results());

  auto analysed = analyzer->analyzeFile(file);
  if (!analysed) {
    analyzer->cancelAndFinishNow();
    return analysed.error();
  }
  if (analysed.value()) {
    if (Status error = analyzer->finalizeAndFinish(*analysed.value())) {
      analyzer->cancelAndFinishNow();
      return *error;
    }
  } else {
    analyzer->cancelAndFinishNow();
  }
  auto transcript = collector.wait();
  if (!transcript) return transcript.error();

  const double audioSeconds = static_cast<double>(frames) / rate;
  return FileResult(kEngineName, locale.bcp47(), trimLine(transcript.value().plain()),
                    attrSegments(transcript.value()), audioSeconds, secondsSince(start));
}

void modernFile(const Config& config, const std::string& path, Platform& platform) {
  const Locale resolved = resolveLocale(config, platform.engine);
  {
    const auto transcriber = makeFileTranscriber(platform.engine, resolved);
    if (Status error = ensureModel(config, platform.engine, *transcriber))
      Out::fail(5, "model install failed: " + error->text);
  }
  Out::setLoadFailure(7, "transcription failed: ");
  Out::setDecodeFailure(7, "transcription failed: ");
  auto result = transcribeFile(platform.engine, path, resolved, std::nullopt);
  if (!result) Out::fail(7, "transcription failed: " + result.error().text);
  // A result that cannot be written would otherwise end the job with
  // status 0 and no line at all.
  if (!Out::line(result.value())) Out::fail(7, std::string("transcription failed: ") + kNotFinite);
  Out::emit(result.value());
  Out::exit(0);
}

}  // namespace tolvo::stt
