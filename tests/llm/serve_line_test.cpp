// One input line of the serve loop with the scripted model: replies, the
// request line on standard error, trimming and id rendering.

#include "llm/serve.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "tests/llm/fakes/fake_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tolvo::llm {
namespace {

std::string replyText(const LineResult& r) {
  return r.reply ? json::write(*r.reply).value_or("<unwritable>") : "<none>";
}

TEST(HandleLine, AnswersEachKindOfLine) {
  struct Case {
    std::string line;
    std::string reply;      // "<none>" for no output
    std::string requestId;  // the id in the request line; "" for no request line
    std::string code;
  };
  const Case cases[] = {
      {"", "<none>", "", ""},
      {"   \t ", "<none>", "", ""},
      {"\xC2\xA0\xE2\x80\xA8", "<none>", "", ""},  // no-break space, line separator
      {"[1,2]", R"({"error":"request is not a JSON object","code":"bad-request"})", "", ""},
      {R"("text")", R"({"error":"request is not a JSON object","code":"bad-request"})", "", ""},
      {"{oops", R"({"error":"request is not a JSON object","code":"bad-request"})", "", ""},
      {"{\"id\":1,\"prompt\":\"\xFF\"}",
       R"({"error":"request is not a JSON object","code":"bad-request"})", "", ""},
      {R"({"id":5})", R"({"id":5,"error":"request needs a string \"prompt\"","code":"bad-request"})",
       "", ""},
      {R"({"prompt":3})", R"({"error":"request needs a string \"prompt\"","code":"bad-request"})",
       "", ""},
      {R"({"id":"a","prompt":"hi"})", R"({"id":"a","text":"reply to: hi"})", "a", "ok"},
      {"\xC2\xA0 {\"prompt\":\"hi\"} \r", R"({"text":"reply to: hi"})", "?", "ok"},
      {R"({"id":null,"prompt":"x"})", R"({"id":null,"text":"reply to: x"})", "null", "ok"},
      {R"({"id":-7,"prompt":"x"})", R"({"id":-7,"text":"reply to: x"})", "-7", "ok"},
      {R"({"id":2.5,"prompt":"x"})", R"({"id":2.5,"text":"reply to: x"})", "2.5", "ok"},
      {R"({"id":true,"prompt":"x"})", R"({"id":true,"text":"reply to: x"})", "true", "ok"},
      {R"({"id":[1,"b"],"prompt":"x"})", R"({"id":[1,"b"],"text":"reply to: x"})", R"([1,"b"])",
       "ok"},
      {R"({"id":{"k":{"n":1}},"prompt":"x"})", R"({"id":{"k":{"n":1}},"text":"reply to: x"})",
       R"({"k":{"n":1}})", "ok"},
      {R"({"id":"a/b","prompt":"x"})", R"({"id":"a\/b","text":"reply to: x"})", "a/b", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::FakeModel model;
    const LineResult result = handleLine(c.line, model);
    EXPECT_EQ(replyText(result), c.reply);
    if (c.requestId.empty()) {
      EXPECT_FALSE(result.diagnostic);
      EXPECT_TRUE(model.calls().empty());
    } else {
      ASSERT_TRUE(result.diagnostic);
      const std::regex pattern("request (.*) took ([0-9]+) ms \\((.*)\\)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*result.diagnostic, m, pattern)) << *result.diagnostic;
      EXPECT_EQ(m[1], c.requestId);
      EXPECT_EQ(m[3], c.code);
    }
  }
}

TEST(HandleLine, FailureRepliesCarryTheClassifiedMessageAndCode) {
  test::FakeModel model;
  model.script({.response = Response{ModelError{GenerationError{
                    GenerationError::Case::exceededContextWindowSize, "4096 tokens"}}}});
  const LineResult result = handleLine(R"({"id":9,"prompt":"long"})", model);
  EXPECT_EQ(replyText(result),
            R"({"id":9,"error":"The text is too long for the on-device model: 4096 tokens",)"
            R"("code":"too-long"})");
  ASSERT_TRUE(result.diagnostic);
  EXPECT_TRUE(std::regex_match(*result.diagnostic, std::regex("request 9 took [0-9]+ ms \\(too-long\\)")))
      << *result.diagnostic;
}

// Echoing and rendering an "id" walk it recursively: a line nested far
// deeper than any request needs is refused like invalid JSON instead of
// exhausting the stack, while ordinary nesting is still echoed.
TEST(HandleLine, RefusesNestingTooDeepToEchoAndKeepsModerateNesting) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string notObject = R"({"error":"request is not a JSON object","code":"bad-request"})";
  test::FakeModel model;
  for (const std::string& line :
       {"{\"id\":" + nested(200000) + ",\"prompt\":\"x\"}",
        "{\"prompt\":\"x\",\"extra\":{\"k\":" + nested(200000) + "}}"}) {
    const LineResult result = handleLine(line, model);
    EXPECT_EQ(replyText(result), notObject);
    EXPECT_FALSE(result.diagnostic);
  }
  EXPECT_TRUE(model.calls().empty());

  const LineResult moderate = handleLine("{\"id\":" + nested(300) + ",\"prompt\":\"x\"}", model);
  EXPECT_EQ(replyText(moderate), "{\"id\":" + nested(300) + ",\"text\":\"reply to: x\"}");
  ASSERT_TRUE(moderate.diagnostic);
  EXPECT_EQ(moderate.diagnostic->substr(0, 8 + 600), "request " + nested(300));
}

// The public JSON parsing test suite as request lines (repaired as the
// input reader repairs them): accepted objects lack a prompt, everything
// else is not an object, blank text gives nothing, and nothing reaches the
// model or crashes.
TEST(HandleLine, JsonTestSuiteLinesGetBadRequestReplies) {
  const std::filesystem::path cases =
      std::filesystem::path(TOLVO_SOURCE_DIR) / "tests/data/JSONTestSuite/test_parsing";
  ASSERT_TRUE(std::filesystem::exists(cases)) << "JSONTestSuite missing at " << cases;
  const std::string notObject = "request is not a JSON object";
  const std::string noPrompt = "request needs a string \"prompt\"";
  test::FakeModel model;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cases)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string line = repairUtf8(bytes.str());
    const LineResult result = handleLine(line, model);
    EXPECT_FALSE(result.diagnostic) << name;
    std::string reply = "<none>";
    if (result.reply) {
      EXPECT_EQ(result.reply->value("code", ""), "bad-request") << name;
      reply = result.reply->value("error", "");
    }
    if (name.rfind("y_", 0) == 0) {
      const bool object = trimWhitespaceAndNewlines(line).substr(0, 1) == "{";
      EXPECT_EQ(reply, object ? noPrompt : notObject) << name;
      accepted += object;
    } else {
      EXPECT_TRUE(reply == notObject || reply == noPrompt || reply == "<none>") << name << ": " << reply;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_TRUE(model.calls().empty());
}

TEST(TrimWhitespace, RemovesUnicodeSpaceAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n{} \x0B\x0C"), "{}");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE3\x80\x80{ a  b }\xC2\x85"), "{ a  b }");  // U+3000, U+0085
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");  // zero-width space is not white
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xFF "), "\xFF");
}

}  // namespace
}  // namespace tolvo::llm
