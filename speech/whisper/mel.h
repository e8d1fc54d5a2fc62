#pragma once
// Log-mel features of Whisper-family models, computed as the reference
// feature extractor does: the audio followed by one window (30 s) of
// zeros, a centred short-time Fourier transform (reflected n_fft/2 at
// both ends, a periodic Hann window of n_fft samples, hop_length apart),
// the power spectrum without its last frame, the mel filters of
// preprocessor_config.json, log10 of at least 1e-10, floored at 8 below
// the largest value and mapped by (x + 4) / 4.
//
// Threads: a MelExtractor is immutable; any thread may use it.

#include "speech/result.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvo::speech::whisper {

struct MelConfig {
  int melBins = 80;            // feature_size
  int nFft = 400;              // n_fft
  int hopLength = 160;         // hop_length
  int sampleRate = 16000;      // sampling_rate
  int windowSamples = 480000;  // n_samples (chunk_length seconds)
  std::vector<float> filters;  // melBins x (nFft / 2 + 1), row-major

  int windowFrames() const { return windowSamples / hopLength; }
};

// Parses preprocessor_config.json's text. Fails when a size is missing or
// out of range (sampling_rate 16000; n_fft even, at most 4096; hop_length
// from 16, 1 ms, up to n_fft; a window of at most 60 s, whole hops, longer
// than n_fft) or the filters do not have melBins rows of nFft / 2 + 1
// finite values.
Result<MelConfig> parseMelConfig(const std::string& json);

// folder/preprocessor_config.json through parseMelConfig().
Result<MelConfig> loadMelConfig(const std::string& folder);

// Features of a whole recording: bins rows of frames values, row-major.
struct Mel {
  int bins = 0;
  int frames = 0;
  std::vector<float> values;

  // Frames [start, start + count) as a bins x count matrix; frames from
  // `end` on (at most `frames`) hold `pad`.
  std::vector<float> slice(int start, int count, int end, float pad) const;
  // The same with the features of silence past the recording's frames.
  std::vector<float> slice(int start, int count) const { return slice(start, count, frames, padValue); }
  float padValue = 0;
};

class MelExtractor {
 public:
  explicit MelExtractor(MelConfig config);
  const MelConfig& config() const { return config_; }

  // The features of `samples` (sampleRate, finite) followed by a window of
  // zeros: samples / hopLength + windowFrames frames, so that every window
  // of windowFrames frames starting inside the audio is whole. The first
  // samples.size() / hopLength frames hold the audio ("content frames").
  // The transforms are FFTW's, in double precision.
  Mel compute(std::span<const float> samples) const;

 private:
  struct Plan;
  MelConfig config_;
  std::vector<double> window_;  // periodic Hann of nFft
  std::shared_ptr<const Plan> plan_;
};

}  // namespace tolvo::speech::whisper
