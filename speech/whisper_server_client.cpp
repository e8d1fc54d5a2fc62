#include "speech/whisper_server_client.h"

#include "common/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace tolvo::speech {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The words a server put in a failed answer, if any.
std::string serverMessage(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return "";
  const auto error = parsed.find("error");
  if (error != parsed.end() && error->is_string()) return error->get<std::string>();
  if (error != parsed.end() && error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  const auto message = parsed.find("message");
  if (message != parsed.end() && message->is_string()) return message->get<std::string>();
  return "";
}

Error transferError(const http::Result& result) {
  using F = http::Result::Failure;
  switch (result.failure) {
    case F::couldNotConnect: return Error{"the speech server does not answer: " + result.error};
    case F::timedOut: return Error{"the speech server did not answer in time"};
    case F::tooLarge: return Error{"the speech server's answer is too large"};
    case F::cancelled: return Error{"the request was abandoned"};
    default: return Error{"the speech server could not be reached: " + result.error};
  }
}

Error statusError(const http::Result& result) {
  const std::string message = serverMessage(result.body);
  return Error{"the speech server answered HTTP " + std::to_string(result.status) +
               (message.empty() ? "" : ": " + message)};
}

double secondsOf(const std::vector<int16_t>& samples) {
  return static_cast<double>(samples.size()) / kEngineRate;
}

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

// `utf8` (valid, as the JSON reader leaves it) without its control
// characters (C0, DEL, C1) other than tab, line feed and carriage return:
// a server's NUL or escape sequence must not reach a transcript that is
// typed into an application.
std::string withoutControls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) continue;
    // U+0080..U+009F are 0xC2 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      ++i;
      continue;
    }
    out += utf8[i];
  }
  return out;
}

std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(trimWhitespaceAndNewlines(withoutControls(it->get<std::string>())));
}

// A word or segment with text and a time range, held to the `seconds` of
// audio sent (a server's times are not trusted to lie in it); none
// without text or times.
std::optional<TimedWord> timed(const nlohmann::json& item, const char* textKey, double seconds) {
  if (!item.is_object()) return std::nullopt;
  TimedWord out;
  out.text = text(item, textKey);
  const auto start = number(item, "start");
  const auto end = number(item, "end");
  if (out.text.empty() || !start || !end) return std::nullopt;
  out.start = std::clamp(*start, 0.0, seconds);
  out.end = std::clamp(*end, out.start, seconds);
  return out;
}

}  // namespace

std::optional<WhisperServerConfig> WhisperServerConfig::fromEnvironment() {
  auto url = environment("TOLVO_STT_URL");
  if (!url) return std::nullopt;
  return WhisperServerConfig{*url, environment("TOLVO_STT_SERVER_MODEL")};
}

WhisperServerClient::WhisperServerClient(WhisperServerConfig config)
    : config_(std::move(config)),
      base_(http::checkBaseUrl(config_.url).base),
      libraryProblem_(http::transferLibraryProblem()) {}

Error WhisperServerClient::noBase() const {
  if (libraryProblem_) return Error{*libraryProblem_};
  return Error{"the speech server is not on this machine"};
}

Result<Empty> WhisperServerClient::check() {
  if (!base_) return noBase();
  http::Request request;
  request.url = *base_ + "/models";
  request.timeoutMs = kCheckTimeoutMs;
  const http::Result result = connection_.perform(request);
  if (!result.ok()) return transferError(result);
  // A server without a model list (whisper.cpp's) answers 404: it answers.
  if (result.status == 404) return Empty{};
  if (result.status != 200) return statusError(result);
  const auto body = nlohmann::json::parse(result.body, nullptr, false);
  const auto data = body.is_object() ? body.find("data") : body.end();
  if (!body.is_object() || data == body.end() || !data->is_array()) return Empty{};
  std::vector<std::string> ids;
  for (const auto& entry : *data)
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
      ids.push_back(entry["id"].get<std::string>());
  if (config_.model && std::find(ids.begin(), ids.end(), *config_.model) == ids.end())
    return Error{"the speech server does not offer the model " + *config_.model};
  if (ids.empty()) return Error{"the speech server lists no model"};
  return Empty{};
}

Result<Transcription> WhisperServerClient::transcribe(const std::vector<int16_t>& samples,
                                                      const std::string& language,
                                                      const std::string& prompt, double offset,
                                                      Cancellation* cancellation) {
  if (!base_) return noBase();
  std::vector<http::FormPart> parts = {
      {"file", wavFile(samples), "audio.wav", "audio/wav"},
      {"response_format", "verbose_json", std::nullopt, std::nullopt},
      {"temperature", "0", std::nullopt, std::nullopt},
      {"timestamp_granularities[]", "word", std::nullopt, std::nullopt},
      {"timestamp_granularities[]", "segment", std::nullopt, std::nullopt},
  };
  if (config_.model) parts.push_back({"model", *config_.model, std::nullopt, std::nullopt});
  if (!language.empty()) parts.push_back({"language", language, std::nullopt, std::nullopt});
  if (!prompt.empty()) parts.push_back({"prompt", prompt, std::nullopt, std::nullopt});
  http::Multipart form = http::encodeMultipart(parts);

  http::Request request;
  request.url = *base_ + "/audio/transcriptions";
  request.body = std::move(form.body);
  request.contentType = std::move(form.contentType);
  request.timeoutMs =
      kRequestBaseTimeoutMs +
      static_cast<long>(secondsOf(samples) * kRequestSecondsPerAudioSecond * 1000.0);
  const http::Result result = connection_.perform(request, cancellation);
  if (!result.ok()) return transferError(result);
  if (result.status != 200) return statusError(result);
  return transcriptOfAnswer(result.body, offset, secondsOf(samples));
}

std::string wavFile(const std::vector<int16_t>& samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  const uint32_t rate = static_cast<uint32_t>(kEngineRate);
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
    for (const int16_t sample : samples) appendLittleEndian(out, static_cast<uint16_t>(sample), 2);
  }
  return out;
}

std::optional<double> confidenceOfLogprob(std::optional<double> logprob) {
  if (!logprob || !std::isfinite(*logprob)) return std::nullopt;
  return std::clamp(std::exp(*logprob), 0.0, 1.0);
}

Result<Transcription> transcriptOfAnswer(std::string_view body, double offset, double seconds) {
  seconds = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return Error{"the speech server's answer is not JSON"};
  if (const auto error = answer.find("error"); error != answer.end()) {
    std::string message = error->is_string() ? error->get<std::string>() : "";
    if (error->is_object()) message = text(*error, "message");
    return Error{"the speech server failed: " + (message.empty() ? "no reason given" : message)};
  }

  std::vector<TimedWord> segments;
  std::vector<TimedWord> words;
  const auto addWords = [&](const nlohmann::json& list, std::optional<double> fallback) {
    if (!list.is_array()) return;
    for (const auto& item : list) {
      auto word = timed(item, "word", seconds);
      if (!word) continue;
      word->confidence = fallback;
      if (auto p = number(item, "probability")) word->confidence = std::clamp(*p, 0.0, 1.0);
      words.push_back(std::move(*word));
    }
  };
  if (const auto list = answer.find("segments"); list != answer.end() && list->is_array()) {
    for (const auto& item : *list) {
      auto segment = timed(item, "text", seconds);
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

  Transcription out;
  if (const std::string language = text(answer, "language"); language.size() == 2)
    out.language = language;
  out.words = words.empty() ? std::move(segments) : std::move(words);
  for (size_t i = 0; i < out.words.size(); ++i) {
    TimedWord& word = out.words[i];
    if (i > 0) word.text = " " + word.text;
    word.start += offset;
    word.end += offset;
    out.text += word.text;
  }
  if (out.words.empty()) {
    const auto whole = answer.find("text");
    if (whole == answer.end() || !whole->is_string())
      return Error{"the speech server's answer has no text"};
    out.text = text(answer, "text");
  }
  return out;
}

}  // namespace tolvo::speech
