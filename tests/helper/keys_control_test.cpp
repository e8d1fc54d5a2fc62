// The control loop's lines: word splitting, code reading, and what each
// command does to the swallow set, the hook and the replies.

#include "helper/hotkeys/key_stream.h"
#include "tests/helper/fakes/fake_keyboard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tolvo::helper {
namespace {

TEST(ControlWords, SplitsAtSpacesOnly) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"    ", {}},
      {"ping", {"ping"}},
      {"  ping   x  ", {"ping", "x"}},
      {"swallow\t61", {"swallow\t61"}},
      {"\tping", {"\tping"}},
      {"swallow 61  63", {"swallow", "61", "63"}},
      {"quit\r", {"quit\r"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(controlWords(line), words) << line;
}

TEST(ParseCode, ReadsSignedDecimalOnly) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"61", 61},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"0x3d", std::nullopt},
      {"x", std::nullopt},
      {"6 1", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(parseCode(word), value) << word;
}

struct Control {
  SwallowSet swallow;
  fake::FakeKeyboardHook hook;
  std::vector<Answer> replies;
  ControlResult run(const std::string& line) {
    return controlCommand(line, swallow, hook, [this](Answer a) { replies.push_back(a); });
  }
};

TEST(ControlCommand, SwallowKeepsValidNonNegativeCodesOnce) {
  Control c;
  EXPECT_EQ(c.run("swallow 61 x -5 +7 61"), ControlResult::carryOn);
  EXPECT_EQ(c.swallow.current(), (std::set<int64_t>{7, 61}));
  ASSERT_EQ(c.replies.size(), 1u);
  EXPECT_EQ(c.replies[0], (Answer{{"type", "swallow"}, {"codes", {7, 61}}}));
  EXPECT_EQ(c.hook.swallowCalls(), (std::vector<std::set<int64_t>>{{7, 61}}));
}

TEST(ControlCommand, SwallowReplacesTheWholeSetAndAloneEmptiesIt) {
  Control c;
  c.run("swallow 61 63");
  c.run("swallow 1");
  EXPECT_EQ(c.swallow.current(), (std::set<int64_t>{1}));
  c.run("swallow");
  EXPECT_TRUE(c.swallow.current().empty());
  ASSERT_EQ(c.replies.size(), 3u);
  EXPECT_EQ(c.replies[2].dump(), R"({"codes":[],"type":"swallow"})");
  EXPECT_EQ(c.hook.swallowCalls().back(), std::set<int64_t>{});
}

TEST(ControlCommand, PingQuitAndEverythingElse) {
  Control c;
  EXPECT_EQ(c.run("  ping  extra "), ControlResult::carryOn);
  EXPECT_EQ(c.run("ping\r"), ControlResult::carryOn);  // a CR LF line end
  EXPECT_EQ(c.run("quit now"), ControlResult::quit);
  EXPECT_EQ(c.run("quit"), ControlResult::quit);
  EXPECT_EQ(c.run("quit\r"), ControlResult::quit);
  for (const char* ignored : {"", "   ", "\r", "PING", "Swallow 61", "swallow\t61", "\tping",
                              "hello", "ping\r\r", "\rping"}) {
    EXPECT_EQ(c.run(ignored), ControlResult::carryOn) << ignored;
  }
  EXPECT_EQ(c.replies, (std::vector<Answer>{Answer{{"type", "pong"}}, Answer{{"type", "pong"}}}));
  EXPECT_TRUE(c.hook.swallowCalls().empty());

  // The CR of the line end is not part of the last code.
  c.run("swallow 61 63\r");
  EXPECT_EQ(c.swallow.current(), (std::set<int64_t>{61, 63}));
}

}  // namespace
}  // namespace tolvo::helper
