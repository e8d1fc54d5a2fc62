#pragma once
// An utterance engine that sends the audio to a local speech-to-text
// server with the OpenAI-compatible transcription endpoint (whisper.cpp's
// whisper-server, and others): POST {base}/audio/transcriptions, multipart,
// the audio as a 16 kHz mono WAV, response_format verbose_json. Chosen by
// TOLVO_STT_URL (the API base, e.g. http://127.0.0.1:8178/v1) with
// TOLVO_STT_SERVER_MODEL (optional model name, sent as "model").
//
// Audio stays on the device: the rules of common/loopback_http.h hold (a
// loopback host only, every socket checked, no proxy, no redirect); with
// any other URL the engine cannot be used and nothing is sent. All
// requests of a process go over one kept-alive connection.
//
// Threads: any; one exchange at a time on the kept connection.

#include "common/loopback_http.h"
#include "speech/engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::speech {

struct WhisperServerConfig {
  std::string url;                   // the API base
  std::optional<std::string> model;  // sent as "model" when present

  // From TOLVO_STT_URL and TOLVO_STT_SERVER_MODEL; none when TOLVO_STT_URL
  // is unset or empty.
  static std::optional<WhisperServerConfig> fromEnvironment();
};

// A request's time limit: this, plus kRequestSecondsPerAudioSecond for each
// second of audio sent.
inline constexpr long kRequestBaseTimeoutMs = 30000;
inline constexpr double kRequestSecondsPerAudioSecond = 2.0;
// How long the check that the server answers may take.
inline constexpr long kCheckTimeoutMs = 2000;

class WhisperServerClient : public UtteranceEngine {
 public:
  explicit WhisperServerClient(WhisperServerConfig config);

  // Whether the URL names a loopback server (nothing is sent otherwise).
  // When the transfer library cannot be loaded the URL cannot be read: the
  // client then counts as usable, so that check() and transcribe() fail
  // with the library's problem rather than blaming the URL.
  bool usable() const { return base_.has_value() || libraryProblem_.has_value(); }
  // Asks GET {base}/models: success when the server answers and, where it
  // lists models, offers the configured one (or any).
  Result<Empty> check() override;
  // `language` (ISO 639-1, may be empty) and `prompt` (may be empty) go
  // with the request.
  Result<Transcription> transcribe(const std::vector<int16_t>& samples, const std::string& language,
                                   const std::string& prompt, double offset,
                                   Cancellation* cancellation) override;

 private:
  // Why there is no base: the library's problem, or the URL's.
  Error noBase() const;

  WhisperServerConfig config_;
  std::optional<std::string> base_;
  std::optional<std::string> libraryProblem_;  // why libcurl cannot be used
  http::Connection connection_;
};

// A RIFF/WAVE file of 16-bit mono PCM at kEngineRate holding `samples`.
std::string wavFile(const std::vector<int16_t>& samples);

// A confidence in 0..1 from a mean token log-probability: exp(logprob),
// clamped; none for a value that is absent or not finite.
std::optional<double> confidenceOfLogprob(std::optional<double> logprob);

// The answer of POST .../audio/transcriptions with response_format
// verbose_json (OpenAI's shape, which whisper.cpp's server and others
// follow) for `seconds` of audio sent: one TimedWord per word when the
// answer has words (top-level "words", or "words" inside the segments),
// else one per segment; each with its times (held to 0..`seconds`, an end
// not before its start, then `offset` seconds added) and a confidence;
// every word but the first written with one leading space. Control
// characters other than tab, line feed and carriage return are dropped
// from every text. A word's confidence is its
// "probability" when the server gives one, else that of the segment it
// lies in; a segment's is exp(avg_logprob). An answer with a "text" but
// neither words nor segments gives that text and no words. Error when the
// body is not such an answer.
Result<Transcription> transcriptOfAnswer(std::string_view body, double offset, double seconds);

}  // namespace tolvo::speech
