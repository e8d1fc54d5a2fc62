#pragma once
// One request to the model and its completion under a fixed time limit.

#include "llm/language_model.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tolvo::llm {

struct Request {
  std::string system;  // empty: no instructions
  std::string prompt;
  std::optional<double> temperature;
  std::optional<int64_t> maxTokens;

  // Reads a request from a JSON value. Returns std::nullopt when it is not
  // an object or "prompt" is missing or not a string. "system" other than a
  // string reads as empty. "temperature" and "maxTokens" take any JSON number
  // (a boolean counts as 1 or 0; a string never does; null is absent);
  // "maxTokens" is truncated toward zero and clamped to the 64-bit range.
  static std::optional<Request> fromJson(const nlohmann::json& object);
  // The same, moving the texts out of `object` instead of copying them (a
  // prompt may be a megabyte).
  static std::optional<Request> fromJson(nlohmann::json&& object);
};

struct OutcomeText {
  std::string text;  // exactly as the model returned it
};

struct OutcomeFailure {
  std::string message;
  std::string code;
};

using Outcome = std::variant<OutcomeText, OutcomeFailure>;

// Every completion, the warm-up included, ends within this many seconds.
inline constexpr double requestTimeout = 30.0;

// "The on-device model did not answer within N s", N the limit in whole
// seconds.
std::string timeoutMessage(std::chrono::duration<double> limit);

// Runs `request` in a fresh session of `model` and returns its outcome, or
// the "timeout" failure when the model has not answered within
// requestTimeout; the abandoned call is then cancelled and its late result
// dropped. Exactly one outcome is delivered, whichever racer comes first.
// The model call runs on a kept worker thread (a new one only while an
// abandoned call is still stopping); that call may outlive this one by as
// long as the session takes to stop after cancellation.
// The request is taken by value: its texts move on to the model thread.
Outcome complete(LanguageModel& model, Request request);

// complete() with a limit other than requestTimeout.
Outcome completeWithin(LanguageModel& model, Request request,
                       std::chrono::duration<double> limit);

// The same race for a caller that can go on from another thread, with no
// hand-over between threads while the model answers in time. The model call
// runs on the calling thread, watched by a kept watchdog thread that is not
// woken per request. Exactly one of two things happens:
// - the call ends within `limit`: its outcome is returned on the calling
//   thread and `onTimeout` never runs;
// - the limit comes first: the call is cancelled and `onTimeout` runs on
//   the watchdog thread with the "timeout" failure; that thread then
//   belongs to `onTimeout` (it may carry on with the caller's work, and
//   another thread takes over the watch). The calling thread gets
//   std::nullopt once its abandoned call has ended, and must then leave the
//   caller's work alone.
std::optional<Outcome> completeHere(LanguageModel& model, Request request,
                                    std::chrono::duration<double> limit,
                                    std::function<void(Outcome)> onTimeout);

}  // namespace tolvo::llm
