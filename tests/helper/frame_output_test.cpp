#include "helper/frame/output.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <regex>

namespace {

using namespace tolvo::helper;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The writers that end the process or read the environment once run in a
// forked child.
using tolvo::test::inChild;

TEST(Emit, WritesOneCompactLine) {
  CaptureStdout();
  emit({{"ok", true}});
  emit({{"path", "/tmp/a b"}, {"text", "line\nfeed \"q\" ü"}, {"codes", {1, 2}}});
  emit({{"bad", std::nan("")}});  // cannot be serialised: nothing at all
  EXPECT_EQ(GetCapturedStdout(),
            "{\"ok\":true}\n"
            "{\"codes\":[1,2],\"path\":\"\\/tmp\\/a b\",\"text\":\"line\\nfeed \\\"q\\\" ü\"}\n");
}

TEST(Fail, WritesErrorAndOptionalHintThenExitsWithOne) {
  const auto plain = inChild([] { fail("nope"); });
  EXPECT_EQ(plain.out, "{\"error\":\"nope\"}\n");
  EXPECT_EQ(plain.status, 1);
  const auto hinted = inChild([] { fail("Accessibility permission is off", "grant it"); });
  EXPECT_EQ(hinted.out, "{\"error\":\"Accessibility permission is off\",\"hint\":\"grant it\"}\n");
  EXPECT_EQ(hinted.status, 1);
}

TEST(Fail, WritesTheLinesStillQueuedFirst) {
  const auto r = inChild([] {
    for (int i = 0; i < 500; ++i) emitAsync({{"n", i}});
    fail("stop");
  });
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "{\"n\":" + std::to_string(i) + "}\n";
  expected += "{\"error\":\"stop\"}\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 1);
}

TEST(FailNow, WritesTheQueuedLinesAndTheFailureLineWithoutExitHandlers) {
  const auto r = inChild([] {
    // An exit handler that would write: _exit skips it.
    std::atexit([] { std::fputs("exit handler ran\n", stdout); });
    for (int i = 0; i < 200; ++i) emitAsync({{"n", i}});
    failNow("Lost the connection to the X display");
  });
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "{\"n\":" + std::to_string(i) + "}\n";
  expected += "{\"error\":\"Lost the connection to the X display\"}\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 1);
}

TEST(FailNow, EndsWithinTheDrainWaitWhenNobodyReadsTheOutput) {
  const auto r = inChild([] {
    // Standard output is a pipe that nobody reads: the queue's writer
    // blocks once the pipe is full, so its lines cannot all get out.
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(3);
    for (int i = 0; i < 100000; ++i) emitAsync({{"n", i}});
    failNow("stuck");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.timedOut);
}

// Resident memory of this process in bytes.
size_t residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(EmitAsync, GivesTheMemoryOfABurstBackOnceItIsWritten) {
  const auto r = inChild([] {
    // Standard output is a pipe read only after the burst, so every line
    // of the burst waits in the queue at once, as when a host falls behind.
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(3);
    emitAsync({{"warm", true}});
    drainEmitQueue();  // pipe's first line in; nothing is read yet
    const size_t before = residentBytes();
    constexpr int kBurst = 300000;
    for (int i = 0; i < kBurst; ++i) {
      emitAsync({{"type", "down"}, {"code", i % 128}, {"key", "AltRight"}, {"mod", true},
                 {"ctrl", false}, {"alt", true}, {"shift", false}, {"meta", false},
                 {"fn", false}});
    }
    const size_t peak = residentBytes();
    std::thread([fd = fds[0]] {
      char sink[65536];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    }).detach();
    drainEmitQueue();
    const size_t after = residentBytes();
    std::fprintf(stderr, "before %zu peak %zu after %zu\n", before, peak, after);
    // A waiting line costs a few hundred bytes (its serialised form, about
    // 130, past the first thousand), not the ~700 of a queued answer...
    if (peak > before + kBurst * size_t{300}) std::_Exit(4);
    // ...and once written, nearly all of it is given back.
    if (after > before + (peak - before) / 8) std::_Exit(5);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(EmitOnce, OnlyTheFirstCallWritesAndOtherWritersDoNotCount) {
  const auto r = inChild([] {
    emit({{"a", 1}});
    emitOnce({{"b", 2}});
    emitOnce({{"c", 3}});
    emit({{"d", 4}});
  });
  EXPECT_EQ(r.out, "{\"a\":1}\n{\"b\":2}\n{\"d\":4}\n");
}

TEST(Trace, LineFormat) {
  EXPECT_EQ(traceLine(3.2, "walk"), "[  3.2 ms] walk\n");
  EXPECT_EQ(traceLine(0.0, ""), "[  0.0 ms] \n");
  EXPECT_EQ(traceLine(12.345, "x"), "[ 12.3 ms] x\n");
  EXPECT_EQ(traceLine(999.96, "x"), "[1000.0 ms] x\n");
  EXPECT_EQ(traceLine(123456.7, "long"), "[123456.7 ms] long\n");
}

TEST(Trace, OnWhenTheVariableExistsEvenEmpty) {
  const auto r = inChild([] {
    setenv("TOLVO_DEBUG", "", 1);
    dbg([] { return std::string("first"); });
    usleep(20000);
    dbg([] { return std::string("second ü"); });
  });
  const std::regex line(R"(\[ {0,4}(\d+\.\d) ms\] first\n\[ {0,4}(\d+\.\d) ms\] second ü\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  EXPECT_LT(std::stod(m[1]), 5.0);  // the first line is the origin
  EXPECT_GE(std::stod(m[2]), 19.0);
  EXPECT_EQ(r.out, "");
}

TEST(Trace, OffWithoutTheVariableAndTheMessageIsNotBuilt) {
  const auto r = inChild([] {
    unsetenv("TOLVO_DEBUG");
    dbg([]() -> std::string {
      std::fputs("built", stdout);
      return "x";
    });
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

}  // namespace
