// The writers under concurrency: queued lines from two threads come out
// whole and in submission order; racing emitOnce calls write one line.

#include "helper/frame/output.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace tolvo::helper;

TEST(EmitAsync, TwoThreadsKeepSubmissionOrderAndWholeLines) {
  testing::internal::CaptureStdout();
  std::mutex order;
  int next = 0;
  auto producer = [&](const std::string& who) {
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard<std::mutex> lock(order);
      emitAsync({{"n", next++}, {"who", who}, {"pad", std::string(64, 'x')}});
    }
  };
  std::thread a(producer, "a"), b(producer, "b");
  a.join();
  b.join();
  drainEmitQueue();
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::string line;
  int expected = 0;
  while (std::getline(out, line)) {
    const auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j["n"], expected) << line;
    ++expected;
  }
  EXPECT_EQ(expected, 4000);
}

// The names of this process's threads, as the system lists them.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

TEST(EmitAsync, TheQueueThreadCarriesAReverseDnsLabelOfTheProduct) {
  testing::internal::CaptureStdout();
  emitAsync({{"n", 1}});
  drainEmitQueue();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"n\":1}\n");
  const auto names = threadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "app.tolvo.emit"), names.end())
      << testing::PrintToString(names);
}

TEST(EmitOnce, TwoRacingThreadsWriteExactlyOneLine) {
  // emitted is once per process, so each race runs in a fresh child.
  for (int round = 0; round < 40; ++round) {
    const std::string out = tolvo::test::inChild([] {
                              std::atomic<bool> go{false};
                              auto racer = [&](int who) {
                                while (!go.load()) {
                                }
                                emitOnce({{"who", who}});
                              };
                              std::thread a(racer, 1), b(racer, 2);
                              go = true;
                              a.join();
                              b.join();
                            }).out;
    EXPECT_TRUE(out == "{\"who\":1}\n" || out == "{\"who\":2}\n") << out;
  }
}

}  // namespace
