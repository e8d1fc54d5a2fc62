// The mark a typing session leaves on the root window while it may bind
// keycodes: what a later run reads back to repair a killed one, and which
// rows it dares to put back.

#include "helper/inject/x11_keymap_guard.h"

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

}  // namespace
