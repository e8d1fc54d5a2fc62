#pragma once
// What the helper's recognizers (pocketsphinx, the utterance engines)
// share: their error domain and codes, the state one recognition shares
// between its thread and its task handle, and the start of that thread.

#include "helper/speech/speech_recognizer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvo::helper::recognition {

// Errors of these backends carry their own domain.
inline constexpr const char* kErrorDomain = "app.tolvo.helper.speech";
inline constexpr int64_t kUnreadableAudio = 1;
inline constexpr int64_t kModelNotLoaded = 2;
// The decoder, or the server, failed on the audio.
inline constexpr int64_t kDecodingFailed = 3;
inline constexpr int64_t kTooLong = 4;
inline constexpr int64_t kInternal = 5;

// One recognition. Any thread.
class RecognitionState {
 public:
  explicit RecognitionState(SpeechResultHandler handler) : handler_(std::move(handler)) {}

  // Hands one delivery to the handler unless the recognition was stopped.
  void deliver(const std::optional<SpeechResult>& result, const std::optional<SpeechError>& error);
  // No delivery reaches the handler once this returns (one in progress is
  // waited out).
  void stop();

 private:
  std::mutex deliveryLock_;
  bool stopped_ = false;  // guarded by deliveryLock_
  SpeechResultHandler handler_;
};

// Runs `work` on a detached thread: a recognition that outlives its caller
// ends with the process. When no thread can be had, the recognition ends at
// once with an error, so that the command answers with a failure line
// instead of aborting.
void startRecognition(const std::shared_ptr<RecognitionState>& state, std::function<void()> work);

}  // namespace tolvo::helper::recognition
