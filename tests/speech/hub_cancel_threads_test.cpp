// Downloads stopped from another thread: cancellation ends a transfer
// that would hang, and a wait for another process's lock, which the stall
// timeout does not bound.

#include "tests/speech/hub_test_stub.h"

#include "speech/hub/hub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <future>

namespace tolvo::speech::hub::test {
namespace {

using namespace std::chrono_literals;

// Bounds a call that would hang if the code under test were wrong.
constexpr auto kHangLimit = 60s;
const std::string kWeights = "model.safetensors";
const std::string kConfig = "config.json";
const std::vector<std::string> kFiles = {kConfig, kWeights};

void serveModel(StubHub& hub) {
  hub.addFile(kWeights, someBytes(3 * 1000 * 1000, 1));
  hub.addFile(kConfig, "{}");
}

TEST(HubCancel, CancellationStopsATransferThatWouldHang) {
  StubHub hub;
  serveModel(hub);
  hub.setFaults({{kWeights, {{"stall_after", 100 * 1000}}}});
  Cancellation cancellation;
  // Cancelled once bytes arrived: from then on only the stall (30 s here)
  // would end the transfer.
  auto call = std::async(std::launch::async, [&] {
    return download(
        hub.settings(), ModelName::parse(kRepo), kFiles, [&](double) { cancellation.cancel(); },
        &cancellation);
  });
  ASSERT_EQ(call.wait_for(kHangLimit), std::future_status::ready);
  auto folder = call.get();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "the download was cancelled");
}

// Holds a model's lock as another downloading process would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(HubCancel, WaitingForTheLockIsBoundedByCancellationNotByTheStallTimeout) {
  StubHub hub;
  serveModel(hub);
  Settings settings = hub.settings();
  settings.stallTimeoutSeconds = 0.5;
  settings.metadataTimeoutSeconds = 5;

  {
    HeldLock held(hub.repoDir() + "/.lock");
    Cancellation cancellation;
    auto call = std::async(std::launch::async, [&] {
      return download(settings, ModelName::parse(kRepo), kFiles, nullptr, &cancellation);
    });
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
    cancellation.cancel();
    ASSERT_EQ(call.wait_for(kHangLimit), std::future_status::ready);
    auto folder = call.get();
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text, "the download was cancelled");
    EXPECT_TRUE(hub.stub().log().empty());
  }

  // A wait longer than the stall timeout, then the download itself.
  HeldLock held(hub.repoDir() + "/.lock");
  ProgressLog progress;
  auto call = std::async(std::launch::async, [&] {
    return download(settings, ModelName::parse(kRepo), kFiles, progress.handler());
  });
  EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout);
  held.release();
  ASSERT_EQ(call.wait_for(kHangLimit), std::future_status::ready);
  auto folder = call.get();
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  expectWellFormedProgress(progress.fractions);
}

}  // namespace
}  // namespace tolvo::speech::hub::test
