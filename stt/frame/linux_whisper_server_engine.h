#pragma once
// A speech engine that sends the audio to a local speech-to-text server
// (speech/whisper_server_client.h: the loopback rule, one kept-alive
// connection), chosen by TOLVO_STT_URL (or TOLVO_STT_ENGINE=server). Files
// and live streams go through the utterance analysis of
// linux_utterance_engine.h.
//
// Locales: the server cannot say which languages it does, so the locale
// asked for is the one supported; its language goes with each request.
// Model assets: "installed" when the server answers (and offers the named
// model, where it lists its models); nothing is ever downloaded.

#include "speech/whisper_server_client.h"
#include "stt/frame/linux_utterance_engine.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::stt {

using WhisperServerConfig = speech::WhisperServerConfig;

class WhisperServerEngine : public UtteranceSpeechEngine {
 public:
  // `requested`: the locale of this run (the one the server is asked for).
  WhisperServerEngine(WhisperServerConfig config, Locale requested);

  bool isAvailable() override { return client_->usable(); }
  // The loopback rule: only a server on this machine is used.
  std::optional<std::string> unavailableReason() override;
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    return equivalentTo;
  }
  std::vector<Locale> supportedLocales() override { return {requested_}; }
  std::vector<Locale> installedLocales() override { return {requested_}; }
  AssetStatus assetStatus(const Modules& modules) override;
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  Expected<std::shared_ptr<speech::UtteranceEngine>> utteranceEngine() override {
    return std::shared_ptr<speech::UtteranceEngine>(client_);
  }

 private:
  // The server's answer to the check, asked once: the status question and
  // the installation request that follows it share it.
  const speech::Result<speech::Empty>& checked();

  std::shared_ptr<speech::WhisperServerClient> client_;
  Locale requested_;
  std::string url_;
  std::mutex checkMutex_;
  std::optional<speech::Result<speech::Empty>> checked_;
};

}  // namespace tolvo::stt
