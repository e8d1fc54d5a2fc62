#include "speech/whisper/model_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvo::speech::whisper {

namespace {

// The largest configuration file read whole; vocab.json is about 1 MB,
// tokenizer.json 2.5 MB. A bigger file is not one of ours.
constexpr std::streamoff kMaxModelFileBytes = 64LL << 20;

}  // namespace

Result<std::string> readModelFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path + ": " + std::strerror(errno)};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return Error{"cannot read " + path};
  if (size > kMaxModelFileBytes) return Error{path + " is too large for a model file"};
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) return Error{"cannot read " + path};
  return bytes;
}

Result<nlohmann::json> parseModelJson(const std::string& text, const std::string& name) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error{name + " is not valid JSON: " + e.what()};
  }
}

}  // namespace tolvo::speech::whisper
