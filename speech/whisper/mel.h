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

#include <functional>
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
  friend class MelFrames;
  struct Plan;
  MelConfig config_;
  std::vector<double> window_;  // periodic Hann of nFft
  std::shared_ptr<const Plan> plan_;
};

// The log-mel features before their scale: log10 of the mel power, at
// least kPowerFloor. compute() scales them by the loudest value of the
// whole recording (MelScale).
struct MelScale {
  double floor = 0;  // the loudest raw value less the dynamic range
  // The scale of a recording whose loudest raw value is `loudest`.
  static MelScale of(float loudest);
  float operator()(float raw) const;
  // The scaled value of silence (compute()'s Mel::padValue).
  float pad() const;
};

// The raw value of a frame of zeros, in every bin.
float silentLogMel();

// The raw frames of compute(), made from audio given piece by piece: each
// frame with a sample that is not zero goes to the sink in frame order
// with its melBins raw values, made in the same blocks of transforms as
// compute() makes them, so that they are equal bit for bit; the frames of
// zeros go nowhere (silentLogMel() in every bin). Holds the samples of a
// frame and the block being filled only, whatever the audio's length.
//
// Threads: one thread at a time; the extractor must outlive it.
class MelFrames {
 public:
  using Sink = std::function<void(int frame, std::span<const float> values)>;
  MelFrames(const MelExtractor& extractor, Sink sink);
  ~MelFrames();
  MelFrames(const MelFrames&) = delete;
  MelFrames& operator=(const MelFrames&) = delete;

  // The next samples of the audio (finite). Not after finish().
  void push(std::span<const float> samples);
  // The end of the audio: the frames up to samples() / hopLength plus a
  // window are made, as compute() makes them.
  void finish();
  // Every frame before this one went to the sink or holds zeros only.
  int doneBefore() const;
  // The samples given so far.
  long long samples() const { return count_; }

 private:
  void classify(int frame);
  void transform();
  double sampleAt(long long q) const;

  const MelExtractor& extractor_;
  Sink sink_;
  long long count_ = 0;
  bool ended_ = false;
  int next_ = 0;          // the next frame to classify
  int frames_ = 0;        // all frames, once ended
  long long held_ = 0;    // the index of history_'s first sample
  std::vector<float> history_;
  std::vector<int> pending_;  // the frames of the block being filled
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace tolvo::speech::whisper
