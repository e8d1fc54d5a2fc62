#pragma once
// The older on-device recognizer ("--legacy"): its permission, a recognizer
// per locale, and one-shot recognition of a file.
//
// Threads: requestAuthorization and recognitionTask call their handlers on
// a thread of their own, never on the caller's (the legacy job blocks its
// thread until a handler signals).

#include "stt/frame/locale.h"
#include "stt/frame/speech_engine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvo::stt {

// A recognition request for a file.
struct LegacyRecognitionRequest {
  std::string path;
  bool requiresOnDeviceRecognition = true;
  bool shouldReportPartialResults = false;
  bool addsPunctuation = true;
};

// One segment of a transcription: the recognizer's single-precision
// confidence is kept as it comes.
struct LegacySegment {
  std::string substring;
  double timestamp = 0;  // seconds from the start of the audio
  double duration = 0;   // seconds
  float confidence = 0;
};

// The best transcription of a result.
struct LegacyResult {
  bool isFinal = false;
  std::string formattedString;
  std::vector<LegacySegment> segments;
};

// Called with a result, or with an error (then any result is to be ignored).
using LegacyResultHandler = std::function<void(const LegacyResult* result, const EngineError* error)>;

// The recognizer of one locale.
class LegacySpeechRecognizer {
 public:
  virtual ~LegacySpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual bool supportsOnDeviceRecognition() = 0;
  // Starts recognising; `handler` is called at least once with a final
  // result or an error, on another thread.
  virtual void recognitionTask(const LegacyRecognitionRequest& request,
                               LegacyResultHandler handler) = 0;
};

class LegacyRecognizer {
 public:
  // Authorization states: 0 not determined, 3 authorized, others refusals.
  static constexpr int kNotDetermined = 0;
  static constexpr int kAuthorized = 3;

  virtual ~LegacyRecognizer() = default;
  virtual int authorizationStatus() = 0;
  // True when a recognizer exists for `locale` and it can run on the device.
  virtual bool supportsOnDeviceRecognition(const Locale& locale) = 0;

  // Asks the user; `handler` gets the new status once, on another thread.
  // By default the answer is the current status.
  virtual void requestAuthorization(std::function<void(int)> handler);
  // The recognizer for `locale`, or nullptr when the locale has none. By
  // default there is none.
  virtual std::unique_ptr<LegacySpeechRecognizer> recognizer(const Locale& locale);
};

}  // namespace tolvo::stt
