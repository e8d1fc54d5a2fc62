#pragma once
// Turns any error of a model call into a sentence for the user and a stable
// code for the host. The codes form a closed vocabulary: "timeout",
// "too-long", "unavailable", "refused", "busy", "unsupported-language",
// "error", plus "bad-request" from the serve loop and the usage check.
// Pure.

#include "llm/language_model.h"

#include <string>

namespace tolvo::llm {

struct Classified {
  std::string message;
  std::string code;
};

Classified classify(const ModelError& error);

// The name of a generation-error kind, e.g. "rateLimited".
std::string caseName(GenerationError::Case kind);

}  // namespace tolvo::llm
