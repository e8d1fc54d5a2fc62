#include "stt/frame/linux_whisper_server_engine.h"

namespace tolvo::stt {

namespace {

class RefusedInstallation : public InstallationRequest {
 public:
  explicit RefusedInstallation(EngineError error) : error_(std::move(error)) {}
  Progress& progress() override { return progress_; }
  Status downloadAndInstall() override { return error_; }

 private:
  EngineError error_;
  Progress progress_;
};

}  // namespace

WhisperServerEngine::WhisperServerEngine(WhisperServerConfig config, Locale requested)
    : client_(std::make_shared<speech::WhisperServerClient>(std::move(config))),
      requested_(std::move(requested)) {}

AssetStatus WhisperServerEngine::assetStatus(const Modules&) {
  if (!client_->usable()) return AssetStatus::unsupported;
  return client_->check() ? AssetStatus::installed : AssetStatus::supported;
}

Expected<std::unique_ptr<InstallationRequest>> WhisperServerEngine::assetInstallationRequest(
    const Modules&) {
  // Nothing is downloaded: the server holds the model. The request only
  // says why the server cannot be used.
  auto checked = client_->check();
  if (checked) return std::unique_ptr<InstallationRequest>();
  return std::unique_ptr<InstallationRequest>(
      std::make_unique<RefusedInstallation>(checked.error()));
}

}  // namespace tolvo::stt
