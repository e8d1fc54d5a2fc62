// The conversion of an audio file to the engines' samples: a file whose
// samples are not numbers (NaN, infinities in a float WAV) is refused, at
// any rate and channel count and wherever in the file they lie, instead
// of reaching an engine as silence or as a resampler full of NaN.

#include "speech/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvo::speech {
namespace {

// An audio file that hands out the frames it was given, a few at a time.
class FramesFile : public AudioFile {
 public:
  FramesFile(std::vector<float> samples, double rate, int channels)
      : samples_(std::move(samples)), rate_(rate), channels_(channels) {}
  int64_t length() const override { return static_cast<int64_t>(samples_.size()) / channels_; }
  double sampleRate() const override { return rate_; }
  int channelCount() const override { return channels_; }
  std::optional<Error> read(int64_t frames, std::vector<float>& out) override {
    const size_t count = std::min(samples_.size() - at_, static_cast<size_t>(frames) * channels_);
    out.assign(samples_.begin() + static_cast<std::ptrdiff_t>(at_),
               samples_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return std::nullopt;
  }

 private:
  std::vector<float> samples_;
  double rate_;
  int channels_;
  size_t at_ = 0;
};

std::vector<float> tone(double seconds, double rate, int channels) {
  std::vector<float> out(static_cast<size_t>(seconds * rate) * channels);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i / channels) / rate));
  return out;
}

TEST(AudioFileSamples, SamplesThatAreNotNumbersAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    double rate;
    int channels;
    double at;  // seconds into the file
    float value;
  };
  const Case cases[] = {
      {"NaN at 16 kHz", 16000, 1, 0.5, nan},
      {"NaN at 44.1 kHz", 44100, 1, 0.5, nan},
      {"infinity at 16 kHz", 16000, 1, 0.0, inf},
      {"minus infinity, stereo at 48 kHz", 48000, 2, 1.2, -inf},
      // Well past the first read step of the file.
      {"NaN near the end, 8 kHz", 8000, 1, 2.9, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = tone(3.0, c.rate, c.channels);
    samples.at(static_cast<size_t>(c.at * c.rate) * c.channels + (c.channels - 1)) = c.value;
    FramesFile file(std::move(samples), c.rate, c.channels);
    const auto read = readSamples(file);
    ASSERT_FALSE(read) << "read " << read.value().size() << " samples";
    EXPECT_EQ(read.error().text, "the audio file holds samples that are not numbers");
  }
}

TEST(AudioFileSamples, LoudFloatsAreClippedNotRefused) {
  // Finite samples far past full scale are clipped, never an error, and
  // never turned into silence by an overflow while mixing or resampling.
  const float huge = std::numeric_limits<float>::max();
  for (const double rate : {16000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    auto samples = tone(1.0, rate, 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = samples[i] > 0 ? huge : -huge;
    FramesFile file(std::move(samples), rate, 2);
    const auto read = readSamples(file);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_NEAR(static_cast<double>(read.value().size()), 16000.0, 32.0);
    size_t clipped = 0;
    for (const int16_t sample : read.value()) clipped += std::abs(sample) == 32767;
    EXPECT_GT(clipped, read.value().size() / 2);
  }
}

TEST(AudioFileSamples, RatesTooLowForSpeechAreRefused) {
  // Below 1000 Hz a file holds no speech, and a few bytes would stand for
  // an hour of converted audio; from 1000 Hz up it is converted.
  const std::vector<std::pair<double, std::string>> cases = {
      {4, "the audio's sample rate of 4 Hz is below 1000 Hz"},
      {999.5, "the audio's sample rate of 999.5 Hz is below 1000 Hz"},
      {0, "the audio's sample rate of 0 Hz is below 1000 Hz"},
      {1000, ""},
      {8000, ""},
  };
  for (const auto& [rate, refusal] : cases) {
    SCOPED_TRACE(rate);
    FramesFile file(tone(2.0, std::max(rate, 1.0), 1), rate, 1);
    const auto read = readSamples(file);
    if (!refusal.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, refusal);
    } else {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_NEAR(static_cast<double>(read.value().size()), 32000.0, 64.0);
    }
  }
}

}  // namespace
}  // namespace tolvo::speech
