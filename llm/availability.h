#pragma once
// The model's availability as the host sees it: a yes/no and one sentence
// for the user. Pure.

#include "llm/language_model.h"

#include <string>

namespace tolvo::llm {

struct AvailabilityAnswer {
  bool available = false;
  std::string reason;
};

// The fixed sentence for each state (none ends with a full stop).
AvailabilityAnswer availabilityReason(Availability state);

}  // namespace tolvo::llm
