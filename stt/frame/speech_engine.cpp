#include "stt/frame/speech_engine.h"

#include <algorithm>

namespace tolvo::stt {

const char* assetStatusName(AssetStatus status) {
  switch (status) {
    case AssetStatus::unsupported:
      return "unsupported";
    case AssetStatus::supported:
      return "supported";
    case AssetStatus::downloading:
      return "downloading";
    case AssetStatus::installed:
      return "installed";
  }
  return "unsupported";
}

TranscriberSettings presetSettings(Preset preset, const Locale& locale) {
  TranscriberSettings settings;
  settings.locale = locale;
  if (preset == Preset::progressiveTranscription) {
    settings.reportingOptions.volatileResults = true;
    settings.reportingOptions.fastResults = true;
    settings.attributeOptions.audioTimeRange = true;
  }
  return settings;
}

std::string AttributedText::plain() const {
  std::string text;
  for (const auto& run : runs) text += run.text;
  return text;
}

void AttributedText::append(const AttributedText& other) {
  runs.insert(runs.end(), other.runs.begin(), other.runs.end());
}

void ResultChannel::push(TranscriptionResult result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    queue_.push_back(std::move(result));
  }
  changed_.notify_all();
}

void ResultChannel::finish(Status error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

std::optional<TranscriptionResult> ResultChannel::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !queue_.empty() || finished_; });
  if (queue_.empty()) return std::nullopt;
  TranscriptionResult result = std::move(queue_.front());
  queue_.pop_front();
  return result;
}

Status ResultChannel::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void InputSequence::push(AudioBuffer buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    queue_.push_back(std::move(buffer));
  }
  changed_.notify_all();
}

void InputSequence::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

std::optional<AudioBuffer> InputSequence::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !queue_.empty() || finished_; });
  if (queue_.empty()) return std::nullopt;
  AudioBuffer buffer = std::move(queue_.front());
  queue_.pop_front();
  return buffer;
}

Progress::Observation::Observation(Observation&& other) noexcept
    : progress_(other.progress_), id_(other.id_) {
  other.progress_ = nullptr;
}

Progress::Observation& Progress::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    invalidate();
    progress_ = other.progress_;
    id_ = other.id_;
    other.progress_ = nullptr;
  }
  return *this;
}

void Progress::Observation::invalidate() {
  if (progress_ == nullptr) return;
  progress_->remove(id_);
  progress_ = nullptr;
}

double Progress::fractionCompleted() const {
  std::lock_guard<std::mutex> lock(fractionMutex_);
  return fraction_;
}

void Progress::setFractionCompleted(double fraction) {
  {
    std::lock_guard<std::mutex> lock(fractionMutex_);
    fraction_ = fraction;
  }
  std::lock_guard<std::mutex> lock(observersMutex_);
  for (const auto& [id, handler] : observers_) handler();
}

Progress::Observation Progress::observe(std::function<void()> onChange) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  const uint64_t id = nextId_++;
  observers_.emplace_back(id, std::move(onChange));
  return Observation(this, id);
}

void Progress::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace tolvo::stt
