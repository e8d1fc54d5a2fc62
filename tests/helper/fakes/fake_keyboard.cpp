#include "tests/helper/fakes/fake_keyboard.h"

namespace tolvo::helper::fake {

std::optional<std::string> FakeLayout::textFor(uint16_t keyCode) {
  ++asked[keyCode];
  if (noLayout) return std::nullopt;
  const auto it = keys.find(keyCode);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

bool FakeKeyboardHook::start(Callback callback) {
  if (!startSucceeds) return false;
  callback_ = std::move(callback);
  return true;
}

void FakeKeyboardHook::setSwallowedCodes(const std::set<int64_t>& codes) {
  std::lock_guard<std::mutex> guard(lock_);
  swallowCalls_.push_back(codes);
}

void FakeKeyboardHook::enable() {
  ++enableCalls;
  enabled = true;
}

void FakeKeyboardHook::run(std::chrono::milliseconds timerInterval, std::function<void()> timer) {
  interval = timerInterval;
  for (const KeyEvent& event : script) dispositions.push_back(callback_(event));
  for (int i = 0; i < timerTicks; ++i) timer();
}

void FakeKeyboardHook::shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  ++shutdownCalls_;
}

std::vector<std::set<int64_t>> FakeKeyboardHook::swallowCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return swallowCalls_;
}

int FakeKeyboardHook::shutdownCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return shutdownCalls_;
}

}  // namespace tolvo::helper::fake
