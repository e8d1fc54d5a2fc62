// Config::parse and the number forms of the command line and the messages.

#include "stt/frame/config.h"
#include "stt/frame/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tolvo::stt::Config;

struct ParseCase {
  std::vector<std::string> args;
  std::string mode;
  std::string localeId;
  bool legacy;
  bool noDownload;
  double rate;
  double timeout;
  std::optional<std::string> path;
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, BuildsTheRecord) {
  const auto& c = GetParam();
  const Config config = Config::parse(c.args);
  EXPECT_EQ(config.mode, c.mode);
  EXPECT_EQ(config.locale.identifier(), c.localeId);
  EXPECT_EQ(config.legacy, c.legacy);
  EXPECT_EQ(config.noDownload, c.noDownload);
  EXPECT_EQ(config.sampleRate, c.rate);
  EXPECT_EQ(config.timeout, c.timeout);
  EXPECT_EQ(config.path, c.path);
}

const std::optional<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigParse,
    ::testing::Values(
        ParseCase{{}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"a.wav"}, "file", "en-US", false, false, 16000, 120, "a.wav"},
        ParseCase{{"a.wav", "b.wav"}, "file", "en-US", false, false, 16000, 120, "b.wav"},
        ParseCase{{"--stdin", "a.wav"}, "stdin", "en-US", false, false, 16000, 120, "a.wav"},
        ParseCase{{"--serve", "--status"}, "status", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--status", "--ensure-model"}, "ensure", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--ensure-model", "--serve"}, "serve", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--legacy", "--no-download"}, "file", "en-US", true, true, 16000, 120, none},
        ParseCase{{"--locale", "de_DE"}, "file", "de_DE", false, false, 16000, 120, none},
        ParseCase{{"--locale", "fr-FR", "--locale", "de"}, "file", "de", false, false, 16000, 120, none},
        ParseCase{{"--locale", "fr-FR", "--locale"}, "file", "en-US", false, false, 16000, 120, none},
        // A value option takes the next argument whatever it looks like.
        ParseCase{{"--locale", "--stdin"}, "file", "--stdin", false, false, 16000, 120, none},
        ParseCase{{"--rate", "--stdin"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "8000"}, "file", "en-US", false, false, 8000, 120, none},
        ParseCase{{"--rate", "8000", "--rate", "22050.5"}, "file", "en-US", false, false, 22050.5, 120, none},
        ParseCase{{"--rate", "8000", "--rate"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "abc"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "8000 "}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", " 8000"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "8e3"}, "file", "en-US", false, false, 8000, 120, none},
        ParseCase{{"--rate", "0x10"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "inf"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "nan"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--rate", "1e999"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--timeout", "2.5"}, "file", "en-US", false, false, 16000, 2.5, none},
        // Too small for a double: zero, which turns the watchdog off.
        ParseCase{{"--timeout", "1e-400"}, "file", "en-US", false, false, 16000, 0, none},
        ParseCase{{"--rate", "4e-324"}, "file", "en-US", false, false, 4e-324, 120, none},
        ParseCase{{"--timeout", "-1"}, "file", "en-US", false, false, 16000, -1, none},
        ParseCase{{"--timeout", "+.5"}, "file", "en-US", false, false, 16000, 0.5, none},
        ParseCase{{"--timeout", "-inf"}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--timeout", ""}, "file", "en-US", false, false, 16000, 120, none},
        ParseCase{{"--timeout"}, "file", "en-US", false, false, 16000, 120, none},
        // No option=value form, no short options, exact names.
        ParseCase{{"--rate=8000"}, "file", "en-US", false, false, 16000, 120, "--rate=8000"},
        ParseCase{{"-v"}, "file", "en-US", false, false, 16000, 120, "-v"},
        ParseCase{{"--STDIN"}, "file", "en-US", false, false, 16000, 120, "--STDIN"},
        ParseCase{{"--", "x"}, "file", "en-US", false, false, 16000, 120, "x"}));

TEST(StrictDouble, AcceptsOnlyWholeFiniteDecimals) {
  EXPECT_EQ(tolvo::stt::strictDouble("16000"), 16000.0);
  EXPECT_EQ(tolvo::stt::strictDouble("-0.25"), -0.25);
  EXPECT_EQ(tolvo::stt::strictDouble("1.5E2"), 150.0);
  for (const char* bad : {"", "+", "-", ".", "1e", "1.2.3", "1,5", "++1", "+-1", "1 ", "\t1",
                          "infinity", "NaN", "0x1p3", "1f", "١٢"})
    EXPECT_EQ(tolvo::stt::strictDouble(bad), std::nullopt) << bad;
}

TEST(DescribeDouble, UsesTheDefaultTextForm) {
  const std::vector<std::pair<double, std::string>> table = {
      {120.0, "120.0"}, {2.5, "2.5"},      {16000.0, "16000.0"}, {0.1, "0.1"},
      {1e16, "1e+16"},  {1e-5, "1e-05"},   {0.0001, "0.0001"},   {-3.0, "-3.0"},
      {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, text] : table) EXPECT_EQ(tolvo::stt::describeDouble(value), text);
  EXPECT_EQ(tolvo::stt::watchdogMessage(120.0), "watchdog timeout after 120.0s");
  EXPECT_EQ(tolvo::stt::watchdogMessage(2.5), "watchdog timeout after 2.5s");
}

TEST(LocaleForms, PlainIdentifierKeptAndBcp47Derived) {
  const std::vector<std::array<std::string, 4>> table = {
      {"en-US", "en-US", "en", "US"}, {"en_US", "en-US", "en", "US"},
      {"en-us", "en-US", "en", "US"}, {"de", "de", "de", ""},
      {"zh-Hant-TW", "zh-Hant-TW", "zh", "TW"}};
  for (const auto& [id, bcp, language, region] : table) {
    const tolvo::stt::Locale locale(id);
    EXPECT_EQ(locale.identifier(), id);
    EXPECT_EQ(locale.bcp47(), bcp) << id;
    EXPECT_EQ(locale.language(), language) << id;
    EXPECT_EQ(locale.region(), region) << id;
  }
}

// Long identifiers from the command line: whatever ICU makes of them stays
// inside its buffers. "en_US_POSIX@x=..." grows by five characters on its
// way to BCP-47, so some length of it gives a tag that fills 256 bytes.
TEST(LocaleForms, LongIdentifiersGiveBoundedForms) {
  for (const std::string prefix : {"en-US-x-", "en_US_POSIX@x="}) {
    for (size_t length = 230; length < 290; ++length) {
      std::string id = prefix;
      while (id.size() < length) id += id.back() == '-' || id.back() == '=' ? "abcdefgh" : "-";
      id.resize(length);
      if (id.back() == '-') id.back() = 'a';
      const tolvo::stt::Locale locale(id);
      EXPECT_LT(locale.bcp47().size(), 256u) << id;
      EXPECT_TRUE(locale.bcp47() == "und" || locale.bcp47().rfind("en-US", 0) == 0)
          << id << " -> " << locale.bcp47();
    }
  }
}

}  // namespace
