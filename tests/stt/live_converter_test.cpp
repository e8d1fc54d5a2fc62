// The live stream's libsoxr converter: fed chunk by chunk it gives what one
// conversion of the whole signal gives, it never drops input when the
// caller's room is short, and it refuses formats it cannot take.

#include "stt/live/audio_converter.h"
#include "stt/live/live_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <soxr.h>

namespace tolvo::stt {
namespace {

std::vector<int16_t> tone(double rate, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    samples[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) +
                                      3000 * std::sin(2 * M_PI * 1234 * t));
  }
  return samples;
}

// libsoxr's own one-shot conversion of the whole signal, flushed.
std::vector<int16_t> oneShot(const std::vector<int16_t>& in, double from, double to) {
  std::vector<int16_t> out(static_cast<size_t>(in.size() * to / from) + 64);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t done = 0;
  soxr_error_t error = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(),
                                    out.size(), &done, &io, &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  out.resize(done);
  return out;
}

std::vector<int16_t> chunked(AudioConverter& converter, const std::vector<int16_t>& in,
                             double from, double to) {
  const size_t chunk = chunkBytes(from) / 2;
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += chunk) {
    const size_t frames = std::min(chunk, in.size() - at);
    auto converted = converter.convert(in.data() + at, frames, *outputCapacity(to, frames, from));
    EXPECT_TRUE(converted.ok());
    out.insert(out.end(), converted.value().begin(), converted.value().end());
  }
  return out;
}

TEST(SoxrConverter, ChunksMatchOneConversionUpToTheUnflushedTail) {
  for (const auto& [from, to] : std::vector<std::pair<double, double>>{
           {8000, 16000}, {44100, 16000}, {48000, 16000}, {16000, 16000}, {22050, 16000}}) {
    const auto in = tone(from, 1.0);
    auto converter = makeSoxrConverter({from, 1}, {to, 1});
    ASSERT_TRUE(converter) << from;
    const auto streamed = chunked(*converter, in, from, to);
    const auto whole = oneShot(in, from, to);
    // What the filter still holds is never flushed: under 100 ms.
    ASSERT_LE(streamed.size(), whole.size()) << from;
    EXPECT_GE(streamed.size() + static_cast<size_t>(to / 10), whole.size()) << from;
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), whole.begin())) << from;
  }
}

TEST(SoxrConverter, ShortRoomDropsNothing) {
  const auto in = tone(8000, 0.5);
  auto roomy = makeSoxrConverter({8000, 1}, {16000, 1});
  auto tight = makeSoxrConverter({8000, 1}, {16000, 1});
  std::vector<int16_t> a, b;
  for (size_t at = 0; at < in.size(); at += 800) {
    auto x = roomy->convert(in.data() + at, 800, 1632);
    auto y = tight->convert(in.data() + at, 800, 7);
    ASSERT_TRUE(x.ok() && y.ok());
    a.insert(a.end(), x.value().begin(), x.value().end());
    b.insert(b.end(), y.value().begin(), y.value().end());
  }
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 6000u);
}

TEST(SoxrConverter, StereoOutputCopiesTheSignal) {
  const auto in = tone(16000, 0.2);
  auto converter = makeSoxrConverter({16000, 1}, {16000, 2});
  ASSERT_TRUE(converter);
  auto out = converter->convert(in.data(), in.size(), in.size() + 32);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value().size(), 2 * in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out.value()[2 * i], in[i]);
    ASSERT_EQ(out.value()[2 * i + 1], in[i]);
  }
}

TEST(SoxrConverter, RefusesWhatItCannotTake) {
  const std::vector<std::pair<AudioFormat, AudioFormat>> table = {
      {{16000, 2}, {16000, 1}}, {{16000, 1}, {16000, 0}}, {{0, 1}, {16000, 1}},
      {{16000, 1}, {-1, 1}},    {{NAN, 1}, {16000, 1}},   {{16000, 1}, {INFINITY, 1}},
  };
  for (const auto& [from, to] : table)
    EXPECT_FALSE(makeSoxrConverter(from, to)) << from.sampleRate << "/" << from.channelCount
                                              << " -> " << to.sampleRate << "/" << to.channelCount;
}

}  // namespace
}  // namespace tolvo::stt
