#include "speech/utterance_cuts.h"

#include <algorithm>
#include <cmath>

namespace tolvo::speech {

namespace {

// Energy is summed over 10 ms steps at 16 kHz.
constexpr size_t kStepSamples = 160;

}  // namespace

double energyOf(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t k = 0; k < count; ++k) sum += static_cast<double>(samples[k]) * samples[k];
  return sum;
}

size_t quietestPoint(const int16_t* samples, size_t count, size_t from, size_t to, size_t window) {
  to = std::min(to, count);
  from = std::min(from, to);
  const size_t steps = (to - from) / kStepSamples;
  const size_t windowSteps = std::max<size_t>(1, window / kStepSamples);
  if (steps < windowSteps) return from + (to - from) / 2;

  std::vector<double> energy(steps);
  for (size_t s = 0; s < steps; ++s) energy[s] = energyOf(samples + from + s * kStepSamples, kStepSamples);
  double running = 0;
  for (size_t s = 0; s < windowSteps; ++s) running += energy[s];
  double best = running;
  size_t bestStart = 0;
  for (size_t s = windowSteps; s < steps; ++s) {
    running += energy[s] - energy[s - windowSteps];
    if (running < best) {
      best = running;
      bestStart = s - windowSteps + 1;
    }
  }
  return from + (bestStart + windowSteps / 2) * kStepSamples;
}

UtteranceCutter::UtteranceCutter(size_t minSamples, size_t maxSamples, size_t window)
    : min_(std::max<size_t>(1, std::min(minSamples, maxSamples))),
      max_(std::max<size_t>(1, maxSamples)),
      window_(window) {}

std::vector<UtteranceCutter::Utterance> UtteranceCutter::append(const int16_t* samples,
                                                                size_t count) {
  pending_.insert(pending_.end(), samples, samples + count);
  std::vector<Utterance> done;
  size_t taken = 0;
  while (pending_.size() - taken > max_) {
    const int16_t* rest = pending_.data() + taken;
    size_t cut = quietestPoint(rest, max_, min_, max_, window_);
    cut = std::clamp(cut, min_, max_);
    done.push_back(Utterance{pendingStart_, std::vector<int16_t>(rest, rest + cut)});
    pendingStart_ += cut;
    taken += cut;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return done;
}

UtteranceCutter::Utterance UtteranceCutter::finish() {
  Utterance last{pendingStart_, std::move(pending_)};
  pendingStart_ += last.samples.size();
  pending_.clear();
  return last;
}

namespace {

// 10 ms frames for the level measurement.
constexpr size_t kFrameSamples = 160;

size_t samplesOf(double seconds) { return static_cast<size_t>(seconds * kSampleRate); }

}  // namespace

std::vector<Utterance> PauseDetector::push(const std::vector<int16_t>& samples) {
  std::vector<Utterance> ended;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t at = 0;
  for (; at + kFrameSamples <= pending_.size(); at += kFrameSamples)
    frame(pending_.data() + at, kFrameSamples, ended);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return ended;
}

std::optional<Utterance> PauseDetector::finish() {
  if (!pending_.empty()) {
    std::vector<Utterance> ended;
    frame(pending_.data(), pending_.size(), ended);
    pending_.clear();
  }
  if (!inSpeech_) return std::nullopt;
  return close();
}

void PauseDetector::frame(const int16_t* samples, size_t count, std::vector<Utterance>& ended) {
  double energy = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    energy += s * s;
  }
  const double meanSquare = energy / static_cast<double>(count);
  const bool speech = meanSquare > kOverFloor * floor_ &&
                      meanSquare > kLeastSpeechLevel * kLeastSpeechLevel;
  followNoiseFloor(energy, count);
  const uint64_t frameStart = position_;
  position_ += count;

  if (!inSpeech_) {
    if (!speech) {
      lead_.insert(lead_.end(), samples, samples + count);
      const size_t keep = samplesOf(kLeadSeconds);
      if (lead_.size() > keep)
        lead_.erase(lead_.begin(), lead_.end() - static_cast<std::ptrdiff_t>(keep));
      return;
    }
    inSpeech_ = true;
    silentFrames_ = 0;
    current_ = Utterance{++serial_, frameStart - lead_.size(), std::move(lead_)};
    lead_.clear();
  }
  current_.samples.insert(current_.samples.end(), samples, samples + count);
  silentFrames_ = speech ? 0 : silentFrames_ + 1;
  const double silent = static_cast<double>(silentFrames_ * kFrameSamples) / kSampleRate;
  const double length = static_cast<double>(current_.samples.size()) / kSampleRate;
  if (silent >= kPauseSeconds)
    ended.push_back(close());
  else if (length >= kMaxUtteranceSeconds)
    ended.push_back(cutLong());
}

void PauseDetector::followNoiseFloor(double energy, size_t count) {
  pieceEnergy_ += energy;
  pieceSamples_ += count;
  const size_t piece = samplesOf(kFloorPieceSeconds);
  if (pieceSamples_ < piece) return;
  static const double rise = std::pow(10.0, kFloorRiseDbPerSecond * kFloorPieceSeconds / 10.0);
  // Held above the floor of near silence, from which it could never rise
  // (a piece of digital zeros would make it zero).
  const double least = kLeastSpeechLevel * kLeastSpeechLevel / kOverFloor;
  floor_ =
      std::max(least, std::min(floor_ * rise, pieceEnergy_ / static_cast<double>(pieceSamples_)));
  pieceEnergy_ = 0;
  pieceSamples_ = 0;
}

Utterance PauseDetector::cutLong() {
  std::vector<int16_t>& audio = current_.samples;
  const size_t size = audio.size();
  const size_t lookBack = std::min(size, samplesOf(kCutLookBackSeconds));
  const size_t cut = std::max<size_t>(
      1, quietestPoint(audio.data(), size, size - lookBack, size, samplesOf(kQuietWindowSeconds)));
  const auto at = audio.begin() + static_cast<std::ptrdiff_t>(cut);
  Utterance rest{++serial_, current_.firstSample + cut, std::vector<int16_t>(at, audio.end())};
  audio.erase(at, audio.end());
  Utterance done = std::move(current_);
  current_ = std::move(rest);
  // The silent frames at the end are the rest's.
  silentFrames_ = std::min(silentFrames_, current_.samples.size() / kFrameSamples);
  return done;
}

double PauseDetector::pauseSeconds() const {
  if (!inSpeech_) return 0;
  return static_cast<double>(std::min(current_.samples.size(), silentFrames_ * kFrameSamples)) /
         kSampleRate;
}

std::optional<Utterance> PauseDetector::settled() const {
  if (!inSpeech_) return std::nullopt;
  // As close() cuts it.
  const size_t silent = std::min(current_.samples.size(), silentFrames_ * kFrameSamples);
  if (silent < samplesOf(kTailSeconds)) return std::nullopt;
  const size_t keep = current_.samples.size() - (silent - samplesOf(kTailSeconds));
  return Utterance{current_.serial, current_.firstSample,
                   std::vector<int16_t>(current_.samples.begin(),
                                        current_.samples.begin() + static_cast<std::ptrdiff_t>(keep))};
}

Utterance PauseDetector::close() {
  Utterance done = std::move(current_);
  // Of the pause, only its start stays with the utterance.
  const size_t silent = std::min(done.samples.size(), silentFrames_ * kFrameSamples);
  const size_t drop = silent > samplesOf(kTailSeconds) ? silent - samplesOf(kTailSeconds) : 0;
  done.samples.resize(done.samples.size() - drop);
  inSpeech_ = false;
  silentFrames_ = 0;
  current_ = Utterance{};
  return done;
}

}  // namespace tolvo::speech
