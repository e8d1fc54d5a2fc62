#include "helper/speech/recognition_task.h"

#include <string>
#include <system_error>
#include <thread>

namespace tolvo::helper::recognition {

void RecognitionState::deliver(const std::optional<SpeechResult>& result,
                               const std::optional<SpeechError>& error) {
  std::lock_guard<std::mutex> held(deliveryLock_);
  if (stopped_) return;
  handler_(result, error);
}

void RecognitionState::stop() {
  std::lock_guard<std::mutex> held(deliveryLock_);
  stopped_ = true;
}

void startRecognition(const std::shared_ptr<RecognitionState>& state, std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kInternal,
                                             std::string("Speech recognition failed: ") + e.what()});
  }
}

}  // namespace tolvo::helper::recognition
