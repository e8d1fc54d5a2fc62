#include "stt/frame/output.h"

#include "common/json_writer.h"
#include "common/process_guard.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tolvo::stt::Out {

namespace {

nlohmann::json toJson(const Segment& segment) {
  nlohmann::json j = {{"text", segment.text}, {"start", segment.start}, {"end", segment.end}};
  if (segment.confidence) j["confidence"] = *segment.confidence;
  return j;
}

std::optional<std::string> finish(const nlohmann::json& value) {
  auto text = tolvo::json::write(value);
  if (!text) return std::nullopt;
  *text += '\n';
  return text;
}

// One write(2) per line; a pipe may still take a long line in parts, so
// the rest follows at once.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void emitLine(const std::optional<std::string>& text) {
  if (text) writeAll(STDOUT_FILENO, *text);
}

}  // namespace

std::optional<std::string> line(const FileResult& value) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& segment : value.segments) segments.push_back(toJson(segment));
  nlohmann::json j = {{"type", value.type},
                      {"engine", value.engine},
                      {"locale", value.locale},
                      {"text", value.text},
                      {"segments", std::move(segments)},
                      {"audioSeconds", value.audioSeconds},
                      {"wallSeconds", value.wallSeconds}};
  if (value.path) j["path"] = *value.path;
  return finish(j);
}

std::optional<std::string> line(const StreamEvent& value) {
  nlohmann::json j = {{"type", value.type}, {"text", value.text}};
  if (value.start) j["start"] = *value.start;
  if (value.end) j["end"] = *value.end;
  return finish(j);
}

std::optional<std::string> line(const StringMap& value) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, text] : value) j[key] = text;
  return finish(j);
}

void emit(const FileResult& value) { emitLine(line(value)); }
void emit(const StreamEvent& value) { emitLine(line(value)); }
void emit(const StringMap& value) { emitLine(line(value)); }

void text(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void err(std::string_view message) {
  std::string text(message);
  text += '\n';
  writeAll(STDERR_FILENO, text);
}

void fail(int32_t code, const std::string& message) {
  emit(StringMap{{"type", "error"}, {"message", message}, {"code", std::to_string(code)}});
  exit(code);
}

namespace {
std::mutex loadFailureLock;
int32_t loadFailureCode = 5;
std::string loadFailurePrefix;
}  // namespace

void setLoadFailure(int32_t code, std::string prefix) {
  std::lock_guard<std::mutex> held(loadFailureLock);
  loadFailureCode = code;
  loadFailurePrefix = std::move(prefix);
}

std::pair<int32_t, std::string> loadFailureLine(const std::string& message) {
  std::lock_guard<std::mutex> held(loadFailureLock);
  const auto text = line(StringMap{{"type", "error"},
                                   {"message", loadFailurePrefix + message},
                                   {"code", std::to_string(loadFailureCode)}});
  return {loadFailureCode, text.value_or("")};
}

namespace {
std::mutex decodeFailureLock;
int32_t decodeFailureCode = 7;
std::string decodeFailurePrefix;
std::optional<std::string> decodeFailurePath;
}  // namespace

void setDecodeFailure(int32_t code, std::string prefix, std::optional<std::string> path) {
  std::lock_guard<std::mutex> held(decodeFailureLock);
  decodeFailureCode = code;
  decodeFailurePrefix = std::move(prefix);
  decodeFailurePath = std::move(path);
}

std::pair<int32_t, std::string> decodeFailureLine(const std::string& message) {
  std::lock_guard<std::mutex> held(decodeFailureLock);
  StringMap fields{{"type", "error"}, {"message", decodeFailurePrefix + message}};
  if (decodeFailurePath) fields["path"] = *decodeFailurePath;
  else fields["code"] = std::to_string(decodeFailureCode);
  return {decodeFailureCode, line(fields).value_or("")};
}

void exit(int status) { tolvo::endProgram(status); }

}  // namespace tolvo::stt::Out
