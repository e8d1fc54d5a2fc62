// The one test that waits out the real 30-second limit (in an executable of
// its own, so CTest runs it beside the others): a request the server never
// answers gets the timeout reply, its connection is closed at once, and the
// next request is served.

#include "tests/llm/fakes/stub_server.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace tolvo::llm {
namespace {

using namespace std::chrono_literals;

bool closedEntryLogged(const test::StubServer& stub) {
  for (const auto& entry : stub.log())
    if (entry.value("event", "") == "closed") return true;
  return false;
}

TEST(LlmServeTimeout, AnswersTimeoutAfterThirtySecondsAndGoesOn) {
  test::StubServer stub;
  tolvo::test::Child llm({tolvo::test::binary("tolvo-llm"), "--serve"}, test::llmEnv(stub.url()));
  ASSERT_EQ(llm.readLine(10s), R"({"type":"ready"})");
  llm.write("{\"id\":\"hung\",\"prompt\":\"stub:{\\\"hang\\\":true}\"}\n");
  llm.write("{\"id\":\"next\",\"prompt\":\"after\"}\n");

  EXPECT_EQ(llm.readLine(45s),
            R"({"id":"hung","error":"The on-device model did not answer within 30 s","code":"timeout"})");
  EXPECT_EQ(llm.readLine(10s), R"({"id":"next","text":"reply to: after"})");

  // The abandoned transfer was aborted while the process still runs.
  for (int i = 0; i < 400 && !closedEntryLogged(stub); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(closedEntryLogged(stub));

  std::smatch m;
  const std::string err = llm.errSoFar();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("request hung took ([0-9]+) ms \\(timeout\\)\n")))
      << err;
  EXPECT_GE(std::stoll(m[1]), 30000);
  EXPECT_TRUE(std::regex_search(err, std::regex("request next took [0-9]+ ms \\(ok\\)\n"))) << err;

  // The late answer cannot reach the next request: it went on a new
  // connection.
  std::vector<int> peers;
  for (const auto& entry : stub.log())
    if (entry.value("method", "") == "POST") peers.push_back(entry["peer"].get<int>());
  ASSERT_EQ(peers.size(), 3u);  // warm-up, hung, next
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_NE(peers[2], peers[1]);

  llm.closeStdin();
  EXPECT_EQ(llm.wait(10s), 0);
}

}  // namespace
}  // namespace tolvo::llm
