#pragma once
// Where to cut long speech into utterances that a decoder takes one at a
// time: at the quietest stretch of the audio, found by energy alone.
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

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvo::stt {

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

}  // namespace tolvo::stt
