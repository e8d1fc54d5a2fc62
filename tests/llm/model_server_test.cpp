// The model server backend's pure parts: what the server's answers and
// errors mean once classified.

#include "llm/classify.h"
#include "llm/linux_model_server.h"

#include <gtest/gtest.h>

namespace tolvo::llm {
namespace {

Classified classifiedHttp(long status, const std::string& body) {
  return classify(ModelError{errorFromHttp(status, body)});
}

TEST(ErrorFromHttp, MapsStatusAndServerMessageToTheErrorKinds) {
  struct Case {
    long status;
    std::string body;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})",
       "The text is too long for the on-device model: the request exceeds the available context "
       "size, try increasing it",
       "too-long"},
      {500, R"({"error":{"message":"prompt is longer than the context size","type":"server_error"}})",
       "The text is too long for the on-device model: prompt is longer than the context size",
       "too-long"},
      {400, R"({"error":{"message":"This model's maximum context length is 4096 tokens"}})",
       "The text is too long for the on-device model: This model's maximum context length is 4096 "
       "tokens",
       "too-long"},
      {400, R"({"error":{"message":"bad","type":"exceed_context_size_error"}})",
       "The text is too long for the on-device model: bad", "too-long"},
      // Context words with another status are not a context overflow.
      {422, R"({"error":{"message":"context size unknown"}})", "context size unknown", "error"},
      {429, R"({"error":{"message":"slow down"}})", "The on-device model is busy: slow down", "busy"},
      {429, "", "The on-device model is busy: HTTP status 429", "busy"},
      {503, R"({"error":{"message":"server busy","type":"unavailable_error"}})",
       "The on-device model is busy: server busy", "busy"},
      {404, R"({"error":"model \"x\" not found, try pulling it first"})",
       "Apple Intelligence model assets are unavailable: model \"x\" not found, try pulling it "
       "first",
       "unavailable"},
      {404, "<html>nope</html>", "Apple Intelligence model assets are unavailable: HTTP status 404",
       "unavailable"},
      {400, R"({"error":{"message":"The model `gpt` does not exist"}})",
       "Apple Intelligence model assets are unavailable: The model `gpt` does not exist",
       "unavailable"},
      {500, R"({"message":"internal failure"})", "internal failure", "error"},
      {502, "", "HTTP status 502", "error"},
      {400, R"({"error":{"message":"invalid temperature"}})", "invalid temperature", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Classified got = classifiedHttp(c.status, c.body);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.code, c.code);
  }
}

TEST(ResponseFromBody, TakesTheFirstChoiceOrTheErrorItStandsFor) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::string code;  // when there is no text
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":" Hi! \n"},"finish_reason":"stop"},{"message":{"content":"second"}}]})",
       " Hi! \n", ""},
      {R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {R"({"choices":[{"message":{"content":"partial"},"finish_reason":"content_filter"}]})",
       std::nullopt, "refused"},
      {R"({"choices":[{"message":{"content":null,"refusal":"I can't help with that"}}]})",
       std::nullopt, "refused"},
      {R"({"choices":[{"message":{"content":"fine","refusal":""}}]})", "fine", ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, "error"},
      {R"({"choices":[]})", std::nullopt, "error"},
      {R"({"error":{"message":"oops"}})", std::nullopt, "error"},
      {"not json", std::nullopt, "error"},
      {"[]", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response got = responseFromBody(c.body);
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<ModelError>(got));
      EXPECT_EQ(classify(std::get<ModelError>(got)).code, c.code);
    }
  }
  const Response refusal =
      responseFromBody(R"({"choices":[{"message":{"refusal":"I can't help with that"}}]})");
  EXPECT_EQ(classify(std::get<ModelError>(refusal)).message,
            "The on-device model refused: I can't help with that");
  const Response serverError = responseFromBody(R"({"error":{"message":"oops"}})");
  EXPECT_EQ(classify(std::get<ModelError>(serverError)).message, "oops");
}

}  // namespace
}  // namespace tolvo::llm
