#include "tests/helper/fakes/fake_injector.h"

#include <algorithm>
#include <cstdio>

namespace tolvo::helper::fake {

bool FakeInjector::openSource() {
  ++openSourceCalls;
  return sourceAvailable;
}

bool FakeInjector::post(const KeyPost& event) {
  if (unmakeable.count(event.keyCode)) return false;
  posts.push_back(event);
  std::string line = std::string(event.keyDown ? "down " : "up ") + std::to_string(event.keyCode);
  if (event.flags) {
    char hex[32];
    std::snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(*event.flags));
    line += hex;
  } else {
    line += " -";
  }
  if (!event.text.empty()) line += " text=" + std::to_string(event.text.size());
  log.push_back(line);
  return true;
}

void FakeInjector::beginText(std::u16string_view text) { begunTexts.emplace_back(text); }

bool FakeInjector::textStopped() {
  const auto textPosts = static_cast<size_t>(std::count_if(
      posts.begin(), posts.end(), [](const KeyPost& p) { return !p.text.empty(); }));
  return stopAfterTextPosts && textPosts >= *stopAfterTextPosts;
}

TextOutcome FakeInjector::endText() {
  ++endTextCalls;
  return outcome;
}

Pause FakeInjector::pause() {
  return [this](std::chrono::microseconds d) { log.push_back("pause " + std::to_string(d.count())); };
}

}  // namespace tolvo::helper::fake
