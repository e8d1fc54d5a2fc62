#include "stt/frame/utterance_cuts.h"

#include <algorithm>

namespace tolvo::stt {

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

}  // namespace tolvo::stt
