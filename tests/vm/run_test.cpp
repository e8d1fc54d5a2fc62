// The test virtual machine itself (tests/vm/run), driven from this
// machine: what the command inside writes and returns comes back, writes
// stay inside, and a command that does not end is stopped within the bound.

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using tolvo::test::run;
using tolvo::test::sourcePath;

std::string kernel() {
  const char* k = std::getenv("TOLVO_VM_KERNEL");
  return k ? k : "";
}

TEST(VmRun, PassesBackOutputStatusAndTheFolderAndKeepsWritesInside) {
  ASSERT_FALSE(kernel().empty()) << "TOLVO_VM_KERNEL names no kernel folder";
  const std::string probe = "/usr/tolvo-vm-probe-" + std::to_string(::getpid());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const auto r = run({sourcePath("tests/vm/run"), "--kernel", kernel(), "--timeout", "120", "--env",
                      "GIVEN=it's given", "--", "/bin/sh", "-c",
                      "echo \"$GIVEN|$(pwd)|$TOLVO_PASSED\"; echo to-stderr >&2; touch " + probe +
                          " && echo written; test -c /dev/uinput && echo uinput; exit 7"},
                     "", {{"TOLVO_PASSED", "passed"}}, std::chrono::seconds(180));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "it's given|" + std::string(cwd) + "|passed\nwritten\nuinput\n");
  EXPECT_EQ(r.err, "to-stderr\n");
  EXPECT_NE(::access(probe.c_str(), F_OK), 0) << "a write inside reached this machine";
}

TEST(VmRun, ACommandPastItsBoundIsStopped) {
  const auto r = run({sourcePath("tests/vm/run"), "--kernel", kernel(), "--timeout", "40", "--",
                      "sleep", "600"},
                     "", {}, std::chrono::seconds(120));
  // Stopped inside (SIGKILL) as a rule; on a machine so busy that the boot
  // takes most of the bound, the run still ends at the bound with the reason.
  if (r.status == 137) {
    EXPECT_NE(r.err.find("vm: the command was killed at the time bound (40 s with the boot)"),
              std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_TRUE(r.err.find("no time left after the boot") != std::string::npos ||
                r.err.find("did not power off within 40 s") != std::string::npos) << r.err;
  }
  EXPECT_FALSE(r.timedOut) << "the machine outlived its bound";
}

TEST(VmRun, AMissingKernelFailsWithTheReason) {
  const auto r = run({sourcePath("tests/vm/run"), "--kernel", "/nonexistent", "--", "true"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "vm: no kernel in /nonexistent (tests/vm/fetch-kernel /nonexistent puts one there)\n");
}

}  // namespace
