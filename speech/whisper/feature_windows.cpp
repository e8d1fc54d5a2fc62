#include "speech/whisper/feature_windows.h"

#include <algorithm>
#include <cmath>

namespace tolvo::speech::whisper {

namespace {

class HeldWindows final : public FeatureWindows {
 public:
  HeldWindows(const MelExtractor& extractor, const std::vector<float>& samples)
      : samples_(samples), mel_(extractor.compute(samples)), hop_(extractor.config().hopLength) {
    contentFrames_ = static_cast<int>(samples.size() / static_cast<size_t>(hop_));
    totalFrames_ = mel_.frames;
  }
  std::optional<Error> moveTo(int) override { return std::nullopt; }
  std::vector<float> slice(int start, int count, int end, float pad) const override {
    return mel_.slice(start, count, end, pad);
  }
  float padValue() const override { return mel_.padValue; }
  bool quiet(int start, int count, float peak) const override {
    const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(start) * hop_;
    const auto to = from + static_cast<std::ptrdiff_t>(count) * hop_;
    return std::all_of(from, to, [peak](float v) { return std::abs(v) <= peak; });
  }

 private:
  const std::vector<float>& samples_;
  Mel mel_;
  int hop_;
};

// The second pass: the raw frames from the window's start to as far as the
// transforms have gone (at most a window, a block of transforms and a read
// beyond it), and the loudest sample of each frame's hop for the silence
// test.
class StreamedWindows final : public FeatureWindows {
 public:
  StreamedWindows(const MelExtractor& extractor, AudioSource& source, const Survey& survey)
      : source_(source),
        bins_(extractor.config().melBins),
        hop_(extractor.config().hopLength),
        window_(extractor.config().windowFrames()),
        scale_(MelScale::of(survey.loudest)),
        silent_(silentLogMel()),
        frames_(extractor, [this](int frame, std::span<const float> values) { keep(frame, values); }) {
    contentFrames_ = static_cast<int>(survey.samples / hop_);
    totalFrames_ = static_cast<int>((survey.samples + extractor.config().windowSamples) / hop_);
  }

  std::optional<Error> start() { return source_.rewind(); }

  std::optional<Error> moveTo(int start) override {
    base_ = std::max(base_, start);
    const int want = std::min(start + window_, totalFrames_);
    const int wantPeaks = std::min(start + window_, contentFrames_);
    while (frames_.doneBefore() < want || peaksEnd() < wantPeaks) {
      if (ended_) break;
      if (auto error = source_.read(kSourceReadSamples, piece_)) return error;
      if (piece_.empty()) {
        ended_ = true;
        frames_.finish();
        break;
      }
      frames_.push(piece_);
      notePeaks(piece_);
    }
    // The frames the transforms passed without a call hold zeros only.
    extendTo(frames_.doneBefore());
    drop(base_);
    return std::nullopt;
  }

  std::vector<float> slice(int start, int count, int end, float pad) const override {
    std::vector<float> out(static_cast<size_t>(bins_) * static_cast<size_t>(std::max(count, 0)),
                           pad);
    const int last = std::min(end, totalFrames_);
    for (int f = std::max(start, 0); f < start + count && f < last; ++f) {
      const float* frame = rawAt(f);
      for (int b = 0; b < bins_; ++b) {
        out[static_cast<size_t>(b) * count + (f - start)] = scale_(frame ? frame[b] : silent_);
      }
    }
    return out;
  }

  float padValue() const override { return scale_.pad(); }

  bool quiet(int start, int count, float peak) const override {
    for (int f = start; f < start + count; ++f) {
      const long long at = f - peakBase_;
      if (at < 0 || at >= static_cast<long long>(peaks_.size())) continue;
      if (peaks_[static_cast<size_t>(at)] > peak) return false;
    }
    return true;
  }

 private:
  // Frame `frame`'s raw values, or null for a frame of zeros not stored.
  const float* rawAt(int frame) const {
    const long long at = static_cast<long long>(frame) - rawBase_;
    if (at < 0 || at >= storedFrames()) return nullptr;
    return raw_.data() + static_cast<size_t>(at) * bins_;
  }
  long long storedFrames() const { return static_cast<long long>(raw_.size()) / bins_; }

  void extendTo(int frame) {
    while (rawBase_ + storedFrames() < frame) raw_.insert(raw_.end(), bins_, silent_);
  }

  void keep(int frame, std::span<const float> values) {
    if (frame < base_) return;
    if (raw_.empty()) rawBase_ = std::max<long long>(rawBase_, base_);
    extendTo(frame);
    raw_.insert(raw_.end(), values.begin(), values.end());
  }

  void drop(int before) {
    const long long frames = std::min<long long>(before - rawBase_, storedFrames());
    if (frames > 0) {
      raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(frames) * bins_);
      rawBase_ += frames;
    }
    if (raw_.empty()) rawBase_ = std::max<long long>(rawBase_, before);
    const long long peaks = std::min<long long>(before - peakBase_, peaks_.size());
    if (peaks > 0) {
      peaks_.erase(peaks_.begin(), peaks_.begin() + static_cast<std::ptrdiff_t>(peaks));
      peakBase_ += peaks;
    }
  }

  long long peaksEnd() const { return peakBase_ + static_cast<long long>(peaks_.size()); }

  // The loudest sample of each whole hop; the samples after the last whole
  // hop belong to no frame of the content.
  void notePeaks(const std::vector<float>& samples) {
    for (const float v : samples) {
      hopPeak_ = std::max(hopPeak_, std::abs(v));
      if (++inHop_ == hop_) {
        peaks_.push_back(hopPeak_);
        hopPeak_ = 0;
        inHop_ = 0;
      }
    }
  }

  AudioSource& source_;
  int bins_;
  int hop_;
  int window_;
  MelScale scale_;
  float silent_;
  int base_ = 0;               // the window's first frame: nothing before it is kept
  long long rawBase_ = 0;      // the frame of raw_'s first values
  std::vector<float> raw_;     // frames x bins
  long long peakBase_ = 0;     // the frame of peaks_' first value
  std::vector<float> peaks_;   // the loudest |sample| of each frame's hop
  float hopPeak_ = 0;
  int inHop_ = 0;
  bool ended_ = false;
  std::vector<float> piece_;
  MelFrames frames_;
};

}  // namespace

std::unique_ptr<FeatureWindows> heldWindows(const MelExtractor& extractor,
                                            const std::vector<float>& samples) {
  return std::make_unique<HeldWindows>(extractor, samples);
}

Result<Survey> surveySource(const MelExtractor& extractor, AudioSource& source, long long limit,
                            const Cancellation* cancellation) {
  Survey survey;
  float loudest = silentLogMel();
  MelFrames frames(extractor, [&loudest](int, std::span<const float> values) {
    for (const float v : values) loudest = std::max(loudest, v);
  });
  if (auto error = source.rewind()) return *error;
  std::vector<float> piece;
  for (;;) {
    if (cancellation != nullptr && cancellation->isCancelled()) return Error{"cancelled"};
    if (auto error = source.read(kSourceReadSamples, piece)) return *error;
    if (piece.empty()) break;
    survey.samples += static_cast<long long>(piece.size());
    if (survey.samples > limit) return survey;
    if (!survey.finite) continue;
    if (!std::all_of(piece.begin(), piece.end(), [](float v) { return std::isfinite(v); })) {
      survey.finite = false;
      continue;
    }
    frames.push(piece);
  }
  if (survey.finite) {
    frames.finish();
    survey.loudest = loudest;
  }
  return survey;
}

Result<std::unique_ptr<FeatureWindows>> streamedWindows(const MelExtractor& extractor,
                                                        AudioSource& source,
                                                        const Survey& survey) {
  auto windows = std::make_unique<StreamedWindows>(extractor, source, survey);
  if (auto error = windows->start()) return *error;
  return std::unique_ptr<FeatureWindows>(std::move(windows));
}

}  // namespace tolvo::speech::whisper
