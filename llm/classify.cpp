#include "llm/classify.h"

namespace tolvo::llm {

std::string caseName(GenerationError::Case kind) {
  using C = GenerationError::Case;
  switch (kind) {
    case C::exceededContextWindowSize: return "exceededContextWindowSize";
    case C::assetsUnavailable: return "assetsUnavailable";
    case C::guardrailViolation: return "guardrailViolation";
    case C::unsupportedLanguageOrLocale: return "unsupportedLanguageOrLocale";
    case C::rateLimited: return "rateLimited";
    case C::concurrentRequests: return "concurrentRequests";
    case C::refusal: return "refusal";
    case C::unsupportedGuide: return "unsupportedGuide";
    case C::decodingFailure: return "decodingFailure";
    case C::unknown: break;
  }
  return "unknown";
}

namespace {

Classified classifyGeneration(const GenerationError& error) {
  using C = GenerationError::Case;
  const std::string d =
      error.errorDescription.empty() ? caseName(error.kind) : error.errorDescription;
  switch (error.kind) {
    case C::exceededContextWindowSize:
      return {"The text is too long for the on-device model: " + d, "too-long"};
    case C::assetsUnavailable:
      return {"Apple Intelligence model assets are unavailable: " + d, "unavailable"};
    case C::guardrailViolation:
      return {"The on-device model declined this text (safety guardrail): " + d, "refused"};
    case C::unsupportedLanguageOrLocale:
      return {"The on-device model does not support this language: " + d,
              "unsupported-language"};
    case C::rateLimited:
    case C::concurrentRequests:
      return {"The on-device model is busy: " + d, "busy"};
    case C::refusal:
      return {"The on-device model refused: " + d, "refused"};
    case C::unsupportedGuide:
    case C::decodingFailure:
    case C::unknown:
      break;
  }
  return {d, "error"};
}

struct Classifier {
  Classified operator()(const GenerationError& e) const { return classifyGeneration(e); }
  Classified operator()(const CancellationError&) const {
    return {"Request was cancelled", "timeout"};
  }
  Classified operator()(const OtherError& e) const { return {e.localizedDescription, "error"}; }
};

}  // namespace

Classified classify(const ModelError& error) { return std::visit(Classifier{}, error); }

}  // namespace tolvo::llm
