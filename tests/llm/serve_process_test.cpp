// tolvo-llm --serve as the host runs it, against the stub model server:
// the exact reply bytes, the request lines on standard error, what reaches
// the server, order, end of input and start-up failures.

#include "tests/llm/fakes/stub_server.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace tolvo::llm {
namespace {

using namespace std::chrono_literals;
using tolvo::test::binary;
using tolvo::test::run;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A request line whose prompt scripts the stub's answer.
std::string scripted(const std::string& id, const nlohmann::json& script) {
  return nlohmann::json{{"id", id}, {"prompt", "stub:" + script.dump()}}.dump() + "\n";
}

nlohmann::json errorBody(const std::string& message, const std::string& type = "") {
  nlohmann::json error = {{"message", message}};
  if (!type.empty()) error["type"] = type;
  return {{"error", error}};
}

TEST(LlmServe, AnswersASessionOfEveryKindOfLine) {
  test::StubServer stub;
  std::string input =
      "\n"
      "   \t\n"
      "[1,2]\n"
      "\"just a string\"\n"
      "{not json\n"
      "{\"id\":5}\n"
      "{\"prompt\":\"plain\"}\r\n"
      "{\"id\":1,\"prompt\":\"caf\xC3\xA9 / \\u2603\"}\n"
      "{\"id\":\"s\",\"prompt\":\"b\"}\n"
      "{\"id\":null,\"prompt\":\"c\"}\n"
      "{\"id\":[1,\"x\"],\"prompt\":\"d\"}\n"
      "{\"id\":{\"k\":\"v\"},\"prompt\":\"e\"}\n"
      "{\"id\":2,\"prompt\":\"opts\",\"system\":\"be brief\",\"temperature\":0.5,\"maxTokens\":12.9}\n"
      "{\"id\":3,\"prompt\":\"none\",\"system\":\"\",\"temperature\":\"hot\",\"maxTokens\":null}\n";
  input += scripted("ctx", {{"status", 400},
                            {"body", errorBody("the request exceeds the available context size",
                                               "exceed_context_size_error")}});
  input += scripted("rate", {{"status", 429}, {"body", errorBody("too many requests")}});
  input += scripted("conc", {{"status", 503}, {"body", errorBody("no free slot")}});
  input += scripted("nf", {{"status", 404}, {"body", {{"error", "model 'x' not found"}}}});
  input += scripted("filter", {{"body", {{"choices", {{{"finish_reason", "content_filter"},
                                                        {"message", {{"content", ""}}}}}}}}});
  input += scripted("refusal",
                    {{"body", {{"choices", {{{"message", {{"refusal", "not this"}}}}}}}}});
  input += scripted("boom", {{"status", 500}, {"body", errorBody("boom")}});
  input += scripted("bare", {{"status", 502}, {"raw", ""}});
  input += scripted("drop", {{"close", true}});
  input += "{\"id\":\"last\",\"prompt\":\"no newline\"}";

  const auto r = run({binary("tolvo-llm"), "--serve"}, input, test::llmEnv(stub.url()));
  EXPECT_EQ(r.status, 0);

  const std::vector<std::string> expected = {
      R"({"type":"ready"})",
      R"({"error":"request is not a JSON object","code":"bad-request"})",
      R"({"error":"request is not a JSON object","code":"bad-request"})",
      R"({"error":"request is not a JSON object","code":"bad-request"})",
      R"({"id":5,"error":"request needs a string \"prompt\"","code":"bad-request"})",
      R"({"text":"reply to: plain"})",
      "{\"id\":1,\"text\":\"reply to: caf\xC3\xA9 \\/ \xE2\x98\x83\"}",
      R"({"id":"s","text":"reply to: b"})",
      R"({"id":null,"text":"reply to: c"})",
      R"({"id":[1,"x"],"text":"reply to: d"})",
      R"({"id":{"k":"v"},"text":"reply to: e"})",
      R"({"id":2,"text":"reply to: opts"})",
      R"({"id":3,"text":"reply to: none"})",
      R"({"id":"ctx","error":"The text is too long for the on-device model: the request exceeds the available context size","code":"too-long"})",
      R"({"id":"rate","error":"The on-device model is busy: too many requests","code":"busy"})",
      R"({"id":"conc","error":"The on-device model is busy: no free slot","code":"busy"})",
      R"({"id":"nf","error":"Apple Intelligence model assets are unavailable: model 'x' not found","code":"unavailable"})",
      R"({"id":"filter","error":"The on-device model declined this text (safety guardrail): the model server's content filter stopped the answer","code":"refused"})",
      R"({"id":"refusal","error":"The on-device model refused: not this","code":"refused"})",
      R"({"id":"boom","error":"boom","code":"error"})",
      R"({"id":"bare","error":"HTTP status 502","code":"error"})",
  };
  const auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), expected.size() + 2) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]);
  EXPECT_TRUE(std::regex_match(
      out[expected.size()],
      std::regex(R"(\{"id":"drop","error":"The model server could not be reached: .+","code":"error"\})")))
      << out[expected.size()];
  EXPECT_EQ(out.back(), R"({"id":"last","text":"reply to: no newline"})");

  const std::vector<std::string> requestIds = {"?",   "1",    "s",       "null",    "[1,\"x\"]",
                                               "{\"k\":\"v\"}", "2", "3", "ctx", "rate", "conc", "nf",
                                               "filter", "refusal", "boom", "bare", "drop", "last"};
  const std::vector<std::string> codes = {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "too-long",
                                          "busy", "busy", "unavailable", "refused", "refused",
                                          "error", "error", "error", "ok"};
  const auto err = splitLines(r.err);
  ASSERT_EQ(err.size(), requestIds.size() + 1) << r.err;
  EXPECT_TRUE(std::regex_match(err[0], std::regex("warm-up took [0-9]+ ms"))) << err[0];
  for (size_t i = 0; i < requestIds.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err[i + 1], m, std::regex("request (.*) took ([0-9]+) ms \\((.*)\\)")))
        << err[i + 1];
    EXPECT_EQ(m[1], requestIds[i]);
    EXPECT_EQ(m[3], codes[i]);
  }

  const auto bodies = stub.completions();
  ASSERT_EQ(bodies.size(), requestIds.size() + 1);
  EXPECT_EQ(bodies[0], nlohmann::json::parse(R"({"model":"stub-model","messages":[
      {"role":"system","content":"Reply with the single word OK."},
      {"role":"user","content":"Ready?"}],"temperature":0,"max_tokens":4,"stream":false})"));
  EXPECT_EQ(bodies[1], nlohmann::json::parse(R"({"model":"stub-model","messages":[
      {"role":"user","content":"plain"}],"stream":false})"));
  EXPECT_EQ(bodies[7], nlohmann::json::parse(R"({"model":"stub-model","messages":[
      {"role":"system","content":"be brief"},
      {"role":"user","content":"opts"}],"temperature":0.5,"max_tokens":12,"stream":false})"));
  EXPECT_EQ(bodies[8], nlohmann::json::parse(R"({"model":"stub-model","messages":[
      {"role":"user","content":"none"}],"stream":false})"));
}

TEST(LlmServe, AnswersRequestsSentTogetherOneAtATimeInOrder) {
  test::StubServer stub;
  const std::string input = scripted("1", {{"delay_ms", 300}, {"content", "one"}}) +
                            scripted("2", {{"content", "two"}}) +
                            scripted("3", {{"delay_ms", 100}, {"content", "three"}});
  const auto r = run({binary("tolvo-llm"), "--serve"}, input, test::llmEnv(stub.url()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"type\":\"ready\"}\n{\"id\":\"1\",\"text\":\"one\"}\n{\"id\":\"2\",\"text\":\"two\"}\n"
            "{\"id\":\"3\",\"text\":\"three\"}\n");
  // Each request reached the server only after the one before was answered.
  // The stub logs an answer after sending it: its last entry may come
  // after tolvo-llm has already ended.
  const std::vector<std::string> alternating = {"post", "answered", "post", "answered",
                                                "post", "answered", "post", "answered"};
  std::vector<std::string> events;
  for (int i = 0; i < 200 && events.size() < alternating.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    events.clear();
    for (const auto& entry : stub.log()) {
      if (entry.value("method", "") == "POST") events.push_back("post");
      if (entry.value("event", "") == "answered") events.push_back("answered");
    }
  }
  EXPECT_EQ(events, alternating);
}

// The model list, the warm-up and every request share one kept-alive
// connection; a connection the server dropped is replaced, and the request
// it carried is not sent again.
TEST(LlmServe, KeepsOneConnectionAndNeverSendsARequestTwice) {
  test::StubServer stub;
  const std::string input = "{\"id\":1,\"prompt\":\"a\"}\n{\"id\":2,\"prompt\":\"b\"}\n" +
                            scripted("drop", {{"close", true}}) +
                            "{\"id\":3,\"prompt\":\"c\"}\n{\"id\":4,\"prompt\":\"d\"}\n";
  const auto r = run({binary("tolvo-llm"), "--serve"}, input, test::llmEnv(stub.url()));
  EXPECT_EQ(r.status, 0);
  const auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[1], R"({"id":1,"text":"reply to: a"})");
  EXPECT_EQ(out[2], R"({"id":2,"text":"reply to: b"})");
  EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(\{"id":"drop","error":".+","code":"error"\})")))
      << out[3];
  EXPECT_EQ(out[4], R"({"id":3,"text":"reply to: c"})");
  EXPECT_EQ(out[5], R"({"id":4,"text":"reply to: d"})");

  // GET models, warm-up, 1, 2, drop | 3, 4.
  std::vector<int> peers;
  for (const auto& entry : stub.log())
    if (entry.contains("method")) peers.push_back(entry["peer"].get<int>());
  ASSERT_EQ(peers.size(), 7u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(peers[i], peers[0]) << i;
  EXPECT_NE(peers[5], peers[0]);
  EXPECT_EQ(peers[6], peers[5]);
}

// A text of about a megabyte in which the bytes that need escaping (and
// multi-byte characters) fall at shifting positions; `seed` shifts them.
std::string longText(size_t seed) {
  static const std::vector<std::string> pieces = {
      "plain words ", "\"", "\\", "/", "\t", "\n", "\x01", "caf\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "0123456789abcdefghij", " "};
  std::string text;
  for (size_t i = seed; text.size() < (1u << 20); ++i) text += pieces[(i * 7 + i / 5) % pieces.size()];
  return text;
}

// Long prompts one after another, a short one after them: each reaches the
// server and comes back whole, none carries a rest of the one before.
TEST(LlmServe, LongPromptsArriveAndComeBackWhole) {
  test::StubServer stub;
  const std::vector<std::string> prompts = {longText(0), longText(3) + "tail", "short"};
  std::string input;
  for (size_t i = 0; i < prompts.size(); ++i)
    input += nlohmann::json{{"id", i}, {"prompt", prompts[i]}}.dump() + "\n";
  const auto r = run({binary("tolvo-llm"), "--serve"}, input, test::llmEnv(stub.url()));
  EXPECT_EQ(r.status, 0);
  const auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), prompts.size() + 1) << r.out.substr(0, 300);
  for (size_t i = 0; i < prompts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto reply = nlohmann::json::parse(out[i + 1]);
    EXPECT_EQ(reply, (nlohmann::json{{"id", i}, {"text", "reply to: " + prompts[i]}}));
    // Written as the writer writes every string: the slash escaped too.
    EXPECT_EQ(out[i + 1].find('/'), std::string::npos);
  }
  const auto bodies = stub.completions();
  ASSERT_EQ(bodies.size(), prompts.size() + 1);  // the warm-up first
  for (size_t i = 0; i < prompts.size(); ++i)
    EXPECT_EQ(bodies[i + 1]["messages"].back()["content"], prompts[i]) << i;
}

TEST(LlmServe, ClosingInputEndsWithStatusZeroAfterTheRunningRequest) {
  test::StubServer stub;
  {
    tolvo::test::Child idle({binary("tolvo-llm"), "--serve"}, test::llmEnv(stub.url()));
    ASSERT_EQ(idle.readLine(10s), R"({"type":"ready"})");
    idle.closeStdin();
    EXPECT_EQ(idle.wait(10s), 0);
    EXPECT_EQ(idle.readLine(1s), std::nullopt);
  }
  tolvo::test::Child busy({binary("tolvo-llm"), "--serve"}, test::llmEnv(stub.url()));
  ASSERT_EQ(busy.readLine(10s), R"({"type":"ready"})");
  busy.write(scripted("slow", {{"delay_ms", 500}, {"content", "done"}}));
  busy.closeStdin();
  EXPECT_EQ(busy.readLine(10s), R"({"id":"slow","text":"done"})");
  EXPECT_EQ(busy.wait(10s), 0);
}

TEST(LlmServe, StartUpFailuresEndBeforeReady) {
  {
    const auto url = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/v1";
    const auto r = run({binary("tolvo-llm"), "--serve"}, "{\"prompt\":\"x\"}\n", test::llmEnv(url));
    EXPECT_EQ(r.out,
              R"({"type":"error","message":"Apple Intelligence is not enabled. Turn it on in System Settings > Apple Intelligence & Siri","code":"unavailable"})"
              "\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
  }
  {
    test::StubServer stub({"--models", ""});
    const auto r = run({binary("tolvo-llm"), "--serve"}, "", test::llmEnv(stub.url()));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("\"code\":\"unavailable\""), std::string::npos) << r.out;
    EXPECT_TRUE(stub.completions().empty());
  }
  {
    test::StubServer stub({"--completions-status", "429"});
    const auto r = run({binary("tolvo-llm"), "--serve"}, "{\"prompt\":\"x\"}\n",
                       test::llmEnv(stub.url()));
    EXPECT_EQ(r.out,
              R"({"type":"error","message":"warm-up failed: The on-device model is busy: completions failed","code":"busy"})"
              "\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stub.completions().size(), 1u);  // the warm-up only
  }
}

TEST(LlmServe, UsesTheNamedModelOrTheFirstListed) {
  test::StubServer stub({"--models", "alpha,beta"});
  const std::string input = "{\"prompt\":\"x\"}\n";
  const auto first = run({binary("tolvo-llm"), "--serve"}, input, test::llmEnv(stub.url()));
  EXPECT_EQ(first.status, 0);
  const auto named = run({binary("tolvo-llm"), "--serve"}, input,
                         test::llmEnv(stub.url(), {{"TOLVO_LLM_MODEL", "beta"}}));
  EXPECT_EQ(named.status, 0);
  std::vector<std::string> models;
  for (const auto& body : stub.completions()) models.push_back(body["model"]);
  const std::vector<std::string> expected = {"alpha", "alpha", "beta", "beta"};
  EXPECT_EQ(models, expected);
}

TEST(LlmServe, SendsNothingOffTheMachineEvenThroughAProxy) {
  // A proxy named by the environment would see any request that went out.
  test::StubServer proxy;
  test::StubServer server;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  tolvo::test::EnvChanges proxies;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    proxies[name] = proxyUrl;
  const std::string notEligible =
      R"j({"type":"error","message":"This Mac is not eligible for Apple Intelligence (needs Apple Silicon and a supported region and language)","code":"unavailable"})j"
      "\n";
  for (const std::string url : {"http://tolvo-remote.invalid/v1", "https://tolvo-remote.invalid:8443/v1"}) {
    SCOPED_TRACE(url);
    const auto r = run({binary("tolvo-llm"), "--serve"}, "{\"prompt\":\"secret\"}\n",
                       test::llmEnv(url, proxies));
    EXPECT_EQ(r.out, notEligible);
    EXPECT_EQ(r.status, 3);
  }
  // A loopback server is reached directly, not through the proxy.
  const auto local = run({binary("tolvo-llm"), "--serve"}, "{\"prompt\":\"secret\"}\n",
                         test::llmEnv(server.url(), proxies));
  EXPECT_EQ(local.out, "{\"type\":\"ready\"}\n{\"text\":\"reply to: secret\"}\n");
  EXPECT_EQ(server.completions().size(), 2u);
  EXPECT_TRUE(proxy.log().empty()) << proxy.log().size() << " requests went through the proxy";
}

}  // namespace
}  // namespace tolvo::llm
