#include "stt/live/audio_converter.h"

#include "speech/audio_file.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace tolvo::stt {

namespace {

// Room added, in frames per round, when libsoxr fills the caller's capacity
// and still holds input or output.
constexpr size_t kExtraRoomFrames = 256;

class SoxrConverter : public AudioConverter {
 public:
  SoxrConverter(soxr_t soxr, int outChannels) : soxr_(soxr), outChannels_(outChannels) {}
  ~SoxrConverter() override { soxr_delete(soxr_); }
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  Expected<std::vector<int16_t>> convert(const int16_t* input, size_t frames,
                                         size_t capacity) override {
    // A null input would tell libsoxr that the stream ended.
    if (frames == 0 || input == nullptr) return std::vector<int16_t>{};
    std::vector<int16_t> mono(std::max<size_t>(capacity, 1));
    size_t produced = 0;
    size_t consumed = 0;
    // libsoxr silently takes less input when the output room is short;
    // offer the rest again with more room so that no sample is dropped.
    for (;;) {
      if (produced == mono.size()) mono.resize(mono.size() + kExtraRoomFrames);
      size_t inDone = 0;
      size_t outDone = 0;
      soxr_error_t error = soxr_process(soxr_, input + consumed, frames - consumed, &inDone,
                                        mono.data() + produced, mono.size() - produced, &outDone);
      if (error) return EngineError{std::string("soxr: ") + error};
      consumed += inDone;
      produced += outDone;
      if (consumed >= frames && produced < mono.size()) break;
      if (inDone == 0 && outDone == 0) break;
    }
    mono.resize(produced);
    if (outChannels_ == 1) return mono;
    std::vector<int16_t> interleaved;
    interleaved.reserve(mono.size() * static_cast<size_t>(outChannels_));
    for (int16_t sample : mono) interleaved.insert(interleaved.end(), outChannels_, sample);
    return interleaved;
  }

 private:
  soxr_t soxr_;
  int outChannels_;
};

bool usableRate(double rate) { return std::isfinite(rate) && rate > 0; }

}  // namespace

std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to) {
  if (from.channelCount != 1 || to.channelCount < 1) return nullptr;
  if (!usableRate(from.sampleRate) || !usableRate(to.sampleRate)) return nullptr;
  // As for files: below it no speech, and every sample taken would be
  // thousands given.
  if (from.sampleRate < speech::kMinSampleRate) return nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(from.sampleRate, to.sampleRate, 1, &error, &io, &quality, nullptr);
  if (error || !soxr) {
    if (soxr) soxr_delete(soxr);
    return nullptr;
  }
  return std::make_unique<SoxrConverter>(soxr, to.channelCount);
}

}  // namespace tolvo::stt
