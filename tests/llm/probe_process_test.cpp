// tolvo-llm as the host runs it: argument dispatch, the probe against the
// stub model server in each availability state, the embedded property list
// and a vanished standard output.

#include "tests/llm/fakes/stub_server.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>


namespace tolvo::llm {
namespace {

using tolvo::test::binary;
using tolvo::test::run;

const std::string kUsageLine =
    R"({"type":"error","message":"usage: tolvo-llm --probe | --serve","code":"bad-request"})"
    "\n";
const std::string kReady = R"({"available":true,"reason":"Apple Intelligence model is ready"})";
const std::string kNotEligible =
    R"j({"available":false,"reason":"This Mac is not eligible for Apple Intelligence (needs Apple Silicon and a supported region and language)"})j";
const std::string kNotEnabled =
    R"({"available":false,"reason":"Apple Intelligence is not enabled. Turn it on in System Settings > Apple Intelligence & Siri"})";
const std::string kNotReady =
    R"({"available":false,"reason":"The Apple Intelligence model is not ready yet (still downloading or preparing). Try again in a few minutes"})";
const std::string kUnavailable =
    R"({"available":false,"reason":"Apple Intelligence model is unavailable"})";

std::string nowhere() {
  return "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/v1";
}

TEST(LlmArguments, DispatchOnMembershipOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string notEnabled = kNotEnabled + "\n";
  const std::string unavailableAtStart =
      R"({"type":"error","message":"Apple Intelligence is not enabled. Turn it on in System Settings > Apple Intelligence & Siri","code":"unavailable"})"
      "\n";
  const Case cases[] = {
      {{}, kUsageLine, 2},
      {{"--help", "--verbose"}, kUsageLine, 2},
      {{"probe", "serve"}, kUsageLine, 2},
      {{"--probe"}, notEnabled, 0},
      {{"--serve", "--probe"}, notEnabled, 0},
      {{"--probe", "--serve", "--probe"}, notEnabled, 0},
      {{"--verbose", "--serve"}, unavailableAtStart, 3},
  };
  const auto env = test::llmEnv(nowhere());
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary("tolvo-llm")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, "", env);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
  // The program's own path is never taken for an argument.
  const auto own = run({"/bin/bash", "-c", "exec -a --probe \"$0\"", binary("tolvo-llm")}, "", env);
  EXPECT_EQ(own.out, kUsageLine);
  EXPECT_EQ(own.status, 2);
}

TEST(LlmProbe, ReportsEachAvailabilityStateAndExitsZero) {
  struct Case {
    std::string name;
    std::vector<std::string> stubArgs;  // no stub when empty and url is set
    std::optional<std::string> url;
    std::optional<std::string> model;
    std::string line;
  };
  const Case cases[] = {
      {"server lists models", {"--models", "first,second"}, {}, {}, kReady},
      {"named model listed", {"--models", "first,second"}, {}, "second", kReady},
      {"named model missing", {"--models", "first"}, {}, "other", kNotReady},
      {"no models listed", {"--models", ""}, {}, {}, kNotReady},
      {"server still loading", {"--models-status", "503"}, {}, {}, kNotReady},
      {"server error", {"--models-status", "500"}, {}, {}, kUnavailable},
      {"server never answers", {"--models-hang"}, {}, {}, kUnavailable},
      {"nothing listening", {}, nowhere(), {}, kNotEnabled},
      {"remote host", {}, "http://example.com/v1", {}, kNotEligible},
      {"remote host with port", {}, "http://tolvo-remote.invalid:8080/v1", {}, kNotEligible},
      {"not an http url", {}, "ftp://127.0.0.1/v1", {}, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::StubServer> stub;
    if (!c.url) stub.emplace(c.stubArgs);
    tolvo::test::EnvChanges extra;
    if (c.model) extra["TOLVO_LLM_MODEL"] = *c.model;
    const auto r =
        run({binary("tolvo-llm"), "--probe"}, "", test::llmEnv(c.url ? *c.url : stub->url(), extra));
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (stub) {
      const auto log = stub->log();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0]["path"], "/v1/models");
      EXPECT_TRUE(stub->completions().empty());  // the probe never runs the model
    }
  }
}

TEST(LlmProbe, HonoursATrailingSlashInTheBase) {
  test::StubServer stub;
  const auto r = run({binary("tolvo-llm"), "--probe"}, "", test::llmEnv(stub.url() + "//"));
  EXPECT_EQ(r.out, kReady + "\n");
  EXPECT_EQ(stub.log().at(0)["path"], "/v1/models");
}

// libcurl is opened at run time: a libcurl.so.4 without curl's functions
// (built with the tests, found first through LD_LIBRARY_PATH) leaves the
// model unavailable, with the protocol's own lines, and nothing is sent.
TEST(LlmProbe, AnUnusableLibcurlIsTheModelUnavailable) {
  test::StubServer stub;
  const auto env =
      test::llmEnv(stub.url(), {{"LD_LIBRARY_PATH", std::string(TOLVO_BUILD_DIR) + "/tests/not-curl"}});
  auto r = run({binary("tolvo-llm"), "--probe"}, "", env);
  EXPECT_EQ(r.out, kUnavailable + "\n");
  EXPECT_EQ(r.status, 0);
  r = run({binary("tolvo-llm"), "--serve"}, "", env);
  EXPECT_EQ(r.out,
            R"({"type":"error","message":"Apple Intelligence model is unavailable","code":"unavailable"})"
            "\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(stub.log().empty());
}

TEST(LlmOutput, EndsQuietlyWithStatusZeroWhenStandardOutputIsGone) {
  // The availability check takes its 2 s limit, then the start-up error
  // line (status 3 had it been written) finds no reader.
  test::StubServer stub({"--models-hang"});
  const auto env = test::llmEnv(stub.url());
  // Closed descriptor: the write fails.
  const auto closed = run({"/bin/bash", "-c", "exec \"$0\" --serve >&-", binary("tolvo-llm")}, "", env);
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
  // A pipe whose reader has gone: the broken-pipe signal.
  const auto broken = run({"/bin/bash", "-c",
                           "set -o pipefail; \"$0\" --serve | { exec 0<&-; }; echo \"status $?\" >&2",
                           binary("tolvo-llm")},
                          "", env);
  EXPECT_EQ(broken.err, "status 0\n");
  EXPECT_EQ(broken.status, 0);
}

}  // namespace
}  // namespace tolvo::llm
