// Reading requests from JSON, the timeout message and error classification.

#include "llm/classify.h"
#include "llm/request.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvo::llm {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct RequestCase {
  const char* json;
  bool valid;
  std::string system;
  std::optional<double> temperature;
  std::optional<int64_t> maxTokens;
};

TEST(RequestFromJson, ReadsFieldsWithTheirTypeRules) {
  const RequestCase cases[] = {
      {R"({})", false, "", {}, {}},
      {R"({"system":"s"})", false, "", {}, {}},
      {R"({"prompt":7})", false, "", {}, {}},
      {R"({"prompt":null})", false, "", {}, {}},
      {R"({"prompt":["p"]})", false, "", {}, {}},
      {R"({"prompt":""})", true, "", {}, {}},
      {R"({"prompt":"p","system":"be brief"})", true, "be brief", {}, {}},
      {R"({"prompt":"p","system":5})", true, "", {}, {}},
      {R"({"prompt":"p","temperature":0.7,"maxTokens":100})", true, "", 0.7, 100},
      {R"({"prompt":"p","maxTokens":12.9})", true, "", {}, 12},
      {R"({"prompt":"p","maxTokens":-12.9})", true, "", {}, -12},
      {R"({"prompt":"p","temperature":"0.5","maxTokens":"3"})", true, "", {}, {}},
      {R"({"prompt":"p","temperature":true,"maxTokens":false})", true, "", 1.0, 0},
      {R"({"prompt":"p","temperature":null,"maxTokens":null})", true, "", {}, {}},
      {R"({"prompt":"p","temperature":[1],"maxTokens":{"n":1}})", true, "", {}, {}},
      {R"({"prompt":"p","maxTokens":18446744073709551615})", true, "", {}, kMax},
      {R"({"prompt":"p","maxTokens":9223372036854775807})", true, "", {}, kMax},
      {R"({"prompt":"p","maxTokens":-9223372036854775808})", true, "", {}, kMin},
      {R"({"prompt":"p","maxTokens":1e300,"temperature":1e300})", true, "", 1e300, kMax},
      {R"({"prompt":"p","maxTokens":-1e300})", true, "", {}, kMin},
      {R"({"prompt":"p","maxTokens":9.3e18})", true, "", {}, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const nlohmann::json parsed = nlohmann::json::parse(c.json);
    // The reading that moves the texts out and the one that copies them
    // agree.
    const auto moved = Request::fromJson(nlohmann::json(parsed));
    const auto copied = Request::fromJson(parsed);
    for (const auto& request : {moved, copied}) {
      ASSERT_EQ(request.has_value(), c.valid);
      if (!request) continue;
      EXPECT_EQ(request->prompt, parsed["prompt"]);
      EXPECT_EQ(request->system, c.system);
      EXPECT_EQ(request->temperature, c.temperature);
      EXPECT_EQ(request->maxTokens, c.maxTokens);
    }
  }
}

TEST(RequestFromJson, KeepsThePromptExactlyAndRefusesNonObjects) {
  const auto request = Request::fromJson(nlohmann::json::parse(R"({"prompt":"  two\nlines é "})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->prompt, "  two\nlines é ");
  EXPECT_FALSE(Request::fromJson(nlohmann::json::parse(R"([{"prompt":"p"}])")));
  EXPECT_FALSE(Request::fromJson(nlohmann::json("prompt")));
}

TEST(TimeoutMessage, NamesTheLimitInWholeSeconds) {
  EXPECT_EQ(timeoutMessage(std::chrono::duration<double>(requestTimeout)),
            "The on-device model did not answer within 30 s");
  EXPECT_EQ(timeoutMessage(std::chrono::milliseconds(2900)),
            "The on-device model did not answer within 2 s");
}

TEST(Classify, MapsEveryErrorToItsMessageAndCode) {
  using C = GenerationError::Case;
  struct Case {
    ModelError error;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {GenerationError{C::exceededContextWindowSize, "D"},
       "The text is too long for the on-device model: D", "too-long"},
      {GenerationError{C::assetsUnavailable, "D"},
       "Apple Intelligence model assets are unavailable: D", "unavailable"},
      {GenerationError{C::guardrailViolation, "D"},
       "The on-device model declined this text (safety guardrail): D", "refused"},
      {GenerationError{C::unsupportedLanguageOrLocale, "D"},
       "The on-device model does not support this language: D", "unsupported-language"},
      {GenerationError{C::rateLimited, "D"}, "The on-device model is busy: D", "busy"},
      {GenerationError{C::concurrentRequests, "D"}, "The on-device model is busy: D", "busy"},
      {GenerationError{C::refusal, "D"}, "The on-device model refused: D", "refused"},
      {GenerationError{C::unsupportedGuide, "D"}, "D", "error"},
      {GenerationError{C::decodingFailure, "D"}, "D", "error"},
      {GenerationError{C::unknown, "D"}, "D", "error"},
      // Without a description the kind's name stands for it.
      {GenerationError{C::rateLimited, ""}, "The on-device model is busy: rateLimited", "busy"},
      {GenerationError{C::unknown, ""}, "unknown", "error"},
      {CancellationError{}, "Request was cancelled", "timeout"},
      {OtherError{"The network connection was lost."}, "The network connection was lost.",
       "error"},
  };
  for (const auto& c : cases) {
    const Classified got = classify(c.error);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.code, c.code) << c.message;
  }
}

}  // namespace
}  // namespace tolvo::llm
