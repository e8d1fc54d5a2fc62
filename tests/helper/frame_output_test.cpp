#include "helper/frame/output.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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
