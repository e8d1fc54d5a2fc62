#include "common/cancellation.h"

namespace tolvo {

void Cancellation::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Runs under the lock so that onCancel({}) can promise the wake-up is over.
  if (wake_) wake_();
}

bool Cancellation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Cancellation::onCancel(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
  if (cancelled_ && wake_) wake_();
}

}  // namespace tolvo
