// The race of a completion against its time limit, with the scripted model.

#include "llm/request.h"
#include "tests/llm/fakes/fake_model.h"

#include <gtest/gtest.h>

namespace tolvo::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeModel;
using test::FakeStep;

// Long enough never to run out in these tests: a completion that waited for
// its limit instead of the answer would hold the test until CTest ends it.
constexpr auto kNoLimit = std::chrono::hours(1);

Request request(std::string prompt, std::string system = "") {
  Request r;
  r.prompt = std::move(prompt);
  r.system = std::move(system);
  return r;
}

TEST(Complete, ReturnsTheAnswerWithoutWaitingForTheLimit) {
  FakeModel model;
  model.script({.delay = 20ms, .response = Response{std::string("  spaced answer \n")}});
  Request r = request("fix this", "be brief");
  r.temperature = 0.25;
  r.maxTokens = 7;
  const Outcome outcome = completeWithin(model, r, kNoLimit);
  ASSERT_TRUE(std::holds_alternative<OutcomeText>(outcome));
  EXPECT_EQ(std::get<OutcomeText>(outcome).text, "  spaced answer \n");
  ASSERT_TRUE(model.waitForCalls(1, 5s));
  const auto call = model.calls().at(0);
  EXPECT_EQ(call.instructions, "be brief");
  EXPECT_EQ(call.prompt, "fix this");
  EXPECT_EQ(call.options.temperature, 0.25);
  EXPECT_EQ(call.options.maximumResponseTokens, 7);
  EXPECT_FALSE(call.cancelled);
}

TEST(Complete, EmptySystemMeansNoInstructionsAndAbsentOptionsStayAbsent) {
  FakeModel model;
  completeWithin(model, request("p", ""), kNoLimit);
  ASSERT_TRUE(model.waitForCalls(1, 5s));
  const auto call = model.calls().at(0);
  EXPECT_EQ(call.instructions, std::nullopt);
  EXPECT_EQ(call.options.temperature, std::nullopt);
  EXPECT_EQ(call.options.maximumResponseTokens, std::nullopt);
}

TEST(Complete, ClassifiesModelErrorsAndExceptions) {
  FakeModel model;
  model.script({.response = Response{ModelError{
                    GenerationError{GenerationError::Case::rateLimited, "slow down"}}}});
  model.script({.throws = true, .response = std::nullopt});
  const Outcome busy = completeWithin(model, request("a"), kNoLimit);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(busy));
  EXPECT_EQ(std::get<OutcomeFailure>(busy).message, "The on-device model is busy: slow down");
  EXPECT_EQ(std::get<OutcomeFailure>(busy).code, "busy");
  const Outcome thrown = completeWithin(model, request("b"), kNoLimit);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(thrown));
  EXPECT_EQ(std::get<OutcomeFailure>(thrown).message, "fake model exploded");
  EXPECT_EQ(std::get<OutcomeFailure>(thrown).code, "error");
}

TEST(Complete, TimesOutAndCancelsTheModelCall) {
  FakeModel model;
  model.script({.hangs = true, .throws = false, .response = std::nullopt});
  const auto limit = 100ms;
  const Outcome outcome = completeWithin(model, request("never"), limit);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(outcome));
  EXPECT_EQ(std::get<OutcomeFailure>(outcome).message, timeoutMessage(limit));
  EXPECT_EQ(std::get<OutcomeFailure>(outcome).code, "timeout");
  // The hanging call ends only through cancellation.
  ASSERT_TRUE(model.waitForCalls(1, 5s));
  EXPECT_TRUE(model.calls().at(0).cancelled);
}

TEST(Complete, DropsALateAnswerAndServesTheNextRequest) {
  FakeModel model;
  // Due seconds after the limit, so no stall of the timer can let it in.
  model.script({.delay = 3s, .stopsOnCancel = false,
                .response = Response{std::string("too late")}});
  const Outcome late = completeWithin(model, request("slow"), 50ms);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(late));
  EXPECT_EQ(std::get<OutcomeFailure>(late).code, "timeout");
  const Outcome next = completeWithin(model, request("next"), kNoLimit);
  ASSERT_TRUE(std::holds_alternative<OutcomeText>(next));
  EXPECT_EQ(std::get<OutcomeText>(next).text, "reply to: next");
  // The late call finishes after the caller has gone; it must not disturb
  // anything (the thread sanitizer watches this).
  ASSERT_TRUE(model.waitForCalls(2, 5s));
}

TEST(Complete, DeliversExactlyOneOutcomeWhenBothRacersFinishTogether) {
  FakeModel model;
  constexpr int kRounds = 200;
  int texts = 0, timeouts = 0;
  for (int i = 0; i < kRounds; ++i) {
    model.script({.delay = 2ms, .stopsOnCancel = false, .response = Response{std::string("t")}});
    const Outcome outcome = completeWithin(model, request("race"), 2ms);
    if (const auto* text = std::get_if<OutcomeText>(&outcome)) {
      EXPECT_EQ(text->text, "t");
      ++texts;
    } else {
      EXPECT_EQ(std::get<OutcomeFailure>(outcome).code, "timeout");
      ++timeouts;
    }
  }
  EXPECT_EQ(texts + timeouts, kRounds);
  ASSERT_TRUE(model.waitForCalls(kRounds, 10s));
}

}  // namespace
}  // namespace tolvo::llm
