#pragma once
// A speech engine that sends the audio to a local speech-to-text server
// with the OpenAI-compatible transcription endpoint (whisper.cpp's
// whisper-server, and others): POST {base}/audio/transcriptions, multipart,
// the audio as a 16 kHz mono WAV, response_format verbose_json. Chosen over
// pocketsphinx by TOLVO_STT_URL (the API base, e.g. http://127.0.0.1:8178/v1)
// with TOLVO_STT_SERVER_MODEL (optional model name, sent as "model").
//
// Audio stays on the device: the rules of common/loopback_http.h hold (a
// loopback host only, every socket checked, no proxy, no redirect); with
// any other URL the engine is unavailable and nothing is sent. All requests
// of a process go over one kept-alive connection.
//
// Files are sent whole. A live stream is split into utterances at pauses
// (whisper_server.h); while an utterance grows, its audio so far is sent
// again every kPartialIntervalSeconds of audio for a partial result, but
// only when the previous answer has come back, so a slow server never
// builds a queue; each utterance gets a final at its pause, and the last
// one at the end of input, when a partial still on its way is abandoned so
// that the final waits for one round trip only.
//
// Locales: the server cannot say which languages it does, so the locale
// asked for is the one supported; its language goes with each request.
// Model assets: "installed" when the server answers (and offers the named
// model, where it lists its models); nothing is ever downloaded.

#include "common/loopback_http.h"
#include "stt/frame/speech_engine.h"
#include "stt/frame/whisper_server.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::stt {

struct WhisperServerConfig {
  std::string url;                   // the API base
  std::optional<std::string> model;  // sent as "model" when present

  // From TOLVO_STT_URL and TOLVO_STT_SERVER_MODEL; none when TOLVO_STT_URL
  // is unset or empty (pocketsphinx then).
  static std::optional<WhisperServerConfig> fromEnvironment();
};

// Seconds of new audio between two partial requests of one utterance.
inline constexpr double kPartialIntervalSeconds = 0.5;
// A request's time limit: this, plus kRequestSecondsPerAudioSecond for each
// second of audio sent.
inline constexpr long kRequestBaseTimeoutMs = 30000;
inline constexpr double kRequestSecondsPerAudioSecond = 2.0;
// How long the check that the server answers may take.
inline constexpr long kCheckTimeoutMs = 2000;

// The server's client: one kept-alive connection. Thread-safe (one
// exchange at a time on the kept connection).
class WhisperServerClient {
 public:
  explicit WhisperServerClient(WhisperServerConfig config);

  // Whether the URL names a loopback server (nothing is sent otherwise).
  // When the transfer library cannot be loaded the URL cannot be read: the
  // client then counts as usable, so that check() and transcribe() fail
  // with the library's problem rather than blaming the URL.
  bool usable() const { return base_.has_value() || libraryProblem_.has_value(); }
  // Asks GET {base}/models: success when the server answers and, where it
  // lists models, offers the configured one (or any).
  Status check();
  // Transcribes `samples` (16 kHz mono); `language` (ISO 639-1, may be
  // empty) and `prompt` (may be empty) go with the request; times are
  // shifted by `offset` seconds. `cancellation` abandons the request.
  Expected<AttributedText> transcribe(const std::vector<int16_t>& samples,
                                      const std::string& language, const std::string& prompt,
                                      double offset, Cancellation* cancellation = nullptr);

 private:
  // Why there is no base: the library's problem, or the URL's.
  EngineError noBase() const;

  WhisperServerConfig config_;
  std::optional<std::string> base_;
  std::optional<std::string> libraryProblem_;  // why libcurl cannot be used
  http::Connection connection_;
};

class WhisperServerEngine : public SpeechEngine {
 public:
  // `requested`: the locale of this run (the one the server is asked for).
  WhisperServerEngine(WhisperServerConfig config, Locale requested);

  bool isAvailable() override { return client_->usable(); }
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    return equivalentTo;
  }
  std::vector<Locale> supportedLocales() override { return {requested_}; }
  std::vector<Locale> installedLocales() override { return {requested_}; }
  std::unique_ptr<Transcriber> makeTranscriber(const TranscriberSettings& settings) override;
  AssetStatus assetStatus(const Modules& modules) override;
  std::vector<Locale> reservedLocales() override { return {}; }
  int maximumReservedLocales() override { return 0; }
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules,
                                         const std::optional<AnalyzerOptions>& options) override;
  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override;

 private:
  std::shared_ptr<WhisperServerClient> client_;
  Locale requested_;
};

}  // namespace tolvo::stt
