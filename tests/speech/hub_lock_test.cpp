// Two processes (tolvo-fetch-model twice) fetching the same model into the
// same cache at once: one downloads, the other waits for it and takes the
// same snapshot, each file crosses the network once and ends up whole.

#include "tests/speech/hub_test_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolvo::speech::hub::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangLimit = 60s;
const std::string kWeights = "model.safetensors";
const std::string kConfig = "config.json";
constexpr size_t kWeightBytes = 4 * 1000 * 1000;
// Long enough that the second process starts while the first holds the
// model's lock.
constexpr int kAnswerDelayMs = 1500;

std::string fetchTool() { return std::string(TOLVO_BUILD_DIR) + "/tests/tolvo-fetch-model"; }

TEST(HubLock, TwoProcessesFetchingOneModelDownloadItOnce) {
  StubHub hub;
  const std::string weights = hub.addFile(kWeights, someBytes(kWeightBytes, 7));
  hub.addFile(kConfig, "{}");
  hub.setFaults({{kWeights, {{"delay_ms", kAnswerDelayMs}}}});
  const tolvo::test::EnvChanges env =
      tolvo::test::withoutProxies({{"HF_ENDPOINT", hub.endpoint()},
                                   {"HF_TOKEN", std::nullopt},
                                   {"HF_HUB_OFFLINE", std::nullopt},
                                   {"HF_HUB_DOWNLOAD_TIMEOUT", "30"},
                                   {"HF_HUB_ETAG_TIMEOUT", "30"}});
  const std::vector<std::string> argv = {fetchTool(), kRepo, hub.cache(), kConfig, kWeights};

  tolvo::test::Child first(argv, env);
  // The first one is inside its download once the stub has its request.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (requests(hub.stub(), "GET", kWeights).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << first.errSoFar();
    std::this_thread::sleep_for(10ms);
  }
  tolvo::test::Child second(argv, env);

  const auto firstFolder = first.readLine(kHangLimit);
  const auto secondFolder = second.readLine(kHangLimit);
  ASSERT_EQ(first.wait(kHangLimit), 0) << first.errSoFar();
  ASSERT_EQ(second.wait(kHangLimit), 0) << second.errSoFar();
  ASSERT_TRUE(firstFolder && secondFolder);
  EXPECT_EQ(*firstFolder, hub.snapshot());
  EXPECT_EQ(*secondFolder, *firstFolder);

  EXPECT_EQ(requests(hub.stub(), "GET", kWeights).size(), 1u);
  EXPECT_EQ(requests(hub.stub(), "GET", kConfig).size(), 1u);
  EXPECT_EQ(requests(hub.stub(), "HEAD", kWeights).size(), 1u);
  EXPECT_EQ(fs::file_size(*firstFolder + "/" + kWeights), kWeightBytes);
  EXPECT_EQ(sha256Of(*firstFolder + "/" + kWeights), sha256Of(weights));
  // The one that waited reported no progress of its own.
  EXPECT_NE(first.errSoFar().find("progress 1.000"), std::string::npos) << first.errSoFar();
  EXPECT_EQ(second.errSoFar(), "");
}

}  // namespace
}  // namespace tolvo::speech::hub::test
