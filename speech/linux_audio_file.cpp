// The audio file reader (libsndfile) and the conversion of a file to the
// engines' 16 kHz mono 16-bit samples (libsoxr).

#include "speech/audio_file.h"

#include "common/regular_file.h"

#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace tolvo::speech {

namespace {

// Frames read from the file per step.
constexpr int64_t kReadFrames = 16384;
// The length in a file's header is only a hint for the first allocation:
// never reserve more than ten minutes of samples up front.
constexpr double kMaxReservedSamples = 16000.0 * 600;
// Converted samples taken from the resampler per call: a file at a very low
// sample rate must not make one step ask for gigabytes.
constexpr size_t kConvertedChunk = 16384;
constexpr const char* kTooLongText = "the audio is longer than one hour";
constexpr const char* kNoMemoryText = "not enough memory for the audio of this file";
constexpr const char* kNotNumbersText = "the audio file holds samples that are not numbers";
// Mixed samples are held to this many times full scale before resampling:
// far above any real recording's overs, and far enough below the float
// range that the resampler's filter cannot overflow into infinities.
constexpr double kMaxMixedLevel = 16.0;

class SndfileAudioFile : public AudioFile {
 public:
  // Owns `file` and the descriptor it reads.
  SndfileAudioFile(SNDFILE* file, const SF_INFO& info, int fd) : file_(file), info_(info), fd_(fd) {}
  ~SndfileAudioFile() override {
    sf_close(file_);
    ::close(fd_);
  }
  int64_t length() const override { return info_.frames; }
  double sampleRate() const override { return info_.samplerate; }
  int channelCount() const override { return info_.channels; }

  std::optional<Error> read(int64_t frames, std::vector<float>& out) override {
    out.resize(static_cast<size_t>(frames) * static_cast<size_t>(info_.channels));
    const sf_count_t got = sf_readf_float(file_, out.data(), frames);
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
      out.clear();
      return Error{std::string("cannot read the audio: ") + sf_strerror(file_)};
    }
    out.resize(static_cast<size_t>(got) * static_cast<size_t>(info_.channels));
    return std::nullopt;
  }

  std::optional<Error> rewind() override {
    if (sf_seek(file_, 0, SEEK_SET) < 0)
      return Error{std::string("cannot read the audio again: ") + sf_strerror(file_)};
    return std::nullopt;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
  int fd_;
};

// Rounds to 16-bit without dither, clipping at full scale.
int16_t toSample(float value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int16_t>(std::nearbyint(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

Result<std::vector<int16_t>> convertWhole(AudioFile& file) {
  SampleReader reader(file);
  if (auto error = reader.start()) return *error;
  std::vector<int16_t> samples;
  if (file.length() > 0 && file.sampleRate() > 0)
    samples.reserve(static_cast<size_t>(std::min(
        static_cast<double>(file.length()) * kSampleRate / file.sampleRate(), kMaxReservedSamples)));
  std::vector<int16_t> piece;
  do {
    if (auto error = reader.next(piece)) return *error;
    samples.insert(samples.end(), piece.begin(), piece.end());
  } while (!piece.empty());
  return samples;
}

}  // namespace

Result<std::unique_ptr<AudioFile>> openSndfile(const std::string& path) {
  OpenedFile opened = openRegularFile(path);
  if (opened.fd < 0) return Error{"cannot open " + path + " as audio: " + opened.error};
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(opened.fd, SFM_READ, &info, SF_FALSE);
  if (file == nullptr) {
    ::close(opened.fd);
    return Error{"cannot open " + path + " as audio: " + sf_strerror(nullptr)};
  }
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
    sf_close(file);
    ::close(opened.fd);
    return Error{"cannot open " + path + " as audio: no usable audio format"};
  }
  return std::unique_ptr<AudioFile>(new SndfileAudioFile(file, info, opened.fd));
}

SampleReader::SampleReader(AudioFile& file) : file_(file) {}

SampleReader::~SampleReader() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

std::optional<Error> SampleReader::start() {
  channels_ = std::max(1, file_.channelCount());
  const double rate = file_.sampleRate();
  // The header tells the length: a recording past the bound is refused
  // before any of it is decoded.
  if (rate > 0 &&
      static_cast<double>(file_.length()) * kSampleRate / rate > static_cast<double>(kMaxSamples))
    return Error{kTooLongText};
  if (!(rate >= kMinSampleRate)) {
    char text[96];
    std::snprintf(text, sizeof text, "the audio's sample rate of %.15g Hz is below %.15g Hz", rate,
                  kMinSampleRate);
    return Error{text};
  }
  if (rate == kSampleRate) return std::nullopt;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  resampler_ = soxr_create(rate, kSampleRate, 1, &error, &io, &quality, nullptr);
  if (resampler_ == nullptr)
    return Error{std::string("cannot convert the audio: ") + (error ? error : "soxr")};
  return std::nullopt;
}

std::optional<Error> SampleReader::append(const float* data, size_t count,
                                          std::vector<int16_t>& out) {
  if (count > kMaxSamples - delivered_) return Error{kTooLongText};
  delivered_ += count;
  for (size_t i = 0; i < count; ++i) out.push_back(toSample(data[i]));
  return std::nullopt;
}

// libsoxr takes only the input that fits the output room; the rest is
// offered again on the next round. A null `in` flushes the filter.
std::optional<Error> SampleReader::resample(const float* in, size_t count,
                                            std::vector<int16_t>& out) {
  converted_.resize(kConvertedChunk);
  size_t consumed = 0;
  do {
    size_t used = 0, produced = 0;
    soxr_error_t error = soxr_process(resampler_, in ? in + consumed : nullptr,
                                      in ? count - consumed : 0, &used, converted_.data(),
                                      converted_.size(), &produced);
    if (error) return Error{std::string("cannot convert the audio: ") + error};
    if (auto tooLong = append(converted_.data(), produced, out)) return tooLong;
    consumed += used;
    if (in == nullptr && produced == 0) break;
    if (in != nullptr && used == 0 && produced == 0) break;
  } while (in == nullptr || consumed < count);
  return std::nullopt;
}

std::optional<Error> SampleReader::next(std::vector<int16_t>& out) {
  out.clear();
  while (out.empty() && !ended_) {
    if (auto error = file_.read(kReadFrames, frames_)) return error;
    if (frames_.empty()) {
      ended_ = true;
      if (resampler_ != nullptr) return resample(nullptr, 0, out);
      return std::nullopt;
    }
    // A float file can hold NaN or infinities: they are no sound, and one
    // of them would spread through the resampler's filter into silence.
    if (!std::all_of(frames_.begin(), frames_.end(), [](float v) { return std::isfinite(v); }))
      return Error{kNotNumbersText};
    const size_t count = frames_.size() / static_cast<size_t>(channels_);
    mono_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      // In double: the channels of a loud float file may add up past the
      // float range.
      double sum = 0;
      for (int c = 0; c < channels_; ++c) sum += frames_[i * channels_ + c];
      mono_[i] = static_cast<float>(
          std::clamp(sum / static_cast<double>(channels_), -kMaxMixedLevel, kMaxMixedLevel));
    }
    if (resampler_ == nullptr) {
      if (auto error = append(mono_.data(), count, out)) return error;
    } else if (auto error = resample(mono_.data(), count, out)) {
      return error;
    }
  }
  return std::nullopt;
}

Result<std::vector<int16_t>> readSamples(AudioFile& file) {
  try {
    return convertWhole(file);
  } catch (const std::bad_alloc&) {
    return Error{kNoMemoryText};
  } catch (const std::length_error&) {
    return Error{kNoMemoryText};
  }
}

FileAudioSource::FileAudioSource(AudioFile& file) : file_(file) {}

FileAudioSource::~FileAudioSource() = default;

std::optional<Error> FileAudioSource::rewind() {
  reader_.reset();
  piece_.clear();
  used_ = 0;
  if (auto error = file_.rewind()) return error;
  auto reader = std::make_unique<SampleReader>(file_);
  if (auto error = reader->start()) return error;
  reader_ = std::move(reader);
  return std::nullopt;
}

std::optional<Error> FileAudioSource::read(size_t most, std::vector<float>& out) {
  out.clear();
  if (!reader_) return Error{"cannot read the audio: not rewound"};
  while (out.size() < most) {
    if (used_ == piece_.size()) {
      if (auto error = reader_->next(piece_)) return error;
      used_ = 0;
      if (piece_.empty()) break;
    }
    const size_t n = std::min(most - out.size(), piece_.size() - used_);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<float>(piece_[used_ + i]) / 32768.0f);
    used_ += n;
  }
  return std::nullopt;
}

std::vector<float> floatSamples(const std::vector<int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

}  // namespace tolvo::speech
