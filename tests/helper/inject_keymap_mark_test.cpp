// The marks the injection engine leaves on the root window while it has
// changed the keyboard: the keymap rows a typing session may bind, and the
// keys a command holds; what a later run reads back to repair a killed
// one, which rows it dares to put back and whose keys it releases.

#include "helper/inject/x11_key_marks.h"
#include "helper/inject/x11_keymap_guard.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace tolvo::helper;

TEST(KeymapMark, RowsComeBackAsWritten) {
  const std::vector<KeymapRow> rows = {
      {8, {0, 0, 0, 0, 0, 0, 0}},
      {255, {0x1008ffb5, 0, 0x1008ffb5, 0, 0, 0, 0}},
      {93, {0xffe0}},
  };
  EXPECT_EQ(decodeMark(encodeMark(rows)), rows);
  EXPECT_EQ(decodeMark(encodeMark({})), std::vector<KeymapRow>{});
}

TEST(KeymapMark, ValuesThatAreNoMarkAreRefused) {
  const auto good = encodeMark({{100, {1, 2}}});
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"another version", {2, 100, 2, 1, 2}},
      {"cut inside the keysyms", {good.begin(), good.end() - 1}},
      {"cut after the keycode", {1, 100}},
      {"keycode below 8", {1, 7, 1, 0}},
      {"keycode above 255", {1, 256, 1, 0}},
      {"no keysyms", {1, 100, 0}},
      {"a count beyond the values", {1, 100, 0xFFFFFFFF, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeMark(c.values), std::nullopt);
  }
}

TEST(KeymapMark, OnlyRowsHoldingABindingLookBound) {
  struct Case {
    std::vector<uint32_t> syms;
    bool bound;
  };
  const std::vector<Case> cases = {
      {{0x1000416, 0x1000416, 0, 0, 0, 0, 0}, true},
      {{0xe9, 0xe9, 0xe9, 0xe9, 0, 0, 0}, true},  // as the server repeats it
      {{0xe9}, true},
      {{0, 0, 0, 0}, false},                    // empty
      {{0x61, 0x41, 0x61, 0x41}, false},        // a letter key: a, A
      {{0x1008ffb5, 0, 0x1008ffb5, 0}, false},  // a multimedia key
      {{0xff0d, 0, 0xff0d, 0}, false},          // Return
      {{0, 0xe9}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.syms));
    EXPECT_EQ(looksBound(c.syms), c.bound);
  }
}

TEST(LeftBindings, PairsComeBackAsWrittenAndOthersAreRefused) {
  const std::vector<std::pair<unsigned, uint32_t>> left = {{8, 0xe9}, {93, 0x10065e5}};
  EXPECT_EQ(decodeLeftBindings(encodeLeftBindings(left)), left);
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"another version", {2, 8, 0xe9}},
      {"a keycode without its keysym", {1, 8, 0xe9, 93}},
      {"a keycode above 255", {1, 256, 0xe9}},
      {"a keysym of no character", {1, 8, 0xff0d}},  // Return
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeLeftBindings(c.values), std::nullopt);
  }
}

TEST(HeldKeysMark, EntriesComeBackAsWrittenAndOthersAreRefused) {
  HeldKeysMark press{0x12345678, 4242, (uint64_t{7} << 32) | 99, false, {49}, {49}};
  HeldKeysMark typing{1, 1, 0, true, {}, {}};
  const std::vector<HeldKeysMark> marks = {press, typing};
  EXPECT_EQ(decodeHeldMarks(encodeHeldMarks(marks)), marks);
  EXPECT_EQ(decodeHeldMarks(encodeHeldMarks({})), std::vector<HeldKeysMark>{});
  const auto good = encodeHeldMarks({press});
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"another version", {2, 1, 1, 0, 0, 0, 0, 0}},
      {"cut in the owner", {1, 1, 1, 0}},
      {"cut in the keys", {good.begin(), good.end() - 1}},
      {"unknown flags", {1, 1, 1, 0, 0, 2, 0, 0}},
      {"a keycode below 8", {1, 1, 1, 0, 0, 0, 1, 7, 0}},
      {"a count beyond the values", {1, 1, 1, 0, 0, 0, 0xFFFFFFFF, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHeldMarks(c.values), std::nullopt);
  }
}

TEST(HeldKeysMark, OnlyOwnersKnownToBeGoneAreRepaired) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  HeldKeysMark me = thisProcessMark();
  ASSERT_NE(me.started, 0u);
  HeldKeysMark reaped = me;
  reaped.pid = static_cast<uint32_t>(child);
  HeldKeysMark reused = me;  // this pid, started at another time
  reused.started += 1;
  HeldKeysMark elsewhere = reaped;
  elsewhere.host ^= 1;
  struct Case {
    const char* name;
    HeldKeysMark mark;
    bool gone;
  };
  for (const auto& c : {Case{"this process", me, false}, Case{"a reaped child", reaped, true},
                        Case{"its pid reused", reused, true},
                        Case{"on another host", elsewhere, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownerIsGone(c.mark), c.gone);
  }
}

}  // namespace
