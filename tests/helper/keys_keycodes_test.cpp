// The table between X keycodes and virtual key codes: both directions agree
// for every X keycode, and the fixed points the stream depends on hold.

#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/x11_keycodes.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvo::helper {
namespace {

TEST(Keycodes, EveryXKeycodeRoundTripsToADistinctCode) {
  std::set<uint16_t> seen;
  for (unsigned x = kMinXKeycode; x <= kMaxXKeycode; ++x) {
    const auto code = virtualCodeForXKeycode(x);
    ASSERT_TRUE(code.has_value()) << x;
    EXPECT_TRUE(seen.insert(*code).second) << "code " << *code << " used twice";
    EXPECT_EQ(xKeycodeForVirtualCode(*code), x) << x;
  }
  for (const unsigned x : {0u, 7u, 256u}) EXPECT_FALSE(virtualCodeForXKeycode(x)) << x;
}

TEST(Keycodes, KnownPositions) {
  const std::pair<unsigned, uint16_t> cases[] = {
      {38, 0},    // A
      {29, 16},   // Y (Z on a German layout)
      {108, 61},  // Alt_R
      {50, 56},   // Shift_L
      {62, 60},   // Shift_R
      {66, 57},   // Caps_Lock
      {133, 55},  // Super_L: the left Command position
      {36, 36},   // Return
      {22, 51},   // BackSpace
      {119, 117}, // Delete
      {94, 10},   // the ISO key beside the left Shift
      {49, 50},   // grave
      {107, 128 + 107},  // Print has no code of its own
  };
  for (const auto& [x, code] : cases) EXPECT_EQ(virtualCodeForXKeycode(x), code) << x;
}

TEST(Keycodes, CodesWithoutAnXKeyMapToNothing) {
  for (const int64_t code : {-1L, 63L, 66L, 127L, 128L, 135L, 128L + 38, 384L, 65535L}) {
    EXPECT_FALSE(xKeycodeForVirtualCode(code)) << code;
  }
}

TEST(Keycodes, EveryModifierButFnHasAKey) {
  for (const int64_t code : modifierCodes()) {
    EXPECT_EQ(xKeycodeForVirtualCode(code).has_value(), code != 63) << code;
  }
}

}  // namespace
}  // namespace tolvo::helper
