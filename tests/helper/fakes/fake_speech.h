#pragma once
// A scripted speech recognizer: the permission state and the decision that
// a request brings (after a delay, or never), the locales it supports, its
// availability and on-device support, and the deliveries of a recognition
// (results and errors, each after a delay, on a thread of its own; an empty
// script is a recognition that never ends). It records what the logic
// asked of it. Deliveries keep coming after cancel(), as the worst a
// platform may do.

#include "helper/speech/speech_recognizer.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::helper::fake {

struct SpeechDelivery {
  std::optional<SpeechResult> result;
  std::optional<SpeechError> error;
  // Waited before this delivery, counted from the previous one (or from
  // the start of the task).
  std::chrono::milliseconds delay{0};
};

class FakeSpeechServices : public SpeechServices {
 public:
  ~FakeSpeechServices() override;  // waits for the scripted threads

  SpeechAuthorization status = kSpeechAuthorized;
  // What requestAuthorization() answers, after decisionDelay; absent: never.
  std::optional<SpeechAuthorization> decision;
  std::chrono::milliseconds decisionDelay{0};
  std::set<std::string> supportedLocales = {"en-US"};
  std::set<std::string> existingFiles = {"/audio/clip.wav"};
  bool available = true;
  bool onDevice = true;
  std::vector<SpeechDelivery> deliveries;
  // How many of the first deliveries are made at once on the thread that
  // starts the recognition, before recognitionTask returns (their delays
  // are ignored), as a platform may do with a result it already holds.
  size_t immediateDeliveries = 0;

  SpeechAuthorization authorizationStatus() override;
  void requestAuthorization(std::function<void(SpeechAuthorization)> handler) override;
  std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) override;
  bool fileExists(const std::string& path) override;

  // What the logic did; any thread.
  int authorizationRequests();
  int recognizerRequests();
  std::vector<SpeechRequest> recognitionRequests();
  int cancels();
  // Waits until every scripted delivery and decision has been made.
  void finishDeliveries();

  // Used by the fake recognizer and task.
  void startRecognition(const SpeechRequest& request, SpeechResultHandler handler);
  void noteCancel();

 private:
  std::mutex lock_;
  int authorizationRequests_ = 0;
  int recognizerRequests_ = 0;
  std::vector<SpeechRequest> requests_;
  int cancels_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tolvo::helper::fake
