#include "stt/frame/whisper_server.h"

#include "common/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

namespace tolvo::stt {

namespace {

// 10 ms frames for the level measurement.
constexpr size_t kFrameSamples = 160;

size_t samplesOf(double seconds) { return static_cast<size_t>(seconds * kServerRate); }

void appendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::optional<double> number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(trimWhitespaceAndNewlines(it->get<std::string>()));
}

struct Timed {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
};

// A word or segment with text and a sensible time range; none otherwise.
std::optional<Timed> timed(const nlohmann::json& item, const char* textKey) {
  if (!item.is_object()) return std::nullopt;
  Timed out;
  out.text = text(item, textKey);
  const auto start = number(item, "start");
  const auto end = number(item, "end");
  if (out.text.empty() || !start || !end) return std::nullopt;
  out.start = std::max(0.0, *start);
  out.end = std::max(out.start, *end);
  return out;
}

}  // namespace

std::string wavFile(const std::vector<int16_t>& samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  const uint32_t rate = static_cast<uint32_t>(kServerRate);
  std::string out;
  out.reserve(44 + dataBytes);
  out += "RIFF";
  appendLittleEndian(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  appendLittleEndian(out, 16, 4);        // fmt chunk size
  appendLittleEndian(out, 1, 2);         // PCM
  appendLittleEndian(out, 1, 2);         // mono
  appendLittleEndian(out, rate, 4);      // frames per second
  appendLittleEndian(out, rate * 2, 4);  // bytes per second
  appendLittleEndian(out, 2, 2);         // bytes per frame
  appendLittleEndian(out, 16, 2);        // bits per sample
  out += "data";
  appendLittleEndian(out, dataBytes, 4);
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  } else {
    for (const int16_t sample : samples)
      appendLittleEndian(out, static_cast<uint16_t>(sample), 2);
  }
  return out;
}

std::optional<double> confidenceOfLogprob(std::optional<double> logprob) {
  if (!logprob || !std::isfinite(*logprob)) return std::nullopt;
  return std::clamp(std::exp(*logprob), 0.0, 1.0);
}

Expected<AttributedText> transcriptOfAnswer(std::string_view body, double offset) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return EngineError{"the speech server's answer is not JSON"};
  if (const auto error = answer.find("error"); error != answer.end()) {
    std::string message = error->is_string() ? error->get<std::string>() : "";
    if (error->is_object()) message = text(*error, "message");
    return EngineError{"the speech server failed: " + (message.empty() ? "no reason given" : message)};
  }

  std::vector<Timed> segments;
  std::vector<Timed> words;
  const auto addWords = [&](const nlohmann::json& list, std::optional<double> fallback) {
    if (!list.is_array()) return;
    for (const auto& item : list) {
      auto word = timed(item, "word");
      if (!word) continue;
      word->confidence = fallback;
      if (auto p = number(item, "probability")) word->confidence = std::clamp(*p, 0.0, 1.0);
      words.push_back(std::move(*word));
    }
  };
  if (const auto list = answer.find("segments"); list != answer.end() && list->is_array()) {
    for (const auto& item : *list) {
      auto segment = timed(item, "text");
      if (!segment) continue;
      segment->confidence = confidenceOfLogprob(number(item, "avg_logprob"));
      if (const auto inner = item.find("words"); inner != item.end())
        addWords(*inner, segment->confidence);
      segments.push_back(std::move(*segment));
    }
  }
  if (const auto list = answer.find("words"); words.empty() && list != answer.end()) {
    addWords(*list, std::nullopt);
    // Top-level words take the confidence of the segment they lie in.
    for (auto& word : words) {
      for (const auto& segment : segments) {
        if (word.start >= segment.start && word.start < segment.end) {
          word.confidence = segment.confidence;
          break;
        }
      }
    }
  }

  AttributedText out;
  const std::vector<Timed>& runs = words.empty() ? segments : words;
  for (const auto& item : runs) {
    if (!out.runs.empty()) out.runs.push_back(Run{" ", std::nullopt, std::nullopt});
    out.runs.push_back(Run{item.text, TimeRange{offset + item.start, item.end - item.start},
                           item.confidence});
  }
  if (out.runs.empty()) {
    const auto whole = answer.find("text");
    if (whole == answer.end() || !whole->is_string())
      return EngineError{"the speech server's answer has no text"};
    const std::string plain = text(answer, "text");
    if (!plain.empty()) out.runs.push_back(Run{plain, std::nullopt, std::nullopt});
  }
  return out;
}

std::vector<Utterance> PauseDetector::push(const std::vector<int16_t>& samples) {
  std::vector<Utterance> ended;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t at = 0;
  for (; at + kFrameSamples <= pending_.size(); at += kFrameSamples)
    frame(pending_.data() + at, kFrameSamples, ended);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return ended;
}

std::optional<Utterance> PauseDetector::finish() {
  if (!pending_.empty()) {
    std::vector<Utterance> ended;
    frame(pending_.data(), pending_.size(), ended);
    pending_.clear();
  }
  if (!inSpeech_) return std::nullopt;
  return close();
}

void PauseDetector::frame(const int16_t* samples, size_t count, std::vector<Utterance>& ended) {
  double energy = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    energy += s * s;
  }
  const bool speech = std::sqrt(energy / static_cast<double>(count)) > kSpeechLevel;
  const uint64_t frameStart = position_;
  position_ += count;

  if (!inSpeech_) {
    if (!speech) {
      lead_.insert(lead_.end(), samples, samples + count);
      const size_t keep = samplesOf(kLeadSeconds);
      if (lead_.size() > keep)
        lead_.erase(lead_.begin(), lead_.end() - static_cast<std::ptrdiff_t>(keep));
      return;
    }
    inSpeech_ = true;
    silentFrames_ = 0;
    current_ = Utterance{++serial_, frameStart - lead_.size(), std::move(lead_)};
    lead_.clear();
  }
  current_.samples.insert(current_.samples.end(), samples, samples + count);
  silentFrames_ = speech ? 0 : silentFrames_ + 1;
  const double silent = static_cast<double>(silentFrames_ * kFrameSamples) / kServerRate;
  const double length = static_cast<double>(current_.samples.size()) / kServerRate;
  if (silent >= kPauseSeconds || length >= kMaxUtteranceSeconds) ended.push_back(close());
}

Utterance PauseDetector::close() {
  Utterance done = std::move(current_);
  // Of the pause, only its start stays with the utterance.
  const size_t silent = std::min(done.samples.size(), silentFrames_ * kFrameSamples);
  const size_t drop = silent > samplesOf(kTailSeconds) ? silent - samplesOf(kTailSeconds) : 0;
  done.samples.resize(done.samples.size() - drop);
  inSpeech_ = false;
  silentFrames_ = 0;
  current_ = Utterance{};
  return done;
}

}  // namespace tolvo::stt
