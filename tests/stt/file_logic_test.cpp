// Segments from attributed transcripts, serve-mode line trimming, the
// locale list of the code-4 message, and the Linux engine's locale matching
// and word clean-up.

#include "stt/file/file_mode.h"
#include "stt/file/serve_mode.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/model_assets.h"

#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <sndfile.h>

namespace {

using namespace tolvo::stt;

TEST(AttrSegments, OnlyTimedRunsInTextOrderUntrimmed) {
  AttributedText transcript;
  transcript.runs = {
      tolvo::stt::Run{" Hello", TimeRange{0.5, 0.25}, 0.875},
      tolvo::stt::Run{", ", std::nullopt, 0.5},  // no time range: text only
      tolvo::stt::Run{"world ", TimeRange{0.75, 1.0}, std::nullopt},
      tolvo::stt::Run{"", TimeRange{2.0, 0.0}, std::nullopt},  // kept: no filtering of empty runs
      tolvo::stt::Run{"again", TimeRange{1.0, 0.5}, 0.25},  // kept out of time order
  };
  const auto segments = attrSegments(transcript);
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].text, " Hello");
  EXPECT_EQ(segments[0].start, 0.5);
  EXPECT_EQ(segments[0].end, 0.75);
  EXPECT_EQ(segments[0].confidence, 0.875);
  EXPECT_EQ(segments[1].text, "world ");
  EXPECT_EQ(segments[1].end, 1.75);
  EXPECT_EQ(segments[1].confidence, std::nullopt);
  EXPECT_EQ(segments[2].text, "");
  EXPECT_EQ(segments[3].text, "again");
  EXPECT_EQ(segments[3].start, 1.0);
  EXPECT_EQ(transcript.plain(), " Hello, world again");
  EXPECT_TRUE(attrSegments(AttributedText{}).empty());
}

TEST(TrimLine, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"  /tmp/a b.wav \t\r", "/tmp/a b.wav"},
      {"", ""},
      {" \t \r\n", ""},
      {"\u00a0x\u2003", "x"},
      {"\u3000\u2028y z\u0085", "y z"},
      {"caf\u00e9", "caf\u00e9"},
      {"\u00e9 ", "\u00e9"},
  };
  for (const auto& [line, trimmed] : table) EXPECT_EQ(trimLine(line), trimmed) << line;
}

TEST(LocaleList, QuotedCommaSeparatedInBrackets) {
  EXPECT_EQ(localeListText({}), "[]");
  EXPECT_EQ(localeListText({Locale("en-US")}), "[\"en-US\"]");
  EXPECT_EQ(localeListText({Locale("en_US"), Locale("de-DE")}), "[\"en-US\", \"de-DE\"]");
}

TEST(MatchLocale, SameFormThenSameLanguagePreferringRegion) {
  const std::vector<Locale> supported = {Locale("de-AT"), Locale("en-GB"), Locale("en-US"),
                                         Locale("de-DE")};
  const std::vector<std::pair<std::string, std::optional<size_t>>> table = {
      {"en-US", 2}, {"en_us", 2}, {"en", 1},  {"en-AU", 1}, {"de-DE", 3},
      {"de", 0},    {"fr-FR", std::nullopt},  {"", std::nullopt}, {"und", std::nullopt}};
  for (const auto& [request, index] : table)
    EXPECT_EQ(matchLocale(supported, Locale(request)), index) << request;
}

TEST(SpokenWord, DropsFillersAndPronunciationNumbers) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"hello", "hello"}, {"read(2)", "read"}, {"<s>", ""},        {"</s>", ""},
      {"<sil>", ""},      {"[NOISE]", ""},     {"+SPN+", ""},      {"(", "("},
      {"don't", "don't"}, {"", ""}};
  for (const auto& [word, spoken] : table) EXPECT_EQ(tolvo::speech::spokenWord(word), spoken) << word;
}

TEST(OpenSndfile, OpensTheFileNamedAndNoOtherNoDirectory) {
  tolvo::test::TempDir dir;
  const std::string path = dir.path() + "/a.wav";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr);
  const short samples[4] = {1, 2, 3, 4};
  sf_write_short(out, samples, 4);
  sf_close(out);

  auto opened = openSndfile(path);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened.value()->length(), 4);
  EXPECT_EQ(opened.value()->sampleRate(), 8000.0);

  // A line of serve mode may hold a zero byte: the file named is not a.wav.
  const std::string withZero = path + std::string(1, '\0') + ".txt";
  EXPECT_FALSE(openSndfile(withZero));
  EXPECT_FALSE(openSndfile(dir.path()));
  EXPECT_FALSE(openSndfile(dir.path() + "/missing.wav"));
}

}  // namespace
