// The race of a completion against its time limit, with the scripted model.

#include "llm/request.h"
#include "tests/llm/fakes/fake_model.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tolvo::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeModel;
using test::FakeStep;

// Long enough never to run out in these tests: a completion that waited for
// its limit instead of the answer would hold the test until CTest ends it.
constexpr auto kNoLimit = std::chrono::hours(1);

// A bound on a wait that only a fault makes long: a completion that missed
// its wake-up comes back as a timeout after it instead of hanging the test.
constexpr auto kHangBound = std::chrono::seconds(20);

// The scheduler state of thread `tid` of this process ('R' running, 'S'
// asleep in a blocking wait, ...), or '?' when it cannot be read.
char threadState(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  const auto end = line.rfind(')');  // the name in parentheses may hold anything
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// Waits until thread `tid` sleeps in a blocking wait; false if it is still
// awake after the bound (a thread that spins or yields between requests
// is 'R' nearly always and would end here only by chance).
bool waitUntilAsleep(long tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (threadState(tid) == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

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

// Between requests the kept model thread sleeps in a blocking wait; the
// next request wakes it (the same thread answers it), and a request with
// no answer still ends at its limit, after which the next one is served.
TEST(Complete, ModelThreadSleepsUntilTheNextRequestAndTheLimitStillHolds) {
  FakeModel model;
  const Outcome first = completeWithin(model, request("first"), kHangBound);
  ASSERT_TRUE(std::holds_alternative<OutcomeText>(first));
  ASSERT_TRUE(model.waitForCalls(1, 5s));
  const long worker = model.calls().at(0).threadId;
  ASSERT_TRUE(waitUntilAsleep(worker)) << "state " << threadState(worker);

  for (const char* prompt : {"second", "third"}) {
    const Outcome woken = completeWithin(model, request(prompt), kHangBound);
    ASSERT_TRUE(std::holds_alternative<OutcomeText>(woken))
        << std::get<OutcomeFailure>(woken).code;
    EXPECT_EQ(std::get<OutcomeText>(woken).text, std::string("reply to: ") + prompt);
    ASSERT_TRUE(waitUntilAsleep(worker)) << "state " << threadState(worker);
  }
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].threadId, worker);
  EXPECT_EQ(calls[2].threadId, worker);

  // Nothing arrives for the caller's wait: the limit ends it.
  model.script({.hangs = true, .response = std::nullopt});
  const Outcome none = completeWithin(model, request("never"), 100ms);
  ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(none));
  EXPECT_EQ(std::get<OutcomeFailure>(none).code, "timeout");
  ASSERT_TRUE(model.waitForCalls(4, 5s));
  EXPECT_TRUE(model.calls().at(3).cancelled);

  const Outcome after = completeWithin(model, request("after"), kHangBound);
  ASSERT_TRUE(std::holds_alternative<OutcomeText>(after));
  EXPECT_EQ(std::get<OutcomeText>(after).text, "reply to: after");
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

long thisThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// What the timeout handlers of completeHere saw, from whichever thread.
// Handlers hold it shared: one may still be returning when the test ends.
struct Timeouts : std::enable_shared_from_this<Timeouts> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Outcome, long>> seen;  // outcome, thread

  std::function<void(Outcome)> handler() {
    return [self = shared_from_this()](Outcome outcome) {
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.emplace_back(std::move(outcome), thisThreadId());
      }
      self->changed.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

// In time, the call runs on the caller's own thread and its outcome comes
// back there; the timeout handler never runs.
TEST(CompleteHere, AnswersOnTheCallingThreadWithoutTheTimeout) {
  FakeModel model;
  model.script({.delay = 20ms, .response = Response{std::string("first answer")}});
  model.script({.response = Response{ModelError{
                    GenerationError{GenerationError::Case::guardrailViolation, "no"}}}});
  model.script({.throws = true, .response = std::nullopt});
  auto timeouts = std::make_shared<Timeouts>();
  Request r = request("p", "be brief");
  r.temperature = 0.5;
  const auto first = completeHere(model, r, kHangBound, timeouts->handler());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<OutcomeText>(*first));
  EXPECT_EQ(std::get<OutcomeText>(*first).text, "first answer");
  const auto refused = completeHere(model, request("q"), kHangBound, timeouts->handler());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(std::get<OutcomeFailure>(*refused).code, "refused");
  const auto thrown = completeHere(model, request("t"), kHangBound, timeouts->handler());
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(std::get<OutcomeFailure>(*thrown).message, "fake model exploded");

  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].instructions, "be brief");
  EXPECT_EQ(calls[0].options.temperature, 0.5);
  for (const auto& call : calls) {
    EXPECT_EQ(call.threadId, thisThreadId());
    EXPECT_FALSE(call.cancelled);
  }
  EXPECT_EQ(timeouts->count(), 0u);
}

// With no answer, the limit still ends the request: the handler gets the
// timeout failure on another thread, the call is cancelled, and the caller
// learns that it was left behind once its call has stopped. A model that
// goes on after cancellation does not hold up the handler.
TEST(CompleteHere, TheLimitDeliversTheTimeoutElsewhereAndCancelsTheCall) {
  for (const bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "stops on cancellation" : "answers late");
    FakeModel model;
    if (stops)
      model.script({.hangs = true, .response = std::nullopt});
    else
      model.script({.delay = 3s, .stopsOnCancel = false,
                    .response = Response{std::string("too late")}});
    auto timeouts = std::make_shared<Timeouts>();
    const auto limit = 100ms;
    std::optional<std::optional<Outcome>> returned;
    std::thread caller([&] {
      returned = completeHere(model, request("never"), limit, timeouts->handler());
    });
    // The handler runs while the late call still holds the caller.
    ASSERT_TRUE(timeouts->waitFor(1));
    caller.join();
    ASSERT_TRUE(returned.has_value());
    EXPECT_FALSE(returned->has_value());
    ASSERT_EQ(timeouts->count(), 1u);
    const auto& [outcome, thread] = timeouts->seen.at(0);
    ASSERT_TRUE(std::holds_alternative<OutcomeFailure>(outcome));
    EXPECT_EQ(std::get<OutcomeFailure>(outcome).message, timeoutMessage(limit));
    EXPECT_EQ(std::get<OutcomeFailure>(outcome).code, "timeout");
    ASSERT_TRUE(model.waitForCalls(1, 5s));
    EXPECT_NE(thread, model.calls().at(0).threadId);
    EXPECT_TRUE(model.calls().at(0).cancelled);
  }
}

// The thread a timeout handed over carries on with the caller's work (as
// the serve loop does): its next requests are answered on it, and a
// second timeout is watched by a new watchdog thread.
TEST(CompleteHere, TheHandedOverThreadCarriesOnAndIsWatchedInTurn) {
  FakeModel model;
  model.script({.hangs = true, .response = std::nullopt});  // first: times out
  model.script({});                                         // answered on the new thread
  model.script({.hangs = true, .response = std::nullopt});  // times out again
  // Shared with the handlers, which may still be returning when the test
  // ends.
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    void note(std::string entry) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
      }
      changed.notify_all();
    }
  };
  auto shared = std::make_shared<Log>();
  const std::function<void(Outcome)> second = [shared](Outcome timeout) {
    shared->note("timeout 2: " + std::get<OutcomeFailure>(timeout).code);
  };
  const auto first = [shared, second, &model](Outcome timeout) {
    shared->note("timeout 1: " + std::get<OutcomeFailure>(timeout).code);
    const auto answered = completeHere(model, request("next"), kHangBound, second);
    shared->note(answered ? "answered: " + std::get<OutcomeText>(*answered).text : "lost");
    const auto again = completeHere(model, request("hang again"), 50ms, second);
    shared->note(again ? "no timeout" : "left behind again");
  };

  EXPECT_FALSE(completeHere(model, request("hang"), 50ms, first).has_value());
  std::unique_lock<std::mutex> lock(shared->mutex);
  auto& log = shared->entries;
  ASSERT_TRUE(shared->changed.wait_for(lock, 10s, [&] { return log.size() >= 4; }));
  // The second timeout's handler and the thread it left behind run at the
  // same time: their two entries may come in either order.
  std::sort(log.begin() + 2, log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"timeout 1: timeout", "answered: reply to: next",
                                           "left behind again", "timeout 2: timeout"}));
  lock.unlock();
  ASSERT_TRUE(model.waitForCalls(3, 5s));
  // Calls are recorded as they end, and the first may end after the next
  // has begun: found by prompt.
  std::map<std::string, test::FakeCall> calls;
  for (const auto& call : model.calls()) calls[call.prompt] = call;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls["hang"].cancelled);
  EXPECT_EQ(calls["hang"].threadId, thisThreadId());
  EXPECT_NE(calls["next"].threadId, thisThreadId());
  EXPECT_FALSE(calls["next"].cancelled);
  EXPECT_EQ(calls["hang again"].threadId, calls["next"].threadId);
  EXPECT_TRUE(calls["hang again"].cancelled);
}

// An answer and the limit at the same instant: exactly one of them is
// delivered, every time.
TEST(CompleteHere, DeliversExactlyOneOutcomeWhenBothFinishTogether) {
  FakeModel model;
  constexpr int kRounds = 200;
  auto timeouts = std::make_shared<Timeouts>();
  int answered = 0, leftBehind = 0;
  for (int i = 0; i < kRounds; ++i) {
    model.script({.delay = 2ms, .stopsOnCancel = false, .response = Response{std::string("t")}});
    const auto outcome = completeHere(model, request("race"), 2ms, timeouts->handler());
    if (outcome) {
      EXPECT_EQ(std::get<OutcomeText>(*outcome).text, "t");
      ++answered;
    } else {
      ++leftBehind;
      ASSERT_TRUE(timeouts->waitFor(static_cast<size_t>(leftBehind)));
    }
  }
  EXPECT_EQ(answered + leftBehind, kRounds);
  EXPECT_EQ(timeouts->count(), static_cast<size_t>(leftBehind));
}

}  // namespace
}  // namespace tolvo::llm
