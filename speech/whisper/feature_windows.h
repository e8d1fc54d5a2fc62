#pragma once
// The features of the windows that the recognizer's long-form loop
// decodes. Audio held whole (an utterance) has its features made at once;
// audio read from an AudioSource (a file) is read twice: once for its
// length and the loudest feature, which scales every frame, then window by
// window, holding a window's features and a few seconds of samples only.
// Both give the same features bit for bit.
//
// Threads: one thread at a time; the extractor and the audio must outlive
// the windows.

#include "common/cancellation.h"
#include "speech/result.h"
#include "speech/whisper/audio_source.h"
#include "speech/whisper/mel.h"

#include <memory>
#include <optional>
#include <vector>

namespace tolvo::speech::whisper {

class FeatureWindows {
 public:
  virtual ~FeatureWindows() = default;
  // The frames of the audio: its samples / hopLength.
  int contentFrames() const { return contentFrames_; }
  // All frames: the content's and a window of the silence after it.
  int totalFrames() const { return totalFrames_; }
  // Makes frames [start, start + windowFrames) ready and lets go of those
  // before `start`. `start` never goes back.
  virtual std::optional<Error> moveTo(int start) = 0;
  // Ready frames [start, start + count) as a bins x count matrix, as
  // Mel::slice gives them: frames from `end` on hold `pad`.
  virtual std::vector<float> slice(int start, int count, int end, float pad) const = 0;
  // The same with the features of silence past the frames.
  std::vector<float> slice(int start, int count) const {
    return slice(start, count, totalFrames_, padValue());
  }
  virtual float padValue() const = 0;
  // Whether every sample of the ready frames [start, start + count) is
  // within `peak` of zero.
  virtual bool quiet(int start, int count, float peak) const = 0;

 protected:
  int contentFrames_ = 0;
  int totalFrames_ = 0;
};

// The features of `samples`, made whole.
std::unique_ptr<FeatureWindows> heldWindows(const MelExtractor& extractor,
                                            const std::vector<float>& samples);

// What the first pass over a source found.
struct Survey {
  long long samples = 0;  // read, up to the first past the limit
  bool finite = true;     // whether every sample read is a finite number
  float loudest = 0;      // the loudest raw feature (with finite samples)
};

// The samples read from one window to the next, at most.
inline constexpr size_t kSourceReadSamples = 16384;

// The first pass over `source`: reads it whole in steps of at most
// kSourceReadSamples, stopping once more than `limit` samples came. The
// source's error, or "cancelled".
Result<Survey> surveySource(const MelExtractor& extractor, AudioSource& source, long long limit,
                            const Cancellation* cancellation);

// The windows of `source`, read again from its start, as `survey` found it
// (whole, finite).
Result<std::unique_ptr<FeatureWindows>> streamedWindows(const MelExtractor& extractor,
                                                        AudioSource& source,
                                                        const Survey& survey);

}  // namespace tolvo::speech::whisper
