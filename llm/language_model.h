#pragma once
// The language model seam of tolvo-llm: what the request logic needs of a
// model, in the terms the host protocol uses. The Linux backend is a local
// OpenAI-compatible chat-completions server (linux_model_server.h); tests
// use a scripted fake.
//
// A session is made for one request and then belongs to the thread that
// runs it; it must not refer back to the model object that made it, because
// a call abandoned after the time limit may outlive the caller.

#include "common/cancellation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tolvo::llm {

// Whether the model can be used now, and if not, why.
enum class Availability {
  available,
  deviceNotEligible,
  appleIntelligenceNotEnabled,
  modelNotReady,
  otherReason,
};

// Absent values leave the model's own defaults in force.
struct GenerationOptions {
  std::optional<double> temperature;
  std::optional<int64_t> maximumResponseTokens;
};

// A failure that the model itself reports, by kind. `errorDescription` may
// be empty, in which case the kind's name stands for it.
struct GenerationError {
  enum class Case {
    exceededContextWindowSize,
    assetsUnavailable,
    guardrailViolation,
    unsupportedLanguageOrLocale,
    rateLimited,
    concurrentRequests,
    refusal,
    unsupportedGuide,
    decodingFailure,
    // A kind this program does not know (a newer model server's).
    unknown,
  };
  Case kind = Case::unknown;
  std::string errorDescription;
};

// The call stopped because it was cancelled.
struct CancellationError {};

// Any other failure (a connection that broke, a library error).
struct OtherError {
  std::string localizedDescription;
};

using ModelError = std::variant<GenerationError, CancellationError, OtherError>;

// The answer text, exactly as the model gave it, or the error.
using Response = std::variant<std::string, ModelError>;

class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Sends `prompt` with the session's instructions and `options`, blocks
  // until the model answers or fails, and returns the result. Once
  // `cancellation` fires the call ends soon with CancellationError and
  // releases what it holds (for a server: the connection is closed).
  // Called at most once, from one thread.
  virtual Response respond(const std::string& prompt, const GenerationOptions& options,
                           Cancellation& cancellation) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // The current state. May block briefly (a server backend asks the server,
  // bounded by its own short limit). Called from the main thread.
  virtual Availability availability() = 0;
  // A fresh session with no conversation behind it; `instructions` become
  // the system message when present. Called from the main thread.
  virtual std::unique_ptr<LanguageModelSession> makeSession(
      std::optional<std::string> instructions) = 0;
};

}  // namespace tolvo::llm
