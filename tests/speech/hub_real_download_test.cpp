// The one download from the real model hub (https://huggingface.co, or
// HF_ENDPOINT, with the HF_HUB_* settings of the environment): the small
// files and the 151 MB weights of openai/whisper-tiny into a private cache.
// It fails, saying why, when the hub cannot be reached.

#include "tests/speech/hub_test_stub.h"

#include "speech/hub/hub.h"

#include <gtest/gtest.h>

namespace tolvo::speech::hub::test {
namespace {

constexpr const char* kTinyRepo = "openai/whisper-tiny";
const std::vector<std::string> kTinyFiles = {
    "config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
    "merges.txt",  "added_tokens.json",      "normalizer.json",          "model.safetensors"};
// The weights as the hub publishes them (their sha256 is their ETag).
constexpr uintmax_t kTinyWeightBytes = 151061672;
constexpr const char* kTinyWeightSha256 =
    "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395";

TEST(HubRealDownload, WhisperTinyFromTheHub) {
  TempDir cache;
  Settings settings = Settings::fromEnvironment();
  settings.cacheDir = cache.path();
  settings.offline = false;
  ProgressLog progress;
  auto folder = download(settings, ModelName::parse(kTinyRepo), kTinyFiles, progress.handler());
  ASSERT_TRUE(folder.ok()) << "downloading from " << settings.endpoint << ": "
                           << folder.error().text;

  const std::string repoDir = cache.path() + "/models--openai--whisper-tiny";
  const std::string commit = readFile(repoDir + "/refs/main");
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(*folder, repoDir + "/snapshots/" + commit);
  const std::string weights = *folder + "/model.safetensors";
  EXPECT_EQ(fs::read_symlink(weights), std::string("../../blobs/") + kTinyWeightSha256);
  EXPECT_EQ(fs::file_size(weights), kTinyWeightBytes);
  EXPECT_EQ(sha256Of(weights), kTinyWeightSha256);
  for (const std::string& file : kTinyFiles) {
    if (file == "model.safetensors") continue;
    const std::string path = *folder + "/" + file;
    EXPECT_EQ(fs::read_symlink(path), "../../blobs/" + gitBlobOf(path)) << file;
  }
  expectWellFormedProgress(progress.fractions);

  EXPECT_EQ(installedFolder(settings, ModelName::parse(kTinyRepo), kTinyFiles), *folder);
  Settings offline = settings;
  offline.offline = true;
  auto again = download(offline, ModelName::parse(kTinyRepo), kTinyFiles, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, *folder);
}

}  // namespace
}  // namespace tolvo::speech::hub::test
