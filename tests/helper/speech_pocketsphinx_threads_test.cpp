// The pocketsphinx recognizer's task contract, in process: one final
// result delivered on a thread of its own, and nothing at all after
// cancel(). The model folder is Debian's acoustic model with the turtle
// language model of pocketsphinx-testdata (loads in milliseconds).

#include "helper/speech/speech_recognizer.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tolvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

struct Deliveries {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<std::optional<SpeechResult>, std::optional<SpeechError>>> seen;
  std::vector<std::thread::id> threads;

  SpeechResultHandler handler() {
    return [this](const std::optional<SpeechResult>& r, const std::optional<SpeechError>& e) {
      std::lock_guard<std::mutex> held(lock);
      seen.emplace_back(r, e);
      threads.push_back(std::this_thread::get_id());
      arrived.notify_all();
    };
  }
  size_t waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(lock);
    arrived.wait_for(held, limit, [&] { return seen.size() >= count; });
    return seen.size();
  }
};

class PocketsphinxTask : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : {kAcousticModel, kTestData / "turtle.lm.bin", kTestData / "goforward.raw"})
      if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
    const fs::path folder = fs::path(dir_.path()) / "models" / "en-us";
    fs::create_directories(folder);
    fs::create_directory_symlink(kAcousticModel, folder / "acoustic");
    fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dic");
    fs::create_symlink(kTestData / "turtle.lm.bin", folder / "en-us.lm.bin");
    file_ = dir_.path() + "/goforward.wav";
    const auto sox = test::run({"/usr/bin/sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b",
                                "16", "-c", "1", (kTestData / "goforward.raw").string(), file_});
    if (sox.status != 0) throw std::runtime_error("sox failed: " + sox.err);
    ::setenv("TOLVO_STT_MODELS", (fs::path(dir_.path()) / "models").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TOLVO_STT_MODELS"); }

  std::unique_ptr<SpeechTask> start(SpeechRecognizer& recognizer, Deliveries& deliveries) {
    SpeechRequest request;
    request.file = file_;
    request.contextualStrings = std::vector<std::string>{"forward", "not a word here"};
    return recognizer.recognitionTask(request, deliveries.handler());
  }

  test::TempDir dir_;
  std::string file_;
};

TEST_F(PocketsphinxTask, DeliversOneFinalResultOnAnotherThread) {
  LinuxSpeechServices services;
  auto recognizer = services.recognizerFor("en-US");
  ASSERT_NE(recognizer, nullptr);
  Deliveries deliveries;
  auto task = start(*recognizer, deliveries);
  ASSERT_EQ(deliveries.waitFor(1, 30s), 1u);
  // Nothing follows the final result.
  EXPECT_EQ(deliveries.waitFor(2, 300ms), 1u);
  std::lock_guard<std::mutex> held(deliveries.lock);
  ASSERT_TRUE(deliveries.seen[0].first.has_value());
  EXPECT_EQ(deliveries.seen[0].first->formattedString, "go forward ten meters");
  EXPECT_TRUE(deliveries.seen[0].first->isFinal);
  EXPECT_FALSE(deliveries.seen[0].second.has_value());
  EXPECT_NE(deliveries.threads[0], std::this_thread::get_id());
}

TEST_F(PocketsphinxTask, DeliversNothingAfterCancel) {
  LinuxSpeechServices services;
  auto recognizer = services.recognizerFor("en-US");
  ASSERT_NE(recognizer, nullptr);
  Deliveries deliveries;
  auto task = start(*recognizer, deliveries);
  task->cancel();
  // An uncancelled recognition of this file ends well within this time.
  EXPECT_EQ(deliveries.waitFor(1, 3s), 0u);
}

}  // namespace
}  // namespace tolvo::helper
