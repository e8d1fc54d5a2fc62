#pragma once
// The helper's speech checks and file recognition on a local whisper
// server, chosen like tolvo-stt's engine by TOLVO_STT_URL (and
// TOLVO_STT_SERVER_MODEL); the client is tolvo-stt's (the loopback rule,
// one kept-alive connection, stt/frame/linux_whisper_server_engine.h).
//
// No permission exists, so the status is authorized at once. The server
// cannot say which languages it does: a recognizer exists for every locale,
// available when the server answers, always on the device (it is a
// loopback server). A recognition sends the file as a 16 kHz WAV with the
// locale's language; the contextual strings, joined by ", ", become the
// request's prompt, which whisper servers use to bias their spelling.

#include "helper/speech/speech_recognizer.h"
#include "stt/frame/linux_whisper_server_engine.h"

#include <memory>
#include <string>

namespace tolvo::helper {

class WhisperServerSpeechServices final : public PermissionFreeSpeechServices {
 public:
  explicit WhisperServerSpeechServices(stt::WhisperServerConfig config);
  std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) override;

 private:
  std::shared_ptr<stt::WhisperServerClient> client_;
};

// The prompt made of a request's contextual strings ("" when none).
std::string promptOf(const SpeechRequest& request);

}  // namespace tolvo::helper
