#pragma once
// What the neural recognizer's tests read: the model folder named by
// TOLVO_TEST_WHISPER_TINY (the hub's files of openai/whisper-tiny; a test
// fails when it is not set), the golden files of the reference beside the
// tests, and 16 kHz mono WAV clips read with libsndfile.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvo::speech::whisper::test {

inline constexpr const char* kTinyVariable = "TOLVO_TEST_WHISPER_TINY";

// The folder of whisper-tiny's files; a failure of the calling test when
// the variable is unset.
inline std::string tinyFolder() {
  const char* folder = std::getenv(kTinyVariable);
  if (folder == nullptr || *folder == '\0') {
    ADD_FAILURE() << kTinyVariable << " is not set: it must name a folder holding the hub's "
                  << "files of openai/whisper-tiny (config.json, vocab.json, model.safetensors...)";
    return "/nonexistent-whisper-tiny";
  }
  return folder;
}

inline std::filesystem::path goldenFolder() {
  return std::filesystem::path(TOLVO_SOURCE_DIR) / "tests/speech/golden";
}

// A golden file's JSON; null (and a failure) when it cannot be read.
inline nlohmann::json readGolden(const std::string& name) {
  std::ifstream in(goldenFolder() / name);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!in || json.is_discarded()) {
    ADD_FAILURE() << "cannot read the golden file " << name;
    return nullptr;
  }
  return json;
}

// A clip named as the goldens name it: absolute, or relative to the source.
inline std::filesystem::path clipPath(const std::string& clip) {
  const std::filesystem::path path(clip);
  return path.is_absolute() ? path : std::filesystem::path(TOLVO_SOURCE_DIR) / path;
}

// The samples of a 16 kHz mono clip as the reference reads them: 16-bit
// values divided by 32768.
inline std::vector<float> readClip(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  EXPECT_EQ(info.samplerate, 16000) << path;
  EXPECT_EQ(info.channels, 1) << path;
  std::vector<short> pcm(static_cast<size_t>(info.frames));
  const sf_count_t read = sf_readf_short(file, pcm.data(), info.frames);
  sf_close(file);
  EXPECT_EQ(read, info.frames) << path;
  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  return samples;
}

}  // namespace tolvo::speech::whisper::test
