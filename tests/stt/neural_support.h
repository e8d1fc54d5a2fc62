#pragma once
// What the tests of tolvo-stt on the neural recognizer share: the small
// model the CTest fixture whisper_tiny_model fetched (its folder in
// TOLVO_TEST_WHISPER_TINY), the environment that runs tolvo-stt on it, and
// the reading of its lines.

#include "speech/audio_file.h"
#include "tests/support/librivox.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvo::stt::neural_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tolvo::test::EnvChanges;

// The fixture's model folder. Throws (the test fails with the reason)
// when the fixture did not provide it.
inline std::string tinyModel() {
  const char* folder = std::getenv("TOLVO_TEST_WHISPER_TINY");
  if (folder == nullptr || *folder == '\0')
    throw std::runtime_error("TOLVO_TEST_WHISPER_TINY is not set: run through ctest (fixture whisper_tiny_model)");
  if (!fs::exists(fs::path(folder) / "model.safetensors"))
    throw std::runtime_error(std::string("no model in ") + folder + ": the fixture whisper_tiny_model failed");
  return folder;
}

// tolvo-stt on the neural engine with `model`, plus `more`.
inline EnvChanges neuralEnv(const std::string& model, EnvChanges more = {}) {
  EnvChanges env = {{"TOLVO_STT_ENGINE", "whisper"},
                    {"TOLVO_STT_MODEL", model},
                    {"TOLVO_STT_URL", std::nullopt}};
  for (auto& [name, value] : more) env[name] = value;
  return env;
}

inline std::string sttBinary() { return tolvo::test::binary("tolvo-stt"); }

// Every line of `out`, parsed; a line that is not JSON fails the test.
inline std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A recording's 16 kHz mono 16-bit samples as the bytes --stdin reads.
inline std::string pcmOf(const std::string& path) {
  auto file = speech::openSndfile(path);
  if (!file) throw std::runtime_error(file.error().text);
  auto samples = speech::readSamples(*file.value());
  if (!samples) throw std::runtime_error(samples.error().text);
  return std::string(reinterpret_cast<const char*>(samples.value().data()),
                     samples.value().size() * sizeof(int16_t));
}

// The five LibriVox recordings' paths.
inline std::vector<std::string> libriVoxPaths() {
  std::vector<std::string> paths;
  for (const auto& id : tolvo::test::kLibriVoxNumbers) paths.push_back(tolvo::test::libriVoxWav(id));
  return paths;
}

// The committed espeak-ng clips of the recognizer's goldens.
inline std::string espeakClip(const std::string& language) {
  return tolvo::test::sourcePath("tests/speech/golden/espeak_" + language + ".wav");
}

}  // namespace tolvo::stt::neural_test
