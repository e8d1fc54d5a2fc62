#include "helper/speech/speech.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvo::helper {

namespace {

constexpr const char* kNotSupported = "Speech recognition does not support ";
constexpr const char* kNotAvailable = "Speech recognizer is not available right now";
constexpr const char* kFileNotFound = "Audio file not found";
constexpr const char* kPermissionOff = "Speech recognition permission is off";
constexpr const char* kPermissionHint = "System Settings > Privacy & Security > Speech Recognition";
constexpr const char* kTimedOut = "Speech recognition timed out";

// The recognizer reports "no speech in the recording" with these codes of
// its assistant error domain; such a recording gives an empty text.
constexpr const char* kAssistantErrorDomain = "kAFAssistantErrorDomain";
constexpr int64_t kNoSpeechCode = 1110;
constexpr int64_t kNoSpeechDetectedCode = 216;

// What a platform handler hands to the waiting thread. The handler may run
// after the wait ended (the box outlives the call through shared
// ownership). The first signal settles the value: deliveries after it, or
// after the waiting thread closed the box at the end of its wait, change
// nothing.
template <typename Value>
struct HandOver {
  std::mutex lock;
  std::condition_variable signalled;
  bool signal = false;
  bool closed = false;
  Value value{};

  // Whether a delivery may still change the value; called under `lock`.
  bool open() const { return !signal && !closed; }

  // Waits until signalled or `wait` passed, closes the box and returns
  // whether it was signalled, with the value as it was at that moment.
  std::pair<bool, Value> waitAndClose(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> held(lock);
    const bool inTime = signalled.wait_for(held, wait, [&] { return signal; });
    closed = true;
    return {inTime, value};
  }
};

struct Recognition {
  std::string text;
  std::optional<std::string> message;
};

bool isNoSpeech(const SpeechError& error) {
  return error.domain == kAssistantErrorDomain &&
         (error.code == kNoSpeechCode || error.code == kNoSpeechDetectedCode);
}

}  // namespace

SpeechAuthorization requestSpeechAuth(SpeechServices& services, std::chrono::milliseconds wait) {
  const SpeechAuthorization current = services.authorizationStatus();
  if (current != kSpeechNotDetermined) return current;
  auto box = std::make_shared<HandOver<SpeechAuthorization>>();
  box->value = kSpeechNotDetermined;
  services.requestAuthorization([box](SpeechAuthorization status) {
    std::lock_guard<std::mutex> held(box->lock);
    if (!box->open()) return;
    box->value = status;
    box->signal = true;
    box->signalled.notify_all();
  });
  return box->waitAndClose(wait).second;
}

Answer probeAnswer(const std::string& localeId, SpeechServices& services,
                   const SpeechWaits& waits) {
  const auto recognizer = services.recognizerFor(localeId);
  if (!recognizer) return Answer{{"available", false}, {"reason", kNotSupported + localeId}};
  const SpeechAuthorization status = requestSpeechAuth(services, waits.permission);
  switch (status) {
    case kSpeechAuthorized:
      if (!recognizer->isAvailable()) return Answer{{"available", false}, {"reason", kNotAvailable}};
      if (recognizer->supportsOnDeviceRecognition())
        return Answer{{"available", true}, {"onDevice", true}, {"reason", "On-device recognition ready"}};
      return Answer{{"available", true},
                    {"onDevice", false},
                    {"reason", "On-device model not installed for " + localeId +
                                   "; recognition may use Apple's servers"}};
    case kSpeechDenied:
      return Answer{{"available", false},
                    {"reason",
                     "Speech recognition permission was denied. System Settings > Privacy & "
                     "Security > Speech Recognition"}};
    case kSpeechRestricted:
      return Answer{{"available", false}, {"reason", "Speech recognition is restricted on this Mac"}};
    default:
      return Answer{{"available", false}, {"reason", "Speech recognition permission was not granted"}};
  }
}

void probeSpeech(const std::string& localeId, SpeechServices& services) {
  emit(probeAnswer(localeId, services));
}

SpeechOutcome speechOutcome(const std::string& file, const std::string& localeId,
                            const std::vector<std::string>& vocabulary,
                            SpeechServices& services, const SpeechWaits& waits) {
  if (!services.fileExists(file)) return SpeechFailure{kFileNotFound, std::nullopt};
  const auto recognizer = services.recognizerFor(localeId);
  if (!recognizer) return SpeechFailure{kNotSupported + localeId, std::nullopt};
  if (requestSpeechAuth(services, waits.permission) != kSpeechAuthorized)
    return SpeechFailure{kPermissionOff, std::string(kPermissionHint)};
  if (!recognizer->isAvailable()) return SpeechFailure{kNotAvailable, std::nullopt};

  SpeechRequest request;
  request.file = file;
  request.shouldReportPartialResults = false;
  request.requiresOnDeviceRecognition = recognizer->supportsOnDeviceRecognition();
  request.taskHint = kTaskHintDictation;
  request.addsPunctuation = true;
  if (!vocabulary.empty()) request.contextualStrings = vocabulary;

  auto box = std::make_shared<HandOver<Recognition>>();
  auto task = recognizer->recognitionTask(
      request, [box](const std::optional<SpeechResult>& result,
                     const std::optional<SpeechError>& error) {
        std::lock_guard<std::mutex> held(box->lock);
        if (!box->open()) return;
        bool signal = false;
        if (result) {
          box->value.text = result->formattedString;
          signal = result->isFinal;
        }
        if (error) {
          if (box->value.text.empty() && !isNoSpeech(*error))
            box->value.message = error->localizedDescription;
          signal = true;
        }
        if (signal) {
          box->signal = true;
          box->signalled.notify_all();
        }
      });
  const auto [inTime, recognition] = box->waitAndClose(waits.recognition);
  if (!inTime) {
    if (task) task->cancel();
    if (recognition.text.empty()) return SpeechFailure{kTimedOut, std::nullopt};
  }
  if (recognition.message && recognition.text.empty())
    return SpeechFailure{*recognition.message, std::nullopt};
  return Answer{{"text", recognition.text}};
}

void speech(const std::string& file, const std::string& localeId,
            const std::vector<std::string>& vocabulary, SpeechServices& services) {
  const SpeechOutcome outcome = speechOutcome(file, localeId, vocabulary, services);
  if (const auto* failure = std::get_if<SpeechFailure>(&outcome)) fail(failure->message, failure->hint);
  emit(std::get<Answer>(outcome));
}

}  // namespace tolvo::helper
