// The text normaliser that every word error count goes through: its rules
// on a table of texts, its number words, its spelling table, and its use
// with the LibriVox transcriptions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/librivox.h"
#include "tests/support/text_normalizer.h"

namespace tolvo::test {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizedText : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizedText, MatchesTheRules) {
  EXPECT_EQ(englishNormalizer().text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(CaseAndPunctuation, NormalizedText,
                         ::testing::Values(Case{"Hello, World!", "hello world"},
                                           Case{"  tabs\tand\nnewlines  ", "tabs and newlines"},
                                           Case{"", ""}, Case{"?!... --", ""},
                                           Case{"Don't", "dont"}, Case{"dont", "dont"},
                                           Case{"it\u2019s O\u2019Brien\u2019s", "its obriens"},
                                           Case{"\u2018quoted\u2019", "quoted"},
                                           Case{"cold-hearted", "cold hearted"},
                                           Case{"yes\u2014no\u2013maybe", "yes no maybe"},
                                           Case{"U.S.A.", "u s a"}, Case{"a+b=c & d", "a b c d"},
                                           Case{"a\xff"
                                                "b",
                                                "a b"}));

INSTANTIATE_TEST_SUITE_P(
    Unicode, NormalizedText,
    ::testing::Values(Case{"\u00c9COLE", "\u00e9cole"},
                      // A decomposed accent is composed first.
                      Case{"e\u0301cole", "\u00e9cole"}, Case{"Stra\u00dfe", "stra\u00dfe"},
                      Case{"\u041f\u0440\u0438\u0432\u0435\u0442, \u041c\u0438\u0440!",
                           "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"},
                      Case{"Gr\u00fc\u00dfe aus K\u00f6ln", "gr\u00fc\u00dfe aus k\u00f6ln"}));

INSTANTIATE_TEST_SUITE_P(Brackets, NormalizedText,
                         ::testing::Values(Case{"[BLANK_AUDIO]", ""},
                                           Case{"<s> he was </s>", "he was"},
                                           Case{"(laughs) yes", "yes"},
                                           Case{"one [noise] two <unk> three", "one two three"},
                                           Case{"a [b", "a b"}, Case{"close) only", "close only"}));

INSTANTIATE_TEST_SUITE_P(
    WordsAndSpellings, NormalizedText,
    ::testing::Values(Case{"And Mr. John Dashwood", "and mister john dashwood"},
                      Case{"Mrs. Smith and Dr. Who", "missus smith and doctor who"},
                      Case{"MR", "mister"},
                      Case{"The colour of the Organised centre",
                           "the color of the organized center"},
                      // Spellings apply to whole words only.
                      Case{"colours recolour", "colors recolour"}));

INSTANTIATE_TEST_SUITE_P(
    Numbers, NormalizedText,
    ::testing::Values(
        Case{"go forward 10 meters", "go forward ten meters"},
        Case{"21 and 100", "twenty one and one hundred"},
        Case{"1,500 people", "one thousand five hundred people"}, Case{"2,000,000", "two million"},
        Case{"1,2", "one two"}, Case{"12,34", "twelve thirty four"}, Case{"at 9.", "at nine"},
        Case{"7.05", "seven point zero five"},
        Case{"3rd 21st 12th 2nd", "third twenty first twelfth second"},
        Case{"40th 90th 100th", "fortieth ninetieth one hundredth"}, Case{"5ths", "five ths"},
        Case{"50%", "fifty percent"}, Case{"7.5% more", "seven point five percent more"},
        Case{"007", "zero zero seven"}, Case{"0", "zero"}, Case{"mp3 10am", "mp three ten am"},
        Case{"twenty-one", "twenty one"},
        Case{"1234567890123456",
             "one two three four five six seven eight nine zero one two three four five six"}));

TEST(NumberWords, SpellsIntegersInEnglish) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "zero"},
      {"13", "thirteen"},
      {"40", "forty"},
      {"99", "ninety nine"},
      {"101", "one hundred one"},
      {"1000", "one thousand"},
      {"1001", "one thousand one"},
      {"1990", "one thousand nine hundred ninety"},
      {"1000000", "one million"},
      {"12000500", "twelve million five hundred"},
      {"999999999999999",
       "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety "
       "nine "
       "million nine hundred ninety nine thousand nine hundred ninety nine"},
  };
  for (const auto& [digits, expected] : cases) EXPECT_EQ(numberWords(digits), expected) << digits;
  for (const char* bad : {"", "1a", "-1", "1 2", "1000000000000000"})
    EXPECT_EQ(numberWords(bad), std::nullopt) << bad;
}

TEST(SpellingTable, IsTheHubsBritishToAmericanTable) {
  std::string error;
  const auto table = loadSpellings(englishSpellingsPath(), &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(table->size(), 1740u);
  EXPECT_EQ(table->at("colour"), "color");
  EXPECT_EQ(table->at("organised"), "organized");
  EXPECT_EQ(table->at("travelling"), "traveling");
}

TEST(SpellingTable, ReportsFilesItCannotUse) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("speech_normalizer_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"array.json", "[\"colour\", \"color\"]"},
      {"broken.json", "{\"colour\": "},
      {"number.json", "{\"colour\": 1}"},
  };
  for (const auto& [name, content] : files) {
    std::ofstream(dir / name) << content;
    std::string error;
    EXPECT_EQ(loadSpellings((dir / name).string(), &error), std::nullopt) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(loadSpellings((dir / "missing.json").string(), &error), std::nullopt);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  std::filesystem::remove_all(dir);

  // A table given directly replaces the committed one.
  const TextNormalizer own(std::map<std::string, std::string>{{"grey", "gray"}});
  EXPECT_EQ(own.text("Grey colour"), "gray colour");
}

TEST(NormalizedWordErrors, CountOnlyRealDifferences) {
  const auto& n = englishNormalizer();
  EXPECT_EQ(n.wordErrors("and mister john dashwood had then leisure",
                         " And Mr. John Dashwood had then leisure."),
            0u);
  EXPECT_EQ(n.wordErrors("go forward ten meters", "Go forward 10 meters!"), 0u);
  EXPECT_EQ(
      n.wordErrors("he was not an ill disposed young man", "He wasn't an ill-disposed young man."),
      2u);  // "was not" against "wasnt": one substitution, one deletion
  EXPECT_EQ(n.wordErrors("the meeting starts at nine", "The meetings start at 7.9."), 4u);
  EXPECT_EQ(n.wordErrors("four queen of clubs", ""), 4u);
}

TEST(NormalizedWordErrors, LeaveTheLibriVoxTranscriptionsAsTheyAre) {
  // The transcriptions are already normalised (lower case, words, numbers
  // spelled out): the normaliser must not change a word of them.
  const auto refs = libriVoxTranscriptions();
  ASSERT_EQ(refs.size(), kLibriVoxNumbers.size());
  for (const auto& [name, ref] : refs) {
    std::string joined;
    for (const auto& w : ref) joined += w + " ";
    EXPECT_EQ(englishNormalizer().words(joined), ref) << name;
  }
}

}  // namespace
}  // namespace tolvo::test
