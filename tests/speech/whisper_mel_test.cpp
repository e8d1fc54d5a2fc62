// The log-mel features against the reference's on whisper-tiny's
// preprocessor_config.json, and the configuration's refusals.

#include "speech/whisper/mel.h"
#include "tests/speech/whisper_test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>

namespace tolvo::speech::whisper {
namespace {

using test::readClip;
using test::readGolden;
using test::tinyFolder;

// Both sides compute in double precision and round to float32 (measured:
// at most 1e-5 apart); the golden files keep 7 digits.
constexpr double kValueTolerance = 1e-4;
constexpr double kStatisticTolerance = 1e-4;
constexpr int kWindowFrames = 3000;

// whisper-tiny's extractor into `out`; a fatal failure of the caller when
// its configuration cannot be read (callers wrap it in
// ASSERT_NO_FATAL_FAILURE, so that no test goes on without filters).
void loadTinyExtractor(std::optional<MelExtractor>& out) {
  auto config = loadMelConfig(tinyFolder());
  ASSERT_TRUE(config.ok()) << config.error().text;
  out.emplace(std::move(*config));
}

class MelGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(MelGolden, FeaturesMatchTheReference) {
  const auto golden = readGolden(GetParam());
  ASSERT_FALSE(golden.is_null());
  const auto& ref = golden["mel"];
  const auto samples = readClip(test::clipPath(golden["clip"]));
  ASSERT_EQ(samples.size(), ref["samples"].get<size_t>());

  std::optional<MelExtractor> extractor;
  ASSERT_NO_FATAL_FAILURE(loadTinyExtractor(extractor));
  const Mel mel = extractor->compute(samples);
  ASSERT_EQ(mel.bins, 80);
  // The audio's frames and a whole window of padding after them.
  EXPECT_EQ(mel.frames, static_cast<int>(samples.size() / 160) + kWindowFrames);
  const auto window = mel.slice(0, kWindowFrames);

  const auto& first = ref["first_frames"];
  double worst = 0;
  for (int b = 0; b < 80; ++b) {
    for (size_t f = 0; f < first[b].size(); ++f) {
      worst = std::max(worst, std::abs(window[b * kWindowFrames + f] - first[b][f].get<double>()));
    }
  }
  EXPECT_LE(worst, kValueTolerance);

  double sum = 0;
  double squares = 0;
  float low = window[0];
  float high = window[0];
  for (int b = 0; b < 80; ++b) {
    double binSum = 0;
    for (int f = 0; f < kWindowFrames; ++f) {
      const float v = window[b * kWindowFrames + f];
      binSum += v;
      squares += static_cast<double>(v) * v;
      low = std::min(low, v);
      high = std::max(high, v);
    }
    sum += binSum;
    EXPECT_NEAR(binSum / kWindowFrames, ref["bin_mean"][b].get<double>(), kValueTolerance) << b;
  }
  const double n = 80.0 * kWindowFrames;
  const double mean = sum / n;
  EXPECT_NEAR(mean, ref["mean"].get<double>(), kStatisticTolerance);
  EXPECT_NEAR(std::sqrt(squares / n - mean * mean), ref["std"].get<double>(), kStatisticTolerance);
  EXPECT_NEAR(low, ref["min"].get<double>(), kStatisticTolerance);
  EXPECT_NEAR(high, ref["max"].get<double>(), kStatisticTolerance);
  // Frames past the end read as the padding's features.
  EXPECT_EQ(mel.slice(mel.frames - 1, 3)[1], mel.padValue);
  EXPECT_FLOAT_EQ(mel.padValue, static_cast<float>(ref["min"].get<double>()));
}

INSTANTIATE_TEST_SUITE_P(Clips, MelGolden,
                         ::testing::Values("whisper_tiny_librivox_0870.json",
                                           "whisper_tiny_espeak_en.json"));

TEST(Mel, ToneLightsTheFilterOfItsFrequencyAndSilenceIsFlat) {
  std::optional<MelExtractor> loaded;
  ASSERT_NO_FATAL_FAILURE(loadTinyExtractor(loaded));
  const MelExtractor& extractor = *loaded;
  const auto& filters = extractor.config().filters;
  // 1 kHz is FFT bin 25 (40 Hz apart); the filter that weighs it most.
  int expected = 0;
  for (int b = 1; b < 80; ++b) {
    if (filters[b * 201 + 25] > filters[expected * 201 + 25]) expected = b;
  }
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 16000));
  }
  const Mel mel = extractor.compute(tone);
  for (const int frame : {10, 50, 90}) {
    int loudest = 0;
    for (int b = 1; b < 80; ++b) {
      if (mel.values[b * mel.frames + frame] > mel.values[loudest * mel.frames + frame])
        loudest = b;
    }
    EXPECT_EQ(loudest, expected) << frame;
  }
  // Past the tone's end every frame sits at the floor, 8 (log10 units)
  // below the loudest value: 2 after the final (x + 4) / 4.
  const float top = *std::max_element(mel.values.begin(), mel.values.end());
  EXPECT_FLOAT_EQ(mel.values[0 * mel.frames + 200], top - 2.0f);
  EXPECT_FLOAT_EQ(mel.padValue, top - 2.0f);

  // Digital silence: log10(1e-10) everywhere, (−10 + 4) / 4.
  const Mel silent = extractor.compute(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(silent.frames, 50 + kWindowFrames);
  for (const float v : silent.values) ASSERT_FLOAT_EQ(v, -1.5f);
  // No audio at all still gives the padding's window.
  EXPECT_EQ(extractor.compute({}).frames, kWindowFrames);
}

TEST(Mel, ZeroStretchesInsideTheAudioDoNotChangeTheFramesAroundThem) {
  // Frames that see only zeros are skipped; those that touch the sound are not.
  std::optional<MelExtractor> loaded;
  ASSERT_NO_FATAL_FAILURE(loadTinyExtractor(loaded));
  const MelExtractor& extractor = *loaded;
  std::vector<float> clicks(32000, 0.0f);
  clicks[1000] = 0.9f;
  clicks[20000] = -0.7f;
  const Mel mel = extractor.compute(clicks);
  // Sample 1000 sits in frames 6 and 7 only (centred, 400 wide, 160 apart).
  for (int f = 4; f <= 8; ++f) {
    const bool touched = f * 160 - 200 <= 1000 && 1000 < f * 160 + 200;
    EXPECT_EQ(mel.values[40 * mel.frames + f] > mel.padValue, touched) << f;
  }
  for (int f = 118; f <= 132; ++f) {
    const bool touched = f * 160 - 200 <= 20000 && 20000 < f * 160 + 200;
    EXPECT_EQ(mel.values[40 * mel.frames + f] > mel.padValue, touched) << f;
  }
}

// compute()'s features of `samples`, remade from MelFrames given the
// audio `step` samples at a time.
Mel framesOf(const MelExtractor& extractor, const std::vector<float>& samples, size_t step) {
  const int bins = extractor.config().melBins;
  const int frames =
      static_cast<int>((samples.size() + extractor.config().windowSamples) / 160);
  std::vector<float> raw(static_cast<size_t>(bins) * frames, silentLogMel());
  int previous = -1;
  bool ordered = true;
  MelFrames stream(extractor, [&](int frame, std::span<const float> values) {
    ordered = ordered && frame > previous && frame < frames;
    previous = frame;
    if (frame < 0 || frame >= frames) return;
    for (int b = 0; b < bins; ++b) raw[static_cast<size_t>(b) * frames + frame] = values[b];
  });
  for (size_t at = 0; at < samples.size(); at += step) {
    const size_t n = std::min(step, samples.size() - at);
    stream.push(std::span<const float>(samples.data() + at, n));
    // Only frames whose samples were all given are done.
    EXPECT_LE(static_cast<long long>(stream.doneBefore()) * 160, static_cast<long long>(at + n));
  }
  stream.finish();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(stream.doneBefore(), frames);
  Mel mel;
  mel.bins = bins;
  mel.frames = frames;
  const MelScale scale = MelScale::of(*std::max_element(raw.begin(), raw.end()));
  for (float& v : raw) v = scale(v);
  mel.values = std::move(raw);
  mel.padValue = scale.pad();
  return mel;
}

TEST(Mel, FramesMadePieceByPieceEqualTheWholeRecordingsBitForBit) {
  std::optional<MelExtractor> loaded;
  ASSERT_NO_FATAL_FAILURE(loadTinyExtractor(loaded));
  const MelExtractor& extractor = *loaded;
  // More than two blocks of transforms, with a stretch of zeros inside
  // (frames skipped mid-block), a lone click in it, and zeros at the end.
  const auto golden = readGolden("whisper_tiny_librivox_0870.json");
  ASSERT_FALSE(golden.is_null());
  const std::vector<float> speech = readClip(test::clipPath(golden["clip"]));
  ASSERT_GT(speech.size(), 16000u);
  std::vector<float> samples(speech.begin(), speech.end());
  samples.insert(samples.end(), 3 * 16000, 0.0f);
  samples[samples.size() - 2 * 16000] = 0.25f;
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.insert(samples.end(), speech.rbegin(), speech.rend());
  samples.insert(samples.end(), 1234, 0.0f);
  ASSERT_GT(samples.size() / 160, 2u * 1024);
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  const std::vector<Case> cases = {
      {"speech", samples},
      {"shorter than a transform", std::vector<float>(speech.begin(), speech.begin() + 150)},
      {"one sample", {0.5f}},
      {"zeros", std::vector<float>(5000, 0.0f)},
  };
  for (const auto& c : cases) {
    const Mel whole = extractor.compute(c.audio);
    for (const size_t step : {size_t{1}, size_t{7}, size_t{160}, size_t{16384}, c.audio.size()}) {
      if (step == 1 && c.audio.size() > 10000) continue;  // the same as 7, slower
      const Mel pieces = framesOf(extractor, c.audio, std::max<size_t>(step, 1));
      ASSERT_EQ(pieces.frames, whole.frames) << c.name;
      EXPECT_EQ(pieces.padValue, whole.padValue) << c.name;
      size_t differing = 0;
      for (size_t i = 0; i < whole.values.size(); ++i) differing += pieces.values[i] != whole.values[i];
      EXPECT_EQ(differing, 0u) << c.name << ", " << step << " at a time";
    }
  }
}

TEST(Mel, DamagedConfigurationsAreRefused) {
  // Two filters over the 17 bins of a 32-point transform, 1 ms hops.
  const auto filters = nlohmann::json::array({std::vector<double>(17, 0.5),
                                              std::vector<double>(17, 0.25)});
  const std::string good = nlohmann::json{{"feature_size", 2},
                                          {"n_fft", 32},
                                          {"hop_length", 16},
                                          {"sampling_rate", 16000},
                                          {"n_samples", 160},
                                          {"mel_filters", filters}}
                               .dump();
  ASSERT_TRUE(parseMelConfig(good).ok()) << parseMelConfig(good).error().text;
  const auto config = parseMelConfig(good);
  EXPECT_EQ(config.value().windowFrames(), 10);

  auto without = [&](const std::string& key) {
    auto json = nlohmann::json::parse(good);
    json.erase(key);
    return json.dump();
  };
  auto with = [&](const std::string& key, nlohmann::json value) {
    auto json = nlohmann::json::parse(good);
    json[key] = std::move(value);
    return json.dump();
  };
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not JSON", "{\"feature_size\":"},
      {"not an object", "[1,2]"},
      {"no feature_size", without("feature_size")},
      {"no filters", without("mel_filters")},
      {"odd n_fft", with("n_fft", 5)},
      {"n_fft a string", with("n_fft", "400")},
      {"negative hop", with("hop_length", -160)},
      {"huge feature_size", with("feature_size", 1LL << 40)},
      {"window not whole hops", with("n_samples", 21)},
      {"window shorter than the FFT", with("n_samples", 16)},
      // A hop of one sample asks for 16,000 frames a second (10 minutes of
      // audio would take about 3 GB of features).
      {"hop of one sample", with("hop_length", 1)},
      {"hop longer than the FFT", with("hop_length", 48)},
      {"n_fft of 32768", with("n_fft", 32768)},
      {"n_fft of 2", with("n_fft", 2)},
      {"8 kHz", with("sampling_rate", 8000)},
      {"no sampling_rate", without("sampling_rate")},
      {"a window of an hour", with("n_samples", 16000 * 3600)},
      {"a filter row too short",
       with("mel_filters", nlohmann::json::array({std::vector<double>(17, 0.5),
                                                  std::vector<double>(16, 0.5)}))},
      {"too few filter rows",
       with("mel_filters", nlohmann::json::array({std::vector<double>(17, 0.5)}))},
      {"a filter value not a number",
       with("mel_filters",
            nlohmann::json::array(
                {std::vector<double>(17, 0.5),
                 nlohmann::json::parse("[1,\"x\",3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]")}))},
  };
  for (const auto& [name, text] : bad) {
    const auto parsed = parseMelConfig(text);
    EXPECT_FALSE(parsed.ok()) << name;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().text.find("preprocessor_config.json"), std::string::npos) << name;
    }
  }
  const auto missing = loadMelConfig("/nonexistent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("/nonexistent/preprocessor_config.json"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::speech::whisper
