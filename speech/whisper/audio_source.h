#pragma once
// Audio that the neural recognizer reads in passes rather than holds: a
// file converted as it is read, so that a long recording costs a window's
// memory, not the recording's.
//
// Threads: one thread at a time.

#include "speech/result.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace tolvo::speech::whisper {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Starts a pass at the first sample; every pass gives the same samples.
  virtual std::optional<Error> rewind() = 0;
  // Replaces `out` with the next samples of the pass (16 kHz mono, -1..1),
  // at least one and at most `most` (>= 1); an empty `out` is the end.
  virtual std::optional<Error> read(size_t most, std::vector<float>& out) = 0;
};

// A source over samples held by the caller, which must outlive it.
class HeldAudioSource final : public AudioSource {
 public:
  explicit HeldAudioSource(const std::vector<float>& samples) : samples_(samples) {}
  std::optional<Error> rewind() override {
    at_ = 0;
    return std::nullopt;
  }
  std::optional<Error> read(size_t most, std::vector<float>& out) override {
    const size_t n = std::min(most, samples_.size() - at_);
    out.assign(samples_.begin() + static_cast<std::ptrdiff_t>(at_),
               samples_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return std::nullopt;
  }

 private:
  const std::vector<float>& samples_;
  size_t at_ = 0;
};

}  // namespace tolvo::speech::whisper
