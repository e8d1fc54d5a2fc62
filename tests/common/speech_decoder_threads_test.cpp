// The shared pocketsphinx loader on a real model: the first load cuts the
// dictionary and keeps the cut, the second reads the language model on a
// thread beside the decoder's own reading; both decoders hear the same
// words. A decoder made for live streams scores a stream as the live
// search of a decoder for whole files does. The language model's set for
// the search, made beside the load, is the library's own. Also run under
// the thread sanitizer.

#include "common/speech_decoder.h"
#include "tests/support/librivox.h"
#include "tests/support/pocketsphinx_heard.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/genrand.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tolvo::speech {
namespace {

namespace fs = std::filesystem;
using test::heard;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

std::vector<int16_t> goForward() {
  std::ifstream raw(kTestData / "goforward.raw", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The samples of a 16 kHz mono 16-bit WAV file such as the LibriVox
// recordings (a plain RIFF header before the "data" chunk).
std::vector<int16_t> wavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  if (bytes.compare(0, 4, "RIFF") != 0 || data == std::string::npos || data + 8 > bytes.size())
    throw std::runtime_error(path + " is not a plain WAV file");
  std::vector<int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return samples;
}

TEST(SpeechDecoderThreads, AKeptCutGivesTheSameDecoderAsAFreshOne) {
  for (const auto& p : {kAcousticModel, kTestData / "turtle.lm.bin", kTestData / "goforward.raw"})
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
  test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const std::vector<int16_t> samples = goForward();

  const ModelFiles model{"turtle", kAcousticModel.string(), (kTestData / "turtle.lm.bin").string(),
                         (kTestData / "turtle.dic").string()};
  // The kept files whose name starts with `prefix`.
  const auto kept = [&](const std::string& prefix) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(cache.path() + "/tolvo"))
      count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  };
  EXPECT_FALSE(loadedBefore(model));
  for (const char* round : {"fresh", "kept"}) {
    const long setsBefore = searchSetsMadeEarly();
    LoadedDecoder loaded = loadDecoder(model);
    ASSERT_NE(loaded.decoder, nullptr) << round << ": " << loaded.error;
    // The search took the model set made beside the load.
    EXPECT_EQ(searchSetsMadeEarly(), setsBefore + 1) << round;
    EXPECT_EQ(loaded.frameRate, 100.0);
    EXPECT_EQ(heard(loaded.decoder, samples), "go forward ten meters") << round;
    ps_free(loaded.decoder);
    // One cut, and the stamp of the load.
    EXPECT_EQ(kept("dictionary-"), 1) << round;
    EXPECT_EQ(kept("loaded-"), 1) << round;
    EXPECT_TRUE(loadedBefore(model)) << round;
  }
  // A language model that cannot be read fails as a value.
  const std::string broken = cache.path() + "/broken.lm.bin";
  std::ofstream(broken) << "not a language model";
  ModelFiles damaged = model;
  damaged.languageModel = broken;
  const LoadedDecoder loaded = loadDecoder(damaged);
  EXPECT_EQ(loaded.decoder, nullptr);
  EXPECT_EQ(loaded.error, "the language model cannot be read");
  EXPECT_FALSE(loadedBefore(damaged));
  ::unsetenv("XDG_CACHE_HOME");
}

// The words and the score of `samples` fed as a stream in 100 ms pieces,
// twice (the second stream starts from the feature means the first
// adapted), the dither's numbers from the same seed each time, as
// tolvo-stt decodes streams.
std::vector<std::pair<std::string, int32>> twoStreams(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  std::vector<std::pair<std::string, int32>> results;
  for (int stream = 0; stream < 2; ++stream) {
    genrand_seed(1);
    EXPECT_GE(ps_start_stream(ps), 0);
    EXPECT_GE(ps_start_utt(ps), 0);
    constexpr size_t kPiece = 1600;
    for (size_t at = 0; at < samples.size(); at += kPiece)
      EXPECT_GE(ps_process_raw(ps, samples.data() + at, std::min(kPiece, samples.size() - at), FALSE, FALSE), 0);
    EXPECT_GE(ps_end_utt(ps), 0);
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(ps, &score);
    results.emplace_back(hypothesis != nullptr ? hypothesis : "", score);
  }
  return results;
}

// The fixture of the tests below: a LibriVox recording with a pause before
// its 7 s of speech, whose scores a decoder keeping its features in a small
// ring gets wrong, and the turtle model (its words are not the recording's,
// but its scores show any difference).
std::vector<int16_t> recordingSamples() {
  const std::string recording = test::libriVoxWav("0870");
  for (const fs::path& p : {kAcousticModel, kTestData / "turtle.lm.bin", fs::path(recording)})
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
  return wavSamples(recording);
}

ModelFiles turtleModel() {
  return ModelFiles{"turtle", kAcousticModel.string(), (kTestData / "turtle.lm.bin").string(),
                    (kTestData / "turtle.dic").string()};
}

TEST(SpeechDecoderThreads, ALiveStreamDecoderScoresAsTheLiveSearchOfAFileDecoder) {
  test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const std::vector<int16_t> samples = recordingSamples();
  const ModelFiles model = turtleModel();

  // A decoder for whole files serves a stream on a second search without
  // the second pass, made from its language model.
  LoadedDecoder files = loadDecoder(model, DecoderUse::wholeFiles);
  ASSERT_NE(files.decoder, nullptr) << files.error;
  cmd_ln_t* config = ps_get_config(files.decoder);
  ASSERT_TRUE(cmd_ln_boolean_r(config, "-fwdflat"));
  cmd_ln_set_int_r(config, "-fwdflat", FALSE);
  ASSERT_GE(ps_set_lm(files.decoder, "live", ps_get_lm(files.decoder, ps_get_search(files.decoder))), 0);
  ASSERT_GE(ps_set_search(files.decoder, "live"), 0);
  const auto expected = twoStreams(files.decoder, samples);
  ps_free(files.decoder);

  LoadedDecoder streams = loadDecoder(model, DecoderUse::liveStreams);
  ASSERT_NE(streams.decoder, nullptr) << streams.error;
  EXPECT_FALSE(cmd_ln_boolean_r(ps_get_config(streams.decoder), "-fwdflat"));
  EXPECT_EQ(twoStreams(streams.decoder, samples), expected);
  ps_free(streams.decoder);
  EXPECT_FALSE(expected.front().first.empty());
  ::unsetenv("XDG_CACHE_HOME");
}

// The model set that a load makes beside the decoder's reading is the one
// the library's search would have made itself: a decoder that the library
// makes alone from the same files ("-lm") hears the same words with the
// same scores.
TEST(SpeechDecoderThreads, TheSearchSetMadeBesideTheLoadScoresAsTheLibrarysOwn) {
  test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const std::vector<int16_t> samples = recordingSamples();
  const ModelFiles model = turtleModel();

  const long setsBefore = searchSetsMadeEarly();
  LoadedDecoder ours = loadDecoder(model);
  ASSERT_NE(ours.decoder, nullptr) << ours.error;
  ASSERT_EQ(searchSetsMadeEarly(), setsBefore + 1);
  const auto expected = twoStreams(ours.decoder, samples);
  ps_free(ours.decoder);

  // The library's own decoder, on the cut dictionary the load kept.
  std::string cut;
  for (const auto& entry : fs::directory_iterator(cache.path() + "/tolvo"))
    if (entry.path().filename().string().rfind("dictionary-", 0) == 0) cut = entry.path().string();
  ASSERT_FALSE(cut.empty());
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(),
                                 "-lm", model.languageModel.c_str(), "-dict", cut.c_str(),
                                 "-maxhmmpf", "3000", "-dither", "yes", "-bestpath", "yes",
                                 "-fwdflat", "yes", "-logfn", "/dev/null", nullptr);
  ASSERT_NE(config, nullptr);
  ps_decoder_t* library = ps_init(config);
  cmd_ln_free_r(config);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(searchSetsMadeEarly(), setsBefore + 1);
  EXPECT_EQ(twoStreams(library, samples), expected);
  ps_free(library);
  EXPECT_FALSE(expected.front().first.empty());
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tolvo::speech
