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

// A host that falls behind: standard output is not read until both
// threads have queued everything, so most lines wait in the queue in their
// serialised form. They still come out whole, in submission order, with
// the bytes emit() writes.
TEST(EmitAsync, ABacklogKeepsOrderAndBytes) {
  constexpr int kPerThread = 3000;
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);
  std::mutex order;
  int next = 0;
  auto producer = [&](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) {
      std::lock_guard<std::mutex> lock(order);
      emitAsync({{"n", next++}, {"who", who}, {"text", "a/b \"ü\"\n"}});
    }
  };
  std::thread a(producer, "a"), b(producer, "b");
  a.join();
  b.join();
  std::string written;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      written.append(buffer, static_cast<size_t>(n));
    }
  });
  drainEmitQueue();
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader ends
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::istringstream out(written);
  std::string line;
  int expected = 0;
  while (std::getline(out, line)) {
    const auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j["n"], expected) << line;
    ASSERT_EQ(line.substr(line.find("\"text\"")), R"("text":"a\/b \"ü\"\n","who":")" +
                                                         j["who"].get<std::string>() + "\"}")
        << line;
    ++expected;
  }
  EXPECT_EQ(expected, 2 * kPerThread);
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
