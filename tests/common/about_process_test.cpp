// --help and --version of the three programs, as a person at a terminal
// sees them, and the command lines around those words, which must keep the
// answers a host relies on byte for byte.

#include "common/about.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

using tolvo::test::binary;
using tolvo::test::run;

struct HelpCase {
  std::string program;
  // Words that must each begin a line of the usage (after its indent).
  std::vector<std::string> lineWords;
  // Words that must appear somewhere in it.
  std::vector<std::string> words;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.program; }

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, ListsEveryCommandAndOptionOnStandardOutput) {
  const auto& c = GetParam();
  const auto r = run({binary(c.program), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: " + c.program + " ", 0), 0u) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');

  std::set<std::string> leading;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    if (words >> first) leading.insert(first);
  }
  for (const auto& word : c.lineWords)
    EXPECT_TRUE(leading.count(word)) << word << " begins no line of:\n" << r.out;
  for (const auto& word : c.words)
    EXPECT_NE(r.out.find(word), std::string::npos) << word << " missing from:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Help,
    ::testing::Values(
        HelpCase{"tolvo-helper",
                 {"paste", "type", "front", "keys", "press", "trusted", "context", "selection",
                  "key", "mute", "probe-speech", "speech", "version", "--help", "--version"},
                 {"--file", "--locale", "--vocabulary", "swallow", "ping", "quit", "DISPLAY",
                  "TOLVO_DEBUG"}},
        HelpCase{"tolvo-stt",
                 {"FILE", "--stdin", "--serve", "--status", "--ensure-model", "--legacy",
                  "--locale", "--rate", "--timeout", "--no-download", "--help", "--version"},
                 {"TOLVO_STT_MODELS", "TOLVO_DEBUG"}},
        HelpCase{"tolvo-llm",
                 {"--probe", "--serve", "--help", "--version"},
                 {"TOLVO_LLM_URL", "TOLVO_LLM_MODEL", "\"prompt\"", "\"maxTokens\""}}),
    [](const auto& info) {
      std::string name = info.param.program.substr(info.param.program.find('-') + 1);
      return name;
    });

TEST(Version, IsTheProgramNameAndTheProjectVersion) {
  for (const char* program : {"tolvo-helper", "tolvo-stt", "tolvo-llm"}) {
    const auto r = run({binary(program), "--version"});
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, std::string(program) + " " + std::string(tolvo::projectVersion()) + "\n");
    EXPECT_EQ(r.err, "") << program;
  }
  EXPECT_TRUE(std::regex_match(std::string(tolvo::projectVersion()),
                               std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
}

struct OtherLine {
  std::string program;
  std::vector<std::string> args;
  std::string out;
  int status;
};

void PrintTo(const OtherLine& c, std::ostream* os) {
  *os << c.program;
  for (const auto& a : c.args) *os << " '" << a << "'";
}

class NotAlone : public ::testing::TestWithParam<OtherLine> {};

// The two words count only as the sole argument; among others, or spelt
// otherwise, they go where any other word goes.
TEST_P(NotAlone, KeepsTheProgramsOwnAnswer) {
  const auto& c = GetParam();
  std::vector<std::string> argv = {binary(c.program)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = run(argv);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
}

const std::string kLlmUsage =
    "{\"type\":\"error\",\"message\":\"usage: tolvo-llm --probe | --serve\",\"code\":\"bad-request\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Table, NotAlone,
    ::testing::Values(
        OtherLine{"tolvo-helper", {"--help", "paste"}, "{\"error\":\"unknown command --help\"}\n", 1},
        OtherLine{"tolvo-helper", {"--version", "--help"},
                  "{\"error\":\"unknown command --version\"}\n", 1},
        OtherLine{"tolvo-helper", {"-h"}, "{\"error\":\"unknown command -h\"}\n", 1},
        OtherLine{"tolvo-helper", {"--HELP"}, "{\"error\":\"unknown command --HELP\"}\n", 1},
        OtherLine{"tolvo-stt", {"--help", "x.wav"},
                  "{\"code\":\"2\",\"message\":\"file not found: x.wav\",\"type\":\"error\"}\n", 2},
        OtherLine{"tolvo-stt", {"--version", "--version"},
                  "{\"code\":\"2\",\"message\":\"file not found: --version\",\"type\":\"error\"}\n",
                  2},
        OtherLine{"tolvo-stt", {"--help="},
                  "{\"code\":\"2\",\"message\":\"file not found: --help=\",\"type\":\"error\"}\n", 2},
        OtherLine{"tolvo-llm", {"--help", "--version"}, kLlmUsage, 2},
        OtherLine{"tolvo-llm", {"-V"}, kLlmUsage, 2},
        OtherLine{"tolvo-llm", {""}, kLlmUsage, 2}));

}  // namespace
