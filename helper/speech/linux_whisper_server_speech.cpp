#include "helper/speech/linux_whisper_server_speech.h"

#include "helper/speech/linux_speech_task.h"
#include "stt/frame/linux_speech_engine.h"


namespace tolvo::helper {

namespace {

using namespace linux_speech;

// One recognition: its deliveries and the request to the server.
struct TaskState : RecognitionState {
  using RecognitionState::RecognitionState;
  Cancellation request;  // abandons the request to the server
};

class ServerTask final : public SpeechTask {
 public:
  explicit ServerTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    state_->stop();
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
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kDecodingFailed,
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

  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    auto state = std::make_shared<TaskState>(std::move(handler));
    startRecognition(state, [state, client = client_, language = language_, file = request.file,
                             prompt = promptOf(request)] {
      recognize(state, client, language, file, prompt);
    });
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

}  // namespace tolvo::helper
