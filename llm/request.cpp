#include "llm/request.h"

#include "llm/classify.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvo::llm {

namespace {

// A JSON number (or boolean) as a double; every parsed JSON number is
// finite, so no clamping is needed here.
std::optional<double> numberAsDouble(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

// A JSON number (or boolean) as a signed 64-bit integer: fractions truncated
// toward zero, out-of-range values clamped, so no conversion is undefined.
std::optional<int64_t> numberAsInteger(const nlohmann::json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // 2^63 is exactly representable; anything at or above it is out of range.
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The once-only delivery shared by the caller and the model thread.
struct Once {
  std::mutex lock;
  std::condition_variable delivered;
  bool done = false;
  std::optional<Outcome> outcome;

  // Delivers `result` unless an outcome was delivered already.
  void deliver(Outcome result) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (done) return;
      done = true;
      outcome = std::move(result);
    }
    delivered.notify_all();
  }
};

// The threads that run model calls. Requests come one at a time, so in
// steady state one thread serves them all, kept waiting between requests
// (a new thread per request costs a millisecond and more on a busy
// machine). A call abandoned after its time limit may still be stopping
// when the next request comes; that request then gets a thread of its own,
// and the abandoned one ends when its call does, if another thread is
// already waiting. At most one thread waits idle.
class ModelWorkers {
 public:
  // Runs `job` on a waiting thread, or on a new one when none waits.
  void run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiting_ > pending_.size()) {
        pending_.push_back(std::move(job));
        available_.notify_one();
        return;
      }
    }
    std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
  }

 private:
  void serve(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock<std::mutex> guard(mutex_);
      if (waiting_ > pending_.size()) return;  // another thread waits idle already
      ++waiting_;
      available_.wait(guard, [&] { return !pending_.empty(); });
      job = std::move(pending_.front());
      pending_.pop_front();
      --waiting_;
    }
  }

  std::mutex mutex_;
  std::condition_variable available_;
  size_t waiting_ = 0;  // threads inside wait(), including those whose job is pending
  std::deque<std::function<void()>> pending_;
};

// Never destroyed: a waiting thread may outlive main().
ModelWorkers& modelWorkers() {
  static auto* workers = new ModelWorkers;
  return *workers;
}

Outcome outcomeOf(Response&& response) {
  if (auto* text = std::get_if<std::string>(&response)) return OutcomeText{std::move(*text)};
  const Classified c = classify(std::get<ModelError>(response));
  return OutcomeFailure{c.message, c.code};
}

// The model call itself, its failures of any kind made outcomes.
Outcome respondTo(LanguageModelSession& session, const std::string& prompt,
                  const GenerationOptions& options, Cancellation& cancellation) {
  try {
    return outcomeOf(session.respond(prompt, options, cancellation));
  } catch (const std::exception& e) {
    return outcomeOf(ModelError{OtherError{e.what()}});
  } catch (...) {
    return outcomeOf(ModelError{OtherError{"The language model failed"}});
  }
}

using Clock = std::chrono::steady_clock;

// The timer of completeHere: one armed deadline at a time, watched by a
// thread that sleeps until it. Arming and disarming take a lock but wake
// nobody, unless the new deadline comes before the one the thread sleeps
// towards (the first request after an idle spell): the thread wakes at
// most once per limit while requests keep coming, finds the request it
// slept for gone, and sleeps on towards the current one.
class Watchdog {
 public:
  // Arms `deadline`; `fire` runs on the watching thread if it passes before
  // disarm(). Returns the ticket for disarm().
  uint64_t arm(Clock::time_point deadline, std::function<void()> fire) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t ticket = ++lastTicket_;
    armed_ = Armed{ticket, deadline, std::move(fire)};
    if (!watching_) {
      watching_ = true;
      std::thread([this] { watch(); }).detach();
    } else if (deadline < wakeAt_) {
      changed_.notify_one();
    }
    return ticket;
  }

  // True when `ticket` was disarmed before its deadline fired it; false
  // when it had fired (its `fire` has run or is running).
  bool disarm(uint64_t ticket) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!armed_ || armed_->ticket != ticket) return false;
    armed_.reset();
    return true;
  }

 private:
  struct Armed {
    uint64_t ticket;
    Clock::time_point deadline;
    std::function<void()> fire;
  };

  void watch() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      if (!armed_) {
        wakeAt_ = Clock::time_point::max();
        changed_.wait(guard);
        continue;
      }
      if (Clock::now() >= armed_->deadline) break;
      wakeAt_ = armed_->deadline;
      changed_.wait_until(guard, wakeAt_);
    }
    std::function<void()> fire = std::move(armed_->fire);
    armed_.reset();
    // This thread now belongs to `fire`; the next arm() starts a watcher.
    watching_ = false;
    guard.unlock();
    fire();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Armed> armed_;
  uint64_t lastTicket_ = 0;
  bool watching_ = false;  // a thread runs watch()
  Clock::time_point wakeAt_ = Clock::time_point::max();
};

// Never destroyed: the watching thread may outlive main().
Watchdog& watchdog() {
  static auto* dog = new Watchdog;
  return *dog;
}

}  // namespace

namespace {

// Reads `object` into a request; `take` gives a string value's text (a copy
// or a move).
template <typename Json, typename Take>
std::optional<Request> readRequest(Json& object, Take take) {
  if (!object.is_object()) return std::nullopt;
  const auto prompt = object.find("prompt");
  if (prompt == object.end() || !prompt->is_string()) return std::nullopt;
  Request request;
  request.prompt = take(*prompt);
  if (const auto system = object.find("system"); system != object.end() && system->is_string())
    request.system = take(*system);
  if (const auto t = object.find("temperature"); t != object.end())
    request.temperature = numberAsDouble(*t);
  if (const auto m = object.find("maxTokens"); m != object.end())
    request.maxTokens = numberAsInteger(*m);
  return request;
}

}  // namespace

std::optional<Request> Request::fromJson(const nlohmann::json& object) {
  return readRequest(object, [](const nlohmann::json& v) { return v.get<std::string>(); });
}

std::optional<Request> Request::fromJson(nlohmann::json&& object) {
  return readRequest(object, [](nlohmann::json& v) {
    return std::move(v.get_ref<std::string&>());
  });
}

std::string timeoutMessage(std::chrono::duration<double> limit) {
  const double seconds = std::floor(limit.count());
  const long long whole = seconds > 0 ? static_cast<long long>(std::min(seconds, 1e15)) : 0;
  return "The on-device model did not answer within " + std::to_string(whole) + " s";
}

Outcome complete(LanguageModel& model, Request request) {
  return completeWithin(model, std::move(request), std::chrono::duration<double>(requestTimeout));
}

Outcome completeWithin(LanguageModel& model, Request request,
                       std::chrono::duration<double> limit) {
  const GenerationOptions options{request.temperature, request.maxTokens};
  auto once = std::make_shared<Once>();
  auto cancellation = std::make_shared<Cancellation>();
  std::optional<std::string> instructions;
  if (!request.system.empty()) instructions = std::move(request.system);
  std::shared_ptr<LanguageModelSession> session = model.makeSession(std::move(instructions));

  // The model racer. After a timeout nobody waits for it; it holds
  // everything it uses.
  modelWorkers().run([once, cancellation, session, prompt = std::move(request.prompt), options] {
    once->deliver(respondTo(*session, prompt, options, *cancellation));
  });

  // The timer racer: the caller's own bounded wait.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  bool timedOut = false;
  Outcome result = OutcomeFailure{"", "error"};
  {
    std::unique_lock<std::mutex> guard(once->lock);
    once->delivered.wait_until(guard, deadline, [&] { return once->done; });
    if (!once->done) {
      once->done = true;
      timedOut = true;
      once->outcome = OutcomeFailure{timeoutMessage(limit), "timeout"};
    }
    result = std::move(*once->outcome);
  }
  if (timedOut) cancellation->cancel();
  return result;
}

std::optional<Outcome> completeHere(LanguageModel& model, Request request,
                                    std::chrono::duration<double> limit,
                                    std::function<void(Outcome)> onTimeout) {
  const GenerationOptions options{request.temperature, request.maxTokens};
  auto cancellation = std::make_shared<Cancellation>();
  std::optional<std::string> instructions;
  if (!request.system.empty()) instructions = std::move(request.system);
  const std::shared_ptr<LanguageModelSession> session =
      model.makeSession(std::move(instructions));

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const uint64_t ticket =
      watchdog().arm(deadline, [cancellation, limit, onTimeout = std::move(onTimeout)] {
        cancellation->cancel();
        onTimeout(OutcomeFailure{timeoutMessage(limit), "timeout"});
      });
  Outcome outcome = respondTo(*session, request.prompt, options, *cancellation);
  if (!watchdog().disarm(ticket)) return std::nullopt;  // the timeout was delivered
  return outcome;
}

}  // namespace tolvo::llm
