#include "stt/file/legacy.h"

#include "stt/frame/output.h"

#include <unicode/locid.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvo::stt {

namespace {

// One handler's answer, handed to the waiting thread. The first answer
// wins; later calls change nothing.
template <typename T>
class Answer {
 public:
  // Returns false when an answer was already given.
  bool give(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
    }
    given_.notify_all();
    return true;
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    given_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<T> value_;
};

struct Outcome {
  std::string text;
  std::vector<Segment> segments;
  std::optional<EngineError> error;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double audioSecondsOf(SpeechEngine& engine, const std::string& path) {
  auto file = engine.openAudioFile(path);
  if (!file) return 0;
  const double rate = file.value()->sampleRate();
  const double seconds = static_cast<double>(file.value()->length()) / rate;
  return std::isfinite(seconds) && seconds >= 0 ? seconds : 0;
}

}  // namespace

std::string plainIdentifier(const Locale& locale) {
  return icu::Locale(locale.identifier().c_str()).getName();
}

void legacyTranscribe(const Config& config, const std::string& path, Platform& platform) {
  const auto start = std::chrono::steady_clock::now();
  LegacyRecognizer& legacy = platform.legacy;

  int status = legacy.authorizationStatus();
  if (status == LegacyRecognizer::kNotDetermined) {
    auto answer = std::make_shared<Answer<int>>();
    legacy.requestAuthorization([answer](int given) { answer->give(given); });
    status = answer->wait();
  }
  if (status != LegacyRecognizer::kAuthorized)
    Out::fail(6, "speech recognition not authorized (status " + std::to_string(status) + ")");

  const std::string plain = plainIdentifier(config.locale);
  const auto recognizer = legacy.recognizer(config.locale);
  if (!recognizer) Out::fail(4, "no SFSpeechRecognizer for " + plain);
  if (!recognizer->isAvailable()) Out::fail(3, "SFSpeechRecognizer unavailable");
  if (!recognizer->supportsOnDeviceRecognition())
    Out::fail(5, "on-device recognition unsupported for " + plain);

  LegacyRecognitionRequest request;
  request.path = path;
  request.requiresOnDeviceRecognition = true;
  request.shouldReportPartialResults = false;
  request.addsPunctuation = true;

  auto answer = std::make_shared<Answer<Outcome>>();
  Out::setLoadFailure(7, "recognition failed: ");
  Out::setDecodeFailure(7, "recognition failed: ");
  recognizer->recognitionTask(request, [answer](const LegacyResult* result,
                                                const EngineError* error) {
    if (error != nullptr) {
      answer->give(Outcome{"", {}, *error});
      return;
    }
    if (result == nullptr || !result->isFinal) return;
    Outcome outcome{result->formattedString, {}, std::nullopt};
    for (const auto& segment : result->segments)
      outcome.segments.push_back(Segment{segment.substring, segment.timestamp,
                                         segment.timestamp + segment.duration,
                                         static_cast<double>(segment.confidence)});
    answer->give(std::move(outcome));
  });
  const Outcome outcome = answer->wait();
  if (outcome.error) Out::fail(7, "recognition failed: " + outcome.error->text);

  const double audioSeconds = audioSecondsOf(platform.engine, path);
  Out::emit(FileResult("SFSpeechRecognizer", plain, outcome.text, outcome.segments, audioSeconds,
                       secondsSince(start)));
  Out::exit(0);
}

}  // namespace tolvo::stt
