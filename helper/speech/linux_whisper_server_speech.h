#pragma once
// The speech checks on a local whisper server (speech/whisper_server_client.h:
// the loopback rule, one kept-alive connection), chosen like tolvo-stt's
// engine by TOLVO_STT_URL or TOLVO_STT_ENGINE=server, with
// TOLVO_STT_SERVER_MODEL.
//
// The server cannot say which languages it does: every locale has a
// recognizer, available when the server answers (a URL that is not a
// loopback one never is, and nothing is sent); the locale's language and
// the vocabulary as the prompt go with the request (engine_speech.h).

#include "helper/speech/engine_speech.h"
#include "speech/whisper_server_client.h"

#include <memory>
#include <optional>

namespace tolvo::helper {

// `config`: none when TOLVO_STT_URL is unset (the recognizer is then never
// available).
std::shared_ptr<EngineSource> whisperServerSource(std::optional<speech::WhisperServerConfig> config);

}  // namespace tolvo::helper
