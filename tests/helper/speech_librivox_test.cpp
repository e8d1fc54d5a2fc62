// tolvo-helper speech on Debian's full en-us pocketsphinx model with
// LibriVox recordings from pocketsphinx-testdata: most words must come out
// right (a word error rate bound against the recordings' transcription),
// also after the audio went through another rate, channel count and
// sample format.

#include "tests/support/librivox.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using tolvo::test::binary;
using tolvo::test::run;

const fs::path kModels = "/usr/share/pocketsphinx/model";
const fs::path kLibrivox = tolvo::test::kLibriVoxDir;
// The decoder reaches about 20 % on these recordings; well above that
// means words are lost in reading, converting or decoding.
constexpr double kMaxWordErrorRate = 0.35;

using tolvo::test::words;
using tolvo::test::wordErrorRate;

std::vector<std::string> transcription(const std::string& id) {
  return tolvo::test::libriVoxTranscription(id);
}

std::string recognise(const std::string& file) {
  const auto r = run({binary("tolvo-helper"), "speech", "--file", file},
                     "", {{"TOLVO_STT_ENGINE", "pocketsphinx"}, {"TOLVO_STT_MODELS", kModels.string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto answer = nlohmann::json::parse(r.out);
  EXPECT_EQ(answer.size(), 1u) << r.out;
  return answer.at("text").get<std::string>();
}

TEST(SpeechLibrivox, RecognisesMostWords) {
  const std::string id = "sense_and_sensibility_01_austen_64kb-0920";
  const fs::path file = kLibrivox / (id + ".wav");
  if (!fs::exists(file) || !fs::exists(kModels / "en-us"))
    throw std::runtime_error("pocketsphinx-testdata or pocketsphinx-en-us is missing");
  const std::string text = recognise(file.string());
  EXPECT_LE(wordErrorRate(transcription(id), words(text)), kMaxWordErrorRate) << text;
}

TEST(SpeechLibrivox, RecognisesAfterRateChannelAndFormatConversion) {
  const std::string id = "sense_and_sensibility_01_austen_64kb-0930";
  tolvo::test::TempDir dir;
  const std::string converted = dir.path() + "/stereo-44k-float.wav";
  const auto sox = run({"/usr/bin/sox", (kLibrivox / (id + ".wav")).string(), "-r", "44100",
                        "-c", "2", "-e", "floating-point", "-b", "32", converted});
  ASSERT_EQ(sox.status, 0) << sox.err;
  const std::string text = recognise(converted);
  EXPECT_LE(wordErrorRate(transcription(id), words(text)), kMaxWordErrorRate) << text;
}

}  // namespace
