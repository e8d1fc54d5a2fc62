// A vocabulary on a decoder of the shared pocketsphinx loader, as the
// helper biases a recognition: new words join the dictionary, and a model
// of the vocabulary's words is interpolated with the language model. With
// four or more new words, adding them to the binary language model itself
// made the library read past its tables (a crash on the recording below).
// The language model keeps scoring with the log math it was read with for
// as long as the decoder lives, on either way a load reads it (before the
// decoder, to cut the dictionary; beside it, with a kept cut). These tests
// also run under valgrind (common_vocabulary_memcheck), which reports a
// read of freed memory that hears the right words anyway.

#include "common/speech_decoder.h"
#include "tests/support/pocketsphinx_heard.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <cmath>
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

// Words the turtle model does not know, spoken as the recording's words
// are (so that the search meets them as the history of its words), with a
// few others.
const std::vector<VocabularyWord> kNewWords = {
    {"goh", "G OW"},           {"forwerd", "F AO R W ER D"}, {"tenn", "T EH N"},
    {"meeters", "M IY T ER Z"}, {"gnocchi", "N AA K IY"},     {"quinoa", "K IY N W AA"},
    {"nginx", "EH N JH IH N K S"}};

std::vector<int16_t> goForward() {
  std::ifstream raw(kTestData / "goforward.raw", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

bool knows(ps_decoder_t* ps, const std::string& word) {
  char* phones = ps_lookup_word(ps, word.c_str());
  std::free(phones);
  return phones != nullptr;
}

class SpeechDecoderVocabulary : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : {kAcousticModel, kTestData / "turtle.lm.bin", kTestData / "goforward.raw"})
      if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
    ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  const ModelFiles model_{"turtle", kAcousticModel.string(), (kTestData / "turtle.lm.bin").string(),
                          (kTestData / "turtle.dic").string()};
  test::TempDir cache_;
};

// The first load reads the language model before the decoder (to cut the
// dictionary), the second beside it (the cut kept). With a vocabulary of
// new words and known ones, either decoder hears the recording's words,
// knows the new words, and searches under the name it was given. With
// most of the probability the vocabulary's words win where they sound
// alike: the vocabulary is in use. The log math of the language model
// lives as long as the decoder and goes with it.
TEST_F(SpeechDecoderVocabulary, ADecoderHearsItsVocabularyAfterEitherLoad) {
  const std::vector<int16_t> samples = goForward();
  const size_t keptBefore = languageModelLogmathsKept();
  std::vector<VocabularyWord> mixed = kNewWords;
  mixed.push_back({"forward", ""});
  mixed.push_back({"ten", "T EH N"});
  struct Case {
    const char* load;
    std::vector<VocabularyWord> words;
    float share;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"fresh", mixed, 0.02f, "go forward ten meters"},
      {"kept cut", kNewWords, 0.3f, "go forward ten meters"},
      {"kept cut", kNewWords, 0.9f, "goh forwerd tenn meeters"},
  };
  for (const Case& c : table) {
    LoadedDecoder loaded = loadDecoder(model_);
    ASSERT_NE(loaded.decoder, nullptr) << c.load << ": " << loaded.error;
    EXPECT_EQ(languageModelLogmathsKept(), keptBefore + 1) << c.load;
    const auto error = addVocabulary(loaded.decoder, c.words, c.share, "with-vocabulary");
    EXPECT_EQ(error, std::nullopt) << c.load << ": " << error.value_or("");
    EXPECT_STREQ(ps_get_search(loaded.decoder), "with-vocabulary") << c.load;
    for (const VocabularyWord& word : kNewWords) EXPECT_TRUE(knows(loaded.decoder, word.spelling)) << word.spelling;
    EXPECT_EQ(heard(loaded.decoder, samples), c.expected) << c.load << ", share " << c.share;
    EXPECT_EQ(languageModelLogmathsKept(), keptBefore + 1) << c.load;
    ps_free(loaded.decoder);
    EXPECT_EQ(languageModelLogmathsKept(), keptBefore) << c.load;
  }
}

// A vocabulary that is not one fails as a value and leaves the decoder
// searching as before; so does a second vocabulary.
TEST_F(SpeechDecoderVocabulary, AVocabularyThatIsNotOneIsRefusedAndChangesNothing) {
  const std::vector<int16_t> samples = goForward();
  LoadedDecoder loaded = loadDecoder(model_);
  ASSERT_NE(loaded.decoder, nullptr) << loaded.error;
  const std::string search = ps_get_search(loaded.decoder);
  struct Case {
    std::vector<VocabularyWord> words;
    float share;
    std::string error;
  };
  const std::vector<Case> table = {
      {{}, 0.1f, "the vocabulary is empty"},
      {kNewWords, 0.0f, "the vocabulary's share is not between 0 and 1"},
      {kNewWords, 1.0f, "the vocabulary's share is not between 0 and 1"},
      {kNewWords, std::nanf(""), "the vocabulary's share is not between 0 and 1"},
      {{{"two words", "T UW"}}, 0.1f, "the vocabulary holds a word that is not one: \"two words\""},
      {{{"", "T UW"}}, 0.1f, "the vocabulary holds a word that is not one: \"\""},
  };
  EXPECT_EQ(addVocabulary(loaded.decoder, kNewWords, 0.1f, search),
            "the search with the vocabulary needs a name of its own");
  for (const Case& c : table) {
    EXPECT_EQ(addVocabulary(loaded.decoder, c.words, c.share, "with-vocabulary"), c.error);
    EXPECT_EQ(ps_get_search(loaded.decoder), search) << c.error;
    EXPECT_FALSE(knows(loaded.decoder, "goh")) << c.error;
  }
  EXPECT_EQ(addVocabulary(nullptr, kNewWords, 0.1f, "with-vocabulary"), "no decoder");
  EXPECT_EQ(heard(loaded.decoder, samples), "go forward ten meters");

  ASSERT_EQ(addVocabulary(loaded.decoder, {{"goh", "G OW"}}, 0.1f, "with-vocabulary"), std::nullopt);
  EXPECT_EQ(addVocabulary(loaded.decoder, kNewWords, 0.1f, "again"),
            "the decoder does not search as its load made it");
  EXPECT_STREQ(ps_get_search(loaded.decoder), "with-vocabulary");
  EXPECT_EQ(heard(loaded.decoder, samples), "go forward ten meters");
  ps_free(loaded.decoder);
}

// A load that fails after reading the language model leaves no log math
// behind.
TEST_F(SpeechDecoderVocabulary, AFailedLoadLeavesNoLogmathBehind) {
  const size_t keptBefore = languageModelLogmathsKept();
  ModelFiles noAcousticModel = model_;
  noAcousticModel.acousticModel = cache_.path() + "/missing";
  const LoadedDecoder failed = loadDecoder(noAcousticModel);
  EXPECT_EQ(failed.decoder, nullptr);
  EXPECT_EQ(failed.error, "the acoustic model or the dictionary cannot be read");
  EXPECT_EQ(languageModelLogmathsKept(), keptBefore);
}

}  // namespace
}  // namespace tolvo::speech
