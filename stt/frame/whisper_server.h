#pragma once
// The pure parts of the whisper-server speech engine (the backend is
// linux_whisper_server_engine.*): what is sent (a 16 kHz WAV), what the
// server's verbose_json answer means as attributed text, and where a live
// stream's utterances begin and end (an energy voice activity detector).

#include "stt/frame/speech_engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::stt {

// The sample rate sent to the server: 16 kHz mono 16-bit.
inline constexpr double kServerRate = 16000.0;

// A RIFF/WAVE file of 16-bit mono PCM at kServerRate holding `samples`.
std::string wavFile(const std::vector<int16_t>& samples);

// A confidence in 0..1 from a mean token log-probability: exp(logprob),
// clamped; none for a value that is absent or not finite.
std::optional<double> confidenceOfLogprob(std::optional<double> logprob);

// The answer of POST .../audio/transcriptions with response_format
// verbose_json (OpenAI's shape, which whisper.cpp's server and others
// follow), as runs: one run per word when the answer has words (top-level
// "words", or "words" inside the segments), else one run per segment; each
// run with its time range (`offset` seconds added) and a confidence, single
// spaces between runs. A word's confidence is its "probability" when the
// server gives one, else that of the segment it lies in; a segment's is
// exp(avg_logprob). An answer with a "text" but neither words nor segments
// gives one run without attributes. Error when the body is not such an
// answer.
Expected<AttributedText> transcriptOfAnswer(std::string_view body, double offset);

// An utterance of a live stream: its audio and where it starts in the
// stream (seconds).
struct Utterance {
  uint64_t serial = 0;       // 1 for the stream's first utterance, then 2, ...
  uint64_t firstSample = 0;  // its position in the stream, in samples
  std::vector<int16_t> samples;
  // Seconds from the start of the stream (from sample counts, so that they
  // do not drift however long the stream).
  double start() const { return static_cast<double>(firstSample) / kServerRate; }
  double end() const { return static_cast<double>(firstSample + samples.size()) / kServerRate; }
  double duration() const { return static_cast<double>(samples.size()) / kServerRate; }
};

// Splits a 16 kHz stream into utterances at pauses. Speech is a 10 ms
// frame whose RMS level is above kSpeechLevel; an utterance begins with
// kLeadSeconds of audio before its first speech frame and ends after
// kPauseSeconds without speech (keeping kTailSeconds of the pause), or at
// kMaxUtteranceSeconds, the most a whisper model takes in one window.
// One thread at a time.
class PauseDetector {
 public:
  static constexpr double kSpeechLevel = 0.01;  // RMS, full scale 1
  static constexpr double kLeadSeconds = 0.2;
  static constexpr double kPauseSeconds = 0.6;
  static constexpr double kTailSeconds = 0.3;
  static constexpr double kMaxUtteranceSeconds = 28.0;

  // Takes the next samples; returns the utterances that ended in them.
  std::vector<Utterance> push(const std::vector<int16_t>& samples);
  // The utterance under way (speech heard, no pause yet), or nullptr.
  const Utterance* current() const { return inSpeech_ ? &current_ : nullptr; }
  // Ends the utterance under way at the end of input.
  std::optional<Utterance> finish();

 private:
  void frame(const int16_t* samples, size_t count, std::vector<Utterance>& ended);
  Utterance close();

  std::vector<int16_t> lead_;  // the latest audio before speech
  uint64_t position_ = 0;      // samples seen
  bool inSpeech_ = false;
  Utterance current_;
  size_t silentFrames_ = 0;
  uint64_t serial_ = 0;
  std::vector<int16_t> pending_;  // less than a frame left over
};

}  // namespace tolvo::stt
