#pragma once
// Audio files for the speech engines: the reader of any format libsndfile
// opens, and the conversion of a file to the engines' 16 kHz mono 16-bit
// samples (mixed down, resampled with libsoxr at high quality without
// dither). tolvo-stt's file modes and the helper's file recognition both
// read their audio through here.
//
// Threads: one AudioFile or SampleReader per thread at a time.

#include "speech/result.h"
#include "speech/whisper/audio_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct soxr;

namespace tolvo::speech {

// The rate of the samples the engines take.
inline constexpr double kSampleRate = 16000.0;

// The longest recording converted (one hour at 16 kHz, 115 MB). A small
// file with a tiny sample rate in its header stands for days of audio;
// past this bound it is refused instead of exhausting the memory.
inline constexpr size_t kMaxSamples = 3600 * 16000;

// The lowest sample rate converted. Below it a recording holds no speech
// band at all (500 Hz at most), and every byte of the file would stand for
// thousands of converted samples: a 28 KB file said to be at 4 Hz is the
// better part of an hour of audio to decode.
inline constexpr double kMinSampleRate = 1000.0;

// An open audio file.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  // Length in sample frames and the file's own sample rate and channels.
  virtual int64_t length() const = 0;
  virtual double sampleRate() const = 0;
  virtual int channelCount() const = 0;
  // Reads up to `frames` frames as interleaved floats in -1..1 into `out`
  // (resized to what was read). An empty `out` means the end of the file.
  virtual std::optional<Error> read(int64_t frames, std::vector<float>& out) = 0;
  // Goes back to the first frame, so that the file can be read again.
  // Default: an error (a file that can be read once only).
  virtual std::optional<Error> rewind() { return Error{"cannot read the audio again"}; }
};

// libsndfile on a regular file (a FIFO or a device would block or stream
// for ever): "cannot open PATH as audio: ..." when it is none it knows.
Result<std::unique_ptr<AudioFile>> openSndfile(const std::string& path);

// Reads `file` as 16 kHz mono 16-bit samples in bounded steps. Recordings
// longer than kMaxSamples are refused (from the header's length before
// anything is read, and again while reading), and so are a rate below
// kMinSampleRate ("the audio's sample rate of 4 Hz is below 1000 Hz") and
// a file holding
// samples that are not numbers (NaN or infinities, which a float file can
// hold): "the audio file holds samples that are not numbers". Finite
// samples past full scale are clipped.
class SampleReader {
 public:
  explicit SampleReader(AudioFile& file);
  ~SampleReader();
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;

  // Required before next(): checks the length and makes the resampler.
  std::optional<Error> start();
  // Replaces `out` with the next samples (at most a few thousand); an empty
  // `out` means the end of the file.
  std::optional<Error> next(std::vector<int16_t>& out);

 private:
  std::optional<Error> append(const float* data, size_t count, std::vector<int16_t>& out);
  std::optional<Error> resample(const float* in, size_t count, std::vector<int16_t>& out);

  AudioFile& file_;
  int channels_ = 1;
  soxr* resampler_ = nullptr;
  bool ended_ = false;
  size_t delivered_ = 0;
  std::vector<float> frames_, mono_, converted_;
};

// Reads `file` whole with a SampleReader; a memory failure is an error.
Result<std::vector<int16_t>> readSamples(AudioFile& file);

// The samples of `file` as the neural recognizer reads them: converted by
// a SampleReader, on floatSamples()' scale, each pass from the file's
// start with a converter of its own, so that every pass gives the same
// samples. Holds a step of the conversion only.
class FileAudioSource final : public whisper::AudioSource {
 public:
  explicit FileAudioSource(AudioFile& file);
  ~FileAudioSource() override;
  std::optional<Error> rewind() override;
  std::optional<Error> read(size_t most, std::vector<float>& out) override;

 private:
  AudioFile& file_;
  std::unique_ptr<SampleReader> reader_;
  std::vector<int16_t> piece_;
  size_t used_ = 0;
};

// 16-bit samples as floats in -1..1, the neural recognizer's input.
std::vector<float> floatSamples(const std::vector<int16_t>& samples);

}  // namespace tolvo::speech
