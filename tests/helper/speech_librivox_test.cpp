// tolvo-helper speech on Debian's full en-us pocketsphinx model with
// LibriVox recordings from pocketsphinx-testdata: most words must come out
// right (a word error rate bound against the recordings' transcription),
// also after the audio went through another rate, channel count and
// sample format.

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
const fs::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";
// The decoder reaches about 20 % on these recordings; well above that
// means words are lost in reading, converting or decoding.
constexpr double kMaxWordErrorRate = 0.35;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    if (w != "<s>" && w != "</s>") out.push_back(w);
  return out;
}

// Edit distance over words divided by the reference's length.
double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return static_cast<double>(row.back()) / static_cast<double>(reference.size());
}

// The transcription line of recording `id`.
std::vector<std::string> transcription(const std::string& id) {
  std::ifstream in(kLibrivox / "transcription");
  for (std::string line; std::getline(in, line);)
    if (line.find("(" + id + ")") != std::string::npos)
      return words(line.substr(0, line.rfind('(')));
  throw std::runtime_error("no transcription for " + id);
}

std::string recognise(const std::string& file) {
  const auto r = run({binary("tolvo-helper"), "speech", "--file", file},
                     "", {{"TOLVO_STT_MODELS", kModels.string()}});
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
