#include "helper/speech/linux_whisper_server_speech.h"

#include "stt/frame/linux_speech_engine.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvo::helper {

namespace {

// The error domain and codes of the helper's recognizers.
constexpr const char* kErrorDomain = "app.tolvo.helper.speech";
constexpr int64_t kUnreadableAudio = 1;
constexpr int64_t kRecognitionFailed = 3;
constexpr int64_t kInternal = 5;

// One recognition, shared between the task handle and its thread.
struct TaskState {
  std::mutex deliveryLock;
  bool cancelled = false;
  Cancellation request;  // abandons the request to the server
  SpeechResultHandler handler;

  void deliver(const std::optional<SpeechResult>& result, const std::optional<SpeechError>& error) {
    std::lock_guard<std::mutex> held(deliveryLock);
    if (cancelled) return;
    handler(result, error);
  }
};

class ServerTask final : public SpeechTask {
 public:
  explicit ServerTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    {
      // Waits out a delivery in progress: nothing reaches the handler after.
      std::lock_guard<std::mutex> held(state_->deliveryLock);
      state_->cancelled = true;
    }
    state_->request.cancel();
  }

 private:
  std::shared_ptr<TaskState> state_;
};

void recognize(const std::shared_ptr<TaskState>& state,
               const std::shared_ptr<stt::WhisperServerClient>& client, const std::string& language,
               const std::string& path, const std::string& prompt) {
  auto file = stt::openSndfile(path);
  if (!file) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kUnreadableAudio,
                                             "The audio file could not be read: " + file.error().text});
    return;
  }
  auto samples = stt::decoderSamples(*file.value());
  if (!samples) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kUnreadableAudio,
                                             "The audio file could not be read: " +
                                                 samples.error().text});
    return;
  }
  if (samples.value().empty()) {
    state->deliver(SpeechResult{"", true}, std::nullopt);
    return;
  }
  auto text = client->transcribe(samples.value(), language, prompt, 0, &state->request);
  if (!text) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kRecognitionFailed,
                                             "Speech recognition failed: " + text.error().text});
    return;
  }
  state->deliver(SpeechResult{text.value().plain(), true}, std::nullopt);
}

class ServerRecognizer final : public SpeechRecognizer {
 public:
  ServerRecognizer(std::shared_ptr<stt::WhisperServerClient> client, std::string language)
      : client_(std::move(client)), language_(std::move(language)) {}

  bool isAvailable() override { return client_->usable() && !client_->check(); }
  bool supportsOnDeviceRecognition() override { return true; }

  // The thread is detached: a recognition that outlives its caller ends
  // with the process.
  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    auto state = std::make_shared<TaskState>();
    state->handler = std::move(handler);
    try {
      std::thread(recognize, state, client_, language_, request.file, promptOf(request)).detach();
    } catch (const std::system_error& e) {
      state->deliver(std::nullopt, SpeechError{kErrorDomain, kInternal,
                                               std::string("Speech recognition failed: ") + e.what()});
    }
    return std::make_unique<ServerTask>(state);
  }

 private:
  std::shared_ptr<stt::WhisperServerClient> client_;
  std::string language_;
};

}  // namespace

std::string promptOf(const SpeechRequest& request) {
  std::string prompt;
  if (!request.contextualStrings) return prompt;
  for (const std::string& phrase : *request.contextualStrings) {
    if (phrase.empty()) continue;
    if (!prompt.empty()) prompt += ", ";
    prompt += phrase;
  }
  return prompt;
}

WhisperServerSpeechServices::WhisperServerSpeechServices(stt::WhisperServerConfig config)
    : client_(std::make_shared<stt::WhisperServerClient>(std::move(config))) {}

std::unique_ptr<SpeechRecognizer> WhisperServerSpeechServices::recognizerFor(
    const std::string& localeId) {
  return std::make_unique<ServerRecognizer>(client_, stt::Locale(localeId).language());
}

bool WhisperServerSpeechServices::fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace tolvo::helper
