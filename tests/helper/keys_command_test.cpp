// The "keys" command with scripted services, in a forked child (it ends the
// process itself): the failure lines, and a whole stream from the ready line
// through key lines and control replies to the exit status.

#include "helper/hotkeys/key_stream.h"
#include "tests/helper/fakes/fake_keyboard.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

namespace tolvo::helper {
namespace {

struct FakeSystem : SystemInfo {
  bool trusted = true;
  bool isProcessTrusted() override { return trusted; }
  std::string operatingSystemVersionString() override { return "test"; }
};

struct Outcome {
  std::vector<Answer> lines;
  std::string err;
  int status = -1;
};

// Runs keys() in a child with `input` on its standard input and returns what
// it wrote and its exit status.
Outcome runKeys(FakeSystem& system, fake::FakeKeyboardHook& hook, fake::FakeLayout& layout,
                const std::string& input) {
  const auto r = test::inChild(
      [&] {
        keys(system, hook, layout);
        // The fake hook's loop returned: the control loop ends the process.
        for (;;) ::pause();
      },
      input);
  Outcome o;
  o.status = r.status;
  o.err = r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) o.lines.push_back(Answer::parse(line));
  return o;
}

TEST(KeysCommand, FailureLinesBeforeTheStream) {
  FakeSystem system;
  fake::FakeKeyboardHook hook;
  fake::FakeLayout layout;
  system.trusted = false;
  Outcome o = runKeys(system, hook, layout, "ping\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.lines, (std::vector<Answer>{{{"error", "Accessibility permission is off"},
                                           {"hint", "System Settings > Privacy & Security > "
                                                    "Accessibility"}}}));
  system.trusted = true;
  hook.startSucceeds = false;
  o = runKeys(system, hook, layout, "ping\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.lines, (std::vector<Answer>{{{"error", "Could not create the keyboard event tap"},
                                           {"hint", "Grant Accessibility to Tolvo and try again"}}}));
}

TEST(KeysCommand, WholeStreamEndsWithStatusZeroAfterEveryQueuedLine) {
  FakeSystem system;
  fake::FakeKeyboardHook hook;
  hook.script = {{kEventFlagsChanged, 61, 0, 0x40 | kFlagMaskAlternate},
                 {kEventFlagsChanged, 61, 0, 0}};
  hook.timerTicks = 1;
  hook.enabled = false;  // the watchdog finds the hook off once
  fake::FakeLayout layout;
  const Outcome o = runKeys(system, hook, layout, "swallow 61 x\n\n ping \nquit\nping\n");
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.lines.size(), 5u);
  EXPECT_EQ(o.lines[0], (Answer{{"type", "ready"}, {"backend", "cgevent"}}));
  // The hook's lines and the control replies come from two threads; each
  // keeps its own order.
  std::vector<Answer> keyLines, replies;
  for (size_t i = 1; i < o.lines.size(); ++i) {
    (o.lines[i].contains("code") ? keyLines : replies).push_back(o.lines[i]);
  }
  ASSERT_EQ(keyLines.size(), 2u);
  EXPECT_EQ(keyLines[0]["type"], "down");
  EXPECT_EQ(keyLines[0]["alt"], true);
  EXPECT_EQ(keyLines[1]["type"], "up");
  EXPECT_EQ(replies, (std::vector<Answer>{{{"type", "swallow"}, {"codes", {61}}},
                                          {{"type", "pong"}}}));
  EXPECT_EQ(o.err, "watchdog re-enabled the tap\n");
}

TEST(KeysCommand, ALineOverTheCapIsSkippedWithANoticeAndCrLfLinesWork) {
  FakeSystem system;
  fake::FakeKeyboardHook hook;
  fake::FakeLayout layout;
  // "swallow" followed by more than 1 MiB of codes: none of it may count.
  std::string huge = "swallow";
  while (huge.size() <= kMaxControlLineBytes) huge += " 61";
  const Outcome o =
      runKeys(system, hook, layout, "ping\r\n" + huge + "\r\nswallow 7\r\nquit\r\nping\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.lines, (std::vector<Answer>{{{"type", "ready"}, {"backend", "cgevent"}},
                                          {{"type", "pong"}},
                                          {{"type", "swallow"}, {"codes", {7}}}}));
  EXPECT_EQ(o.err, std::string(kOverlongLineNotice) + "\n");
}

TEST(KeysCommand, InputAlreadyAtItsEndEndsAtOnceWithStatusZero) {
  FakeSystem system;
  fake::FakeKeyboardHook hook;
  fake::FakeLayout layout;
  const Outcome o = runKeys(system, hook, layout, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.lines, (std::vector<Answer>{{{"type", "ready"}, {"backend", "cgevent"}}}));
}

}  // namespace
}  // namespace tolvo::helper
