#pragma once
// A one-way cancellation flag shared by a caller and a running call that
// blocks (an HTTP exchange, a model call). Thread-safe.

#include <functional>
#include <mutex>

namespace tolvo {

class Cancellation {
 public:
  // Sets the flag and runs the registered wake-up, once. Idempotent.
  void cancel();
  bool isCancelled() const;
  // Registers `wake` to run when cancel() is called (at once, on this
  // thread, if it already was); an empty function unregisters. After the
  // call that unregisters returns, the old wake-up is not running and will
  // not run.
  void onCancel(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> wake_;
};

}  // namespace tolvo
