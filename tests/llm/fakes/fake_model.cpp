#include "tests/llm/fakes/fake_model.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tolvo::llm::test {

namespace {

class FakeSession final : public LanguageModelSession {
 public:
  FakeSession(std::shared_ptr<FakeModel::Shared> shared, FakeStep step,
              std::optional<std::string> instructions)
      : shared_(std::move(shared)), step_(std::move(step)), instructions_(std::move(instructions)) {}

  Response respond(const std::string& prompt, const GenerationOptions& options,
                   Cancellation& cancellation) override {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    cancellation.onCancel([&] {
      std::lock_guard<std::mutex> lock(mutex);
      cancelled = true;
      wake.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (step_.hangs) {
        wake.wait(lock, [&] { return cancelled; });
      } else if (step_.stopsOnCancel) {
        wake.wait_for(lock, step_.delay, [&] { return cancelled; });
      } else {
        lock.unlock();
        std::this_thread::sleep_for(step_.delay);
      }
    }
    cancellation.onCancel({});
    const bool sawCancel = cancellation.isCancelled();
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->calls.push_back(
          {instructions_, prompt, options, sawCancel, static_cast<long>(syscall(SYS_gettid))});
    }
    shared_->changed.notify_all();
    if (step_.throws) throw std::runtime_error("fake model exploded");
    if (sawCancel && (step_.stopsOnCancel || step_.hangs)) return ModelError{CancellationError{}};
    if (step_.response) return *step_.response;
    return std::string("reply to: ") + prompt;
  }

 private:
  std::shared_ptr<FakeModel::Shared> shared_;
  FakeStep step_;
  std::optional<std::string> instructions_;
};

}  // namespace

FakeModel::FakeModel() : shared_(std::make_shared<Shared>()) {}

void FakeModel::script(FakeStep step) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->steps.push_back(std::move(step));
}

std::vector<FakeCall> FakeModel::calls() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->calls;
}

bool FakeModel::waitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->calls.size() >= count; });
}

std::unique_ptr<LanguageModelSession> FakeModel::makeSession(
    std::optional<std::string> instructions) {
  FakeStep step;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->steps.empty()) {
      step = std::move(shared_->steps.front());
      shared_->steps.pop_front();
    }
  }
  return std::make_unique<FakeSession>(shared_, std::move(step), std::move(instructions));
}

}  // namespace tolvo::llm::test
