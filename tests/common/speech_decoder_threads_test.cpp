// The shared pocketsphinx loader on a real model: the first load cuts the
// dictionary and keeps the cut, the second reads the language model on a
// thread beside the decoder's own reading; both decoders hear the same
// words. Also run under the thread sanitizer.

#include "common/speech_decoder.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tolvo::speech {
namespace {

namespace fs = std::filesystem;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

std::string heard(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  EXPECT_GE(ps_start_stream(ps), 0);
  EXPECT_GE(ps_start_utt(ps), 0);
  EXPECT_GE(ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE), 0);
  EXPECT_GE(ps_end_utt(ps), 0);
  const char* hypothesis = ps_get_hyp(ps, nullptr);
  return hypothesis != nullptr ? hypothesis : "";
}

TEST(SpeechDecoderThreads, AKeptCutGivesTheSameDecoderAsAFreshOne) {
  for (const auto& p : {kAcousticModel, kTestData / "turtle.lm.bin", kTestData / "goforward.raw"})
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
  test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  std::ifstream raw(kTestData / "goforward.raw", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);

  const ModelFiles model{"turtle", kAcousticModel.string(), (kTestData / "turtle.lm.bin").string(),
                         (kTestData / "turtle.dic").string()};
  for (const char* round : {"fresh", "kept"}) {
    LoadedDecoder loaded = loadDecoder(model);
    ASSERT_NE(loaded.decoder, nullptr) << round << ": " << loaded.error;
    EXPECT_EQ(loaded.frameRate, 100.0);
    EXPECT_EQ(heard(loaded.decoder, samples), "go forward ten meters") << round;
    ps_free(loaded.decoder);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path() + "/tolvo"), fs::directory_iterator()), 1)
        << round;
  }
  // A language model that cannot be read fails as a value.
  const std::string broken = cache.path() + "/broken.lm.bin";
  std::ofstream(broken) << "not a language model";
  ModelFiles damaged = model;
  damaged.languageModel = broken;
  const LoadedDecoder loaded = loadDecoder(damaged);
  EXPECT_EQ(loaded.decoder, nullptr);
  EXPECT_EQ(loaded.error, "the language model cannot be read");
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tolvo::speech
