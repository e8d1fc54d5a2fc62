#include "stt/frame/linux_whisper_server_engine.h"

namespace tolvo::stt {

WhisperServerEngine::WhisperServerEngine(WhisperServerConfig config, Locale requested)
    : client_(nullptr), requested_(std::move(requested)), url_(config.url) {
  client_ = std::make_shared<speech::WhisperServerClient>(std::move(config));
}

std::optional<std::string> WhisperServerEngine::unavailableReason() {
  if (client_->usable()) return std::nullopt;
  return "TOLVO_STT_URL " + url_ +
         " is not a server on this machine: only http URLs of a loopback host (127.0.0.1, ::1, "
         "localhost) are used";
}

const speech::Result<speech::Empty>& WhisperServerEngine::checked() {
  std::lock_guard<std::mutex> lock(checkMutex_);
  if (!checked_) checked_ = client_->check();
  return *checked_;
}

AssetStatus WhisperServerEngine::assetStatus(const Modules&) {
  if (!client_->usable()) return AssetStatus::unsupported;
  return checked() ? AssetStatus::installed : AssetStatus::supported;
}

Expected<std::unique_ptr<InstallationRequest>> WhisperServerEngine::assetInstallationRequest(
    const Modules&) {
  // Nothing is downloaded: the server holds the model. A server that does
  // not answer, or lacks the model, is the request's own failure, so that
  // no download is announced.
  const auto& answer = checked();
  if (!answer) return EngineError{answer.error().text};
  return std::unique_ptr<InstallationRequest>();
}

}  // namespace tolvo::stt
