// The key stream's autorepeat marks: what a mark holds, values written by
// anyone to a property of that name, and whose mark counts as dead.

#include <gtest/gtest.h>

#include "helper/hotkeys/x11_repeat_mark.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tolvo::helper {
namespace {

TEST(KeysX11RepeatMark, AMarkComesBackAsWritten) {
  RepeatMark mark;
  mark.owner = {4242, (uint64_t{7} << 32) | 99, {1, 2, 3, 4}};
  mark.keycodes = {8, 38, 255};
  const auto back = decodeRepeatMark(encodeRepeatMark(mark));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->owner, mark.owner);
  EXPECT_EQ(back->keycodes, mark.keycodes);
}

TEST(KeysX11RepeatMark, ValuesThatAreNoMarkAreRefused) {
  const std::vector<std::vector<uint32_t>> noMarks = {
      {},
      {1},
      {2, 4242, 0, 0, 1, 2, 3, 4, 38},   // another version
      {1, 4242, 0, 0, 1, 2, 3},          // owner cut short
      {1, 0, 0, 0, 1, 2, 3, 4, 38},      // no process
      {1, 4242, 0, 0, 1, 2, 3, 4, 7},    // below the lowest keycode
      {1, 4242, 0, 0, 1, 2, 3, 4, 256},  // above the highest
  };
  for (const auto& values : noMarks) {
    EXPECT_FALSE(decodeRepeatMark(values).has_value()) << ::testing::PrintToString(values);
  }
}

TEST(KeysX11RepeatMark, OnlyAnOwnerThatRanOnThisBootAndIsGoneIsDead) {
  const RepeatMarkOwner self = thisProcessAsOwner();
  ASSERT_NE(self.bootId, (std::array<uint32_t, 4>{})) << "no boot id in /proc";
  EXPECT_TRUE(repeatMarkOwnerMayRun(self));

  // A process id used again by another process.
  RepeatMarkOwner earlier = self;
  earlier.startTime = self.startTime - 1;
  EXPECT_FALSE(repeatMarkOwnerMayRun(earlier));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  RepeatMarkOwner gone = self;
  gone.pid = static_cast<uint32_t>(child);
  EXPECT_FALSE(repeatMarkOwnerMayRun(gone));

  // Another machine's, or another boot's: not to be judged from here.
  gone.bootId[0] ^= 1;
  EXPECT_TRUE(repeatMarkOwnerMayRun(gone));
}

}  // namespace
}  // namespace tolvo::helper
