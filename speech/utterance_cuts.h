#pragma once
// Where to cut speech into utterances: long recordings at their
// quietest stretch (UtteranceCutter), live streams at their pauses
// (PauseDetector).
//
// A decoder's cost and memory grow with the length of an utterance (its
// search keeps every frame's history until the utterance ends), so audio
// longer than a bound is cut at pauses and decoded piece by piece. The
// quietest stretch (the lowest mean energy over a short window) is the
// pause between words or sentences in speech, and a point of no speech at
// all in silence or noise; no threshold is needed, so the rule holds at any
// recording level.
//
// Pure logic on 16-bit samples; any thread, no shared state.

#include "speech/audio_file.h"  // kSampleRate

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvo::speech {

// The energy of `count` samples: the sum of their squares.
double energyOf(const int16_t* samples, size_t count);

// The sample index in [from, to) at the middle of the quietest stretch of
// `window` samples that starts at or after `from` and ends by `to`, on a grid
// of 10 ms at 16 kHz (160 samples). Requires from <= to <= count. When the
// range holds no whole window the middle of the range is returned. Ties go
// to the earliest stretch. The point lies on that grid (from plus a multiple
// of 160 samples).
size_t quietestPoint(const int16_t* samples, size_t count, size_t from, size_t to, size_t window);

// Cuts a stream of samples into utterances of at most `maxSamples`: audio
// is held until more than `maxSamples` are pending, then the pending audio
// is cut at its quietest point at or after `minSamples` from its start (and
// by `maxSamples`); the rest stays pending. finish() hands over what is left.
// Audio shorter than the maximum is never cut, so a short recording is one
// utterance as a whole. With minSamples a multiple of 160, every utterance
// starts on the 10 ms grid of the stream. Memory: at most maxSamples plus
// the last append.
class UtteranceCutter {
 public:
  struct Utterance {
    size_t start = 0;  // index of its first sample in the whole stream
    std::vector<int16_t> samples;
  };

  // Requires 0 < minSamples <= maxSamples.
  UtteranceCutter(size_t minSamples, size_t maxSamples, size_t window);

  // Adds audio; returns the utterances it completes, in order.
  std::vector<Utterance> append(const int16_t* samples, size_t count);
  // The pending audio as the last utterance (empty samples when none).
  Utterance finish();

 private:
  size_t min_;
  size_t max_;
  size_t window_;
  size_t pendingStart_ = 0;
  std::vector<int16_t> pending_;
};

// An utterance of a live stream: its audio and where it starts in the
// stream (seconds).
struct Utterance {
  uint64_t serial = 0;       // 1 for the stream's first utterance, then 2, ...
  uint64_t firstSample = 0;  // its position in the stream, in samples
  std::vector<int16_t> samples;
  // Seconds from the start of the stream (from sample counts, so that they
  // do not drift however long the stream).
  double start() const { return static_cast<double>(firstSample) / kSampleRate; }
  double end() const { return static_cast<double>(firstSample + samples.size()) / kSampleRate; }
  double duration() const { return static_cast<double>(samples.size()) / kSampleRate; }
};

// Splits a 16 kHz stream into utterances at pauses. Speech is a 10 ms
// frame whose mean square is kOverFloor times the stream's noise floor
// (9 dB over it) and above kLeastSpeechLevel (RMS, near digital silence).
// The noise floor is the mean square of the quietest kFloorPieceSeconds
// of the stream so far, allowed to rise by kFloorRiseDbPerSecond so that
// it follows noise that grows; before the stream has shown a quieter
// piece it is the level at which an RMS of kInitialSpeechLevel is speech.
// So speech is told from its pauses at any recording level, 40 dB quieter
// as at full scale, and steady noise that is not much louder than the
// quietest so far does not hold an utterance open. An utterance begins with
// kLeadSeconds of audio before its first speech frame and ends after
// kPauseSeconds without speech (keeping kTailSeconds of the pause). Speech
// that goes on for kMaxUtteranceSeconds (a little less than the 30 s a
// whisper model takes in one window) is cut at the quietest
// kQuietWindowSeconds of its last kCutLookBackSeconds, the gap between two
// words or sentences, and the rest begins the next utterance: a cut in the
// middle of a word would lose it, as the model drops the words it hears
// cut off at the end of its audio. One thread at a time.
class PauseDetector {
 public:
  static constexpr double kInitialSpeechLevel = 0.01;  // RMS, full scale 1
  static constexpr double kLeastSpeechLevel = 0.0001;  // RMS, -80 dBFS (3 steps of 16 bits)
  static constexpr double kOverFloor = 8.0;
  static constexpr double kFloorPieceSeconds = 0.1;
  static constexpr double kFloorRiseDbPerSecond = 0.5;
  static constexpr double kLeadSeconds = 0.2;
  static constexpr double kPauseSeconds = 0.6;
  static constexpr double kTailSeconds = 0.3;
  static constexpr double kMaxUtteranceSeconds = 28.0;
  static constexpr double kCutLookBackSeconds = 5.0;
  static constexpr double kQuietWindowSeconds = 0.3;

  // Takes the next samples; returns the utterances that ended in them.
  std::vector<Utterance> push(const std::vector<int16_t>& samples);
  // The utterance under way (speech heard, no pause yet), or nullptr.
  const Utterance* current() const { return inSpeech_ ? &current_ : nullptr; }
  // Seconds of pause at the end of the utterance under way (0 when none).
  double pauseSeconds() const;
  // The utterance under way as it will end if no more speech comes (at its
  // pause or at the end of input), once its pause has lasted kTailSeconds:
  // its audio up to there. nullopt while no speech is under way or its
  // pause is shorter.
  std::optional<Utterance> settled() const;
  // Ends the utterance under way at the end of input.
  std::optional<Utterance> finish();

 private:
  void frame(const int16_t* samples, size_t count, std::vector<Utterance>& ended);
  // Takes a frame's energy into the noise floor's measurement.
  void followNoiseFloor(double energy, size_t count);
  Utterance close();
  // Ends the utterance under way at its quietest point near its end; the
  // rest goes on as the next one.
  Utterance cutLong();

  std::vector<int16_t> lead_;  // the latest audio before speech
  uint64_t position_ = 0;      // samples seen
  bool inSpeech_ = false;
  Utterance current_;
  size_t silentFrames_ = 0;
  uint64_t serial_ = 0;
  std::vector<int16_t> pending_;  // less than a frame left over
  // The noise floor (mean square, full scale 1) and the piece being
  // measured for it.
  double floor_ = kInitialSpeechLevel * kInitialSpeechLevel / kOverFloor;
  double pieceEnergy_ = 0;
  size_t pieceSamples_ = 0;
};

}  // namespace tolvo::speech
