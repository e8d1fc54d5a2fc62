#include "llm/availability.h"

namespace tolvo::llm {

AvailabilityAnswer availabilityReason(Availability state) {
  switch (state) {
    case Availability::available:
      return {true, "Apple Intelligence model is ready"};
    case Availability::deviceNotEligible:
      return {false,
              "This Mac is not eligible for Apple Intelligence (needs Apple Silicon and a "
              "supported region and language)"};
    case Availability::appleIntelligenceNotEnabled:
      return {false,
              "Apple Intelligence is not enabled. Turn it on in System Settings > Apple "
              "Intelligence & Siri"};
    case Availability::modelNotReady:
      return {false,
              "The Apple Intelligence model is not ready yet (still downloading or preparing). "
              "Try again in a few minutes"};
    case Availability::otherReason:
      break;
  }
  return {false, "Apple Intelligence model is unavailable"};
}

}  // namespace tolvo::llm
