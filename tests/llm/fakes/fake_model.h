#pragma once
// A scripted language model for unit tests. Each session takes the next
// scripted step (in the order sessions are made); with no step left it
// answers "reply to: PROMPT" at once. Every finished call is recorded.
// Sessions share the script and the record with the model through a
// shared state, so a call abandoned after a timeout may outlive the model.

#include "llm/language_model.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::llm::test {

struct FakeStep {
  // How long the model takes before it answers.
  std::chrono::milliseconds delay{0};
  // Stop at once with CancellationError when cancelled (as a real model
  // does); false keeps going and answers late.
  bool stopsOnCancel = true;
  // Never answer on its own; only cancellation ends the call.
  bool hangs = false;
  // Throw instead of answering.
  bool throws = false;
  // The answer; absent means "reply to: PROMPT".
  std::optional<Response> response;
};

struct FakeCall {
  std::optional<std::string> instructions;
  std::string prompt;
  GenerationOptions options;
  bool cancelled = false;  // the cancellation had fired when the call ended
  long threadId = 0;       // the kernel's id of the thread that ran the call
};

class FakeModel final : public LanguageModel {
 public:
  FakeModel();

  Availability state = Availability::available;

  void script(FakeStep step);
  // Calls that have finished, in the order they finished.
  std::vector<FakeCall> calls() const;
  // Waits until `count` calls have finished; false on timeout.
  bool waitForCalls(size_t count, std::chrono::milliseconds timeout) const;

  Availability availability() override { return state; }
  std::unique_ptr<LanguageModelSession> makeSession(
      std::optional<std::string> instructions) override;

  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<FakeStep> steps;
    std::vector<FakeCall> calls;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::llm::test
