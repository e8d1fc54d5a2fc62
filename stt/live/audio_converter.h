#pragma once
// The sample-rate converter of the live stream: 16-bit mono samples at the
// input rate in, 16-bit samples in the analyzer's format out. One converter
// lives for one stream and is fed chunk by chunk; it keeps its filter state
// between chunks, so the concatenated outputs match a one-shot conversion
// (minus the filter's tail, which is never flushed: the stream is never told
// that its input ended).
//
// The Linux backend is libsoxr (linux_soxr_converter.cpp); tests inject fakes
// through a ConverterFactory. A converter is used by one thread at a time.

#include "stt/frame/speech_engine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolvo::stt {

class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Converts `frames` input frames. `capacity` is the room the caller made
  // for the output (in frames); a converter that needs more keeps going
  // rather than drop input. Returns the converted frames (possibly none,
  // while the filter fills) or the converter's error.
  virtual Expected<std::vector<int16_t>> convert(const int16_t* input, size_t frames,
                                                 size_t capacity) = 0;
};

// Makes the converter between two formats; nullptr when it cannot be made.
using ConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(const AudioFormat& from, const AudioFormat& to)>;

// libsoxr, high quality, no dither (reproducible output). Mono input only;
// the output may have any channel count (the mono signal is copied into
// every channel). nullptr for rates or channel counts it cannot take.
std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace tolvo::stt
