#include "stt/file/legacy_linux_recognizer.h"

#include "stt/file/serve_mode.h"
#include "stt/frame/model_assets.h"

#include <thread>

namespace tolvo::stt {

namespace {

class LinuxLegacySpeechRecognizer : public LegacySpeechRecognizer {
 public:
  LinuxLegacySpeechRecognizer(SpeechEngine& engine, Locale locale)
      : engine_(engine), locale_(std::move(locale)) {}
  bool isAvailable() override { return true; }
  bool supportsOnDeviceRecognition() override { return true; }

  void recognitionTask(const LegacyRecognitionRequest& request,
                       LegacyResultHandler handler) override {
    std::thread([&engine = engine_, locale = locale_, path = request.path,
                 handler = std::move(handler)] {
      auto result = recognizeFileWith(engine, locale, path);
      if (result) handler(&result.value(), nullptr);
      else handler(nullptr, &result.error());
    }).detach();
  }

 private:
  SpeechEngine& engine_;
  Locale locale_;
};

}  // namespace

std::unique_ptr<LegacySpeechRecognizer> LinuxLegacyRecognizer::recognizer(const Locale& locale) {
  auto supported = engine_.supportedLocale(locale);
  if (!supported) return nullptr;
  return std::make_unique<LinuxLegacySpeechRecognizer>(engine_, *supported);
}

Expected<LegacyResult> recognizeFileWith(SpeechEngine& engine, const Locale& locale,
                                         const std::string& path) {
  auto file = engine.openAudioFile(path);
  if (!file) return file.error();
  const auto transcriber = makeFileTranscriber(engine, locale);
  const auto analyzer = engine.makeAnalyzer(Modules{transcriber.get()}, std::nullopt);
  auto analysed = analyzer->analyzeFile(*file.value());
  if (!analysed) {
    analyzer->cancelAndFinishNow();
    return analysed.error();
  }
  if (Status error = analyzer->finalizeAndFinish(analysed.value().value_or(0.0))) return *error;

  LegacyResult result;
  result.isFinal = true;
  ResultChannel& results = transcriber->results();
  while (auto next = results.next()) {
    if (!next->isFinal) continue;
    // The results of a long file carry the spaces between them (every one
    // after the first begins with one).
    result.formattedString += next->text.plain();
    for (const auto& run : next->text.runs) {
      if (!run.audioTimeRange) continue;
      LegacySegment segment;
      segment.substring = run.text;
      segment.timestamp = run.audioTimeRange->start;
      segment.duration = run.audioTimeRange->duration;
      segment.confidence = static_cast<float>(run.confidence.value_or(0.0));
      result.segments.push_back(std::move(segment));
    }
  }
  if (Status error = results.error()) return *error;
  result.formattedString = trimLine(result.formattedString);
  return result;
}

}  // namespace tolvo::stt
