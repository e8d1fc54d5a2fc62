#include "tests/helper/fakes/fake_speech.h"

#include <algorithm>

namespace tolvo::helper::fake {

namespace {

class FakeTask : public SpeechTask {
 public:
  explicit FakeTask(FakeSpeechServices& services) : services_(services) {}
  void cancel() override { services_.noteCancel(); }

 private:
  FakeSpeechServices& services_;
};

class FakeRecognizer : public SpeechRecognizer {
 public:
  explicit FakeRecognizer(FakeSpeechServices& services) : services_(services) {}
  bool isAvailable() override { return services_.available; }
  bool supportsOnDeviceRecognition() override { return services_.onDevice; }
  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    services_.startRecognition(request, std::move(handler));
    return std::make_unique<FakeTask>(services_);
  }

 private:
  FakeSpeechServices& services_;
};

}  // namespace

FakeSpeechServices::~FakeSpeechServices() { finishDeliveries(); }

SpeechAuthorization FakeSpeechServices::authorizationStatus() { return status; }

void FakeSpeechServices::requestAuthorization(std::function<void(SpeechAuthorization)> handler) {
  std::lock_guard<std::mutex> held(lock_);
  ++authorizationRequests_;
  if (!decision) return;
  threads_.emplace_back([handler = std::move(handler), value = *decision, delay = decisionDelay] {
    std::this_thread::sleep_for(delay);
    handler(value);
  });
}

std::unique_ptr<SpeechRecognizer> FakeSpeechServices::recognizerFor(const std::string& localeId) {
  {
    std::lock_guard<std::mutex> held(lock_);
    ++recognizerRequests_;
  }
  if (supportedLocales.count(localeId) == 0) return nullptr;
  return std::make_unique<FakeRecognizer>(*this);
}

bool FakeSpeechServices::fileExists(const std::string& path) {
  return existingFiles.count(path) != 0;
}

void FakeSpeechServices::startRecognition(const SpeechRequest& request,
                                          SpeechResultHandler handler) {
  std::lock_guard<std::mutex> held(lock_);
  requests_.push_back(request);
  const size_t immediate = std::min(immediateDeliveries, deliveries.size());
  for (size_t i = 0; i < immediate; ++i) handler(deliveries[i].result, deliveries[i].error);
  if (immediate == deliveries.size()) return;
  const std::vector<SpeechDelivery> script(deliveries.begin() + immediate, deliveries.end());
  threads_.emplace_back([handler = std::move(handler), script] {
    for (const auto& delivery : script) {
      std::this_thread::sleep_for(delivery.delay);
      handler(delivery.result, delivery.error);
    }
  });
}

void FakeSpeechServices::noteCancel() {
  std::lock_guard<std::mutex> held(lock_);
  ++cancels_;
}

int FakeSpeechServices::authorizationRequests() {
  std::lock_guard<std::mutex> held(lock_);
  return authorizationRequests_;
}

int FakeSpeechServices::recognizerRequests() {
  std::lock_guard<std::mutex> held(lock_);
  return recognizerRequests_;
}

std::vector<SpeechRequest> FakeSpeechServices::recognitionRequests() {
  std::lock_guard<std::mutex> held(lock_);
  return requests_;
}

int FakeSpeechServices::cancels() {
  std::lock_guard<std::mutex> held(lock_);
  return cancels_;
}

void FakeSpeechServices::finishDeliveries() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> held(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tolvo::helper::fake
