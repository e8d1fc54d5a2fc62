// tolvo-helper as the host sees it: exact bytes and exit statuses of the
// dispatcher's failures and of "trusted" and "version".

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>

#include <fstream>

namespace {

using tolvo::test::binary;
using tolvo::test::run;

struct FailureCase {
  std::vector<std::string> args;
  std::string error;
};

class DispatcherFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DispatcherFailure, WritesTheFailureLineAndExitsWithOne) {
  std::vector<std::string> argv = {binary("tolvo-helper")};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const auto r = run(argv);
  EXPECT_EQ(r.out, "{\"error\":\"" + GetParam().error + "\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

const std::string kUsage =
    "usage: tolvo-helper <paste|type|front|keys|context|selection|key|mute|probe-speech|speech> "
    "[options]";

INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherFailure,
    ::testing::Values(FailureCase{{}, kUsage}, FailureCase{{"Paste"}, "unknown command Paste"},
                      FailureCase{{"PASTE", "x"}, "unknown command PASTE"},
                      FailureCase{{"--paste"}, "unknown command --paste"},
                      FailureCase{{""}, "unknown command "},
                      FailureCase{{"pas"}, "unknown command pas"},
                      FailureCase{{"a\"b\\c/d"}, "unknown command a\\\"b\\\\c\\/d"},
                      FailureCase{{"key"}, "usage: tolvo-helper key <enter|tab|escape>"},
                      FailureCase{{"mute"}, "usage: tolvo-helper mute <on|off>"},
                      FailureCase{{"mute", "ON"}, "usage: tolvo-helper mute <on|off>"},
                      FailureCase{{"mute", "toggle"}, "usage: tolvo-helper mute <on|off>"},
                      FailureCase{{"speech"}, "--file is required"},
                      FailureCase{{"speech", "--file"}, "--file is required"},
                      FailureCase{{"speech", "--locale", "de-DE", "--file"},
                                  "--file is required"}));

TEST(Trusted, FalseWithoutADisplay) {
  const auto unset = run({binary("tolvo-helper"), "trusted"}, "", {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(unset.out, "{\"trusted\":false}\n");
  EXPECT_EQ(unset.status, 0);
  // A display that no server answers is no trust either, and no error.
  const auto dead = run({binary("tolvo-helper"), "trusted"}, "", {{"DISPLAY", ":65000"}});
  EXPECT_EQ(dead.out, "{\"trusted\":false}\n");
  EXPECT_EQ(dead.err, "");
  EXPECT_EQ(dead.status, 0);
}

TEST(Trusted, TrueOnAnXServerWithXTestAndXInput2) {
  tolvo::test::Xvfb x;
  const auto r = run({binary("tolvo-helper"), "trusted", "ignored"}, "", {{"DISPLAY", x.display()}});
  EXPECT_EQ(r.out, "{\"trusted\":true}\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Trusted, FalseWhenTheServerLacksXTest) {
  tolvo::test::Xvfb x({"-extension", "XTEST"});
  const auto r = run({binary("tolvo-helper"), "trusted"}, "", {{"DISPLAY", x.display()}});
  EXPECT_EQ(r.out, "{\"trusted\":false}\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Version, AnswersVersionOneAndTheSystemText) {
  const auto r = run({binary("tolvo-helper"), "version"});
  ASSERT_EQ(r.status, 0);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["version"], "1");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string os = j["os"].get<std::string>();
  EXPECT_NE(os.find(u.release), std::string::npos) << os;
  std::ifstream release("/etc/os-release");
  std::string line, pretty;
  while (std::getline(release, line))
    if (line.rfind("PRETTY_NAME=\"", 0) == 0) pretty = line.substr(13, line.size() - 14);
  EXPECT_EQ(os.rfind(pretty, 0), 0u) << os;
}

}  // namespace
