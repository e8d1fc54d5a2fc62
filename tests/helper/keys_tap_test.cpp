// The event callback: which events become lines, with what fields, and
// which are swallowed; the disable notices and the watchdog.

#include "helper/hotkeys/key_tap.h"
#include "tests/helper/fakes/fake_keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::helper {
namespace {

constexpr uint64_t kShiftL = 0x2, kShiftR = 0x4, kAltR = 0x40;

struct Harness {
  fake::FakeKeyboardHook hook;
  fake::FakeLayout layout;
  SwallowSet swallow;
  std::vector<Answer> lines;
  std::vector<std::string> notices;
  KeyTap tap{hook, layout, swallow, [this](Answer a) { lines.push_back(std::move(a)); },
             [this](std::string_view n) { notices.emplace_back(n); }};

  Disposition send(uint32_t type, int64_t code, uint64_t flags = 0, int64_t repeat = 0) {
    return tap.onEvent(KeyEvent{type, code, repeat, flags});
  }
  // "down 56" style summary of the lines so far.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const Answer& a : lines) {
      out.push_back(a["type"].get<std::string>() + " " + std::to_string(a["code"].get<int64_t>()));
    }
    return out;
  }
};

TEST(KeyTap, OrdinaryKeyLineHasEveryField) {
  Harness h;
  h.layout.keys[0] = "a";
  EXPECT_EQ(h.send(kEventKeyDown, 0, kFlagMaskShift | kFlagMaskCommand), Disposition::pass);
  ASSERT_EQ(h.lines.size(), 1u);
  const Answer expected = {{"type", "down"}, {"code", 0},     {"key", "A"},
                           {"mod", false},   {"ctrl", false}, {"alt", false},
                           {"shift", true},  {"meta", true},  {"fn", false}};
  EXPECT_EQ(h.lines[0], expected);
}

TEST(KeyTap, AutorepeatsAreNeitherReportedNorSwallowed) {
  Harness h;
  h.swallow.replace({0});
  EXPECT_EQ(h.send(kEventKeyDown, 0), Disposition::drop);
  EXPECT_EQ(h.send(kEventKeyDown, 0, 0, 1), Disposition::pass);
  EXPECT_EQ(h.send(kEventKeyDown, 0, 0, 1), Disposition::pass);
  EXPECT_EQ(h.send(kEventKeyUp, 0), Disposition::drop);
  EXPECT_EQ(h.summary(), (std::vector<std::string>{"down 0", "up 0"}));
}

TEST(KeyTap, RightOptionPressAndRelease) {
  Harness h;
  h.swallow.replace({61});
  EXPECT_EQ(h.send(kEventFlagsChanged, 61, kAltR | kFlagMaskAlternate), Disposition::drop);
  EXPECT_EQ(h.send(kEventFlagsChanged, 61, 0), Disposition::drop);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0]["type"], "down");
  EXPECT_EQ(h.lines[0]["key"], "AltRight");
  EXPECT_EQ(h.lines[0]["mod"], true);
  EXPECT_EQ(h.lines[0]["alt"], true);
  EXPECT_EQ(h.lines[1]["type"], "up");
  EXPECT_EQ(h.lines[1]["alt"], false);
}

TEST(KeyTap, LeftAndRightShiftAreTrackedApart) {
  Harness h;
  const uint64_t S = kFlagMaskShift;
  h.send(kEventFlagsChanged, 56, S | kShiftL);
  h.send(kEventFlagsChanged, 60, S | kShiftL | kShiftR);
  h.send(kEventFlagsChanged, 56, S | kShiftR);
  h.send(kEventFlagsChanged, 60, 0);
  EXPECT_EQ(h.summary(), (std::vector<std::string>{"down 56", "down 60", "up 56", "up 60"}));
  EXPECT_EQ(h.lines[2]["shift"], true);
  EXPECT_EQ(h.lines[3]["shift"], false);
}

TEST(KeyTap, CapsLockFollowsTheLockState) {
  Harness h;
  // Press and release of Caps Lock turning it on, then off again: each
  // physical event comes as flags-changed; only state changes are lines.
  h.send(kEventFlagsChanged, 57, kFlagMaskAlphaShift);
  h.send(kEventFlagsChanged, 57, kFlagMaskAlphaShift);
  h.send(kEventFlagsChanged, 57, kFlagMaskAlphaShift);
  h.send(kEventFlagsChanged, 57, 0);
  EXPECT_EQ(h.summary(), (std::vector<std::string>{"down 57", "up 57"}));
  EXPECT_EQ(h.lines[0]["key"], "CapsLock");
}

TEST(KeyTap, RepeatedFlagsStatePassesEvenWhenSwallowed) {
  Harness h;
  h.swallow.replace({58});
  EXPECT_EQ(h.send(kEventFlagsChanged, 58, 0x20), Disposition::drop);
  EXPECT_EQ(h.send(kEventFlagsChanged, 58, 0x20), Disposition::pass);
  EXPECT_EQ(h.lines.size(), 1u);
}

TEST(KeyTap, ModifierWithoutDeviceBitAlternates) {
  Harness h;
  h.layout.keys[70] = "x";
  for (int i = 0; i < 4; ++i) h.send(kEventFlagsChanged, 70, 0);
  EXPECT_EQ(h.summary(), (std::vector<std::string>{"down 70", "up 70", "down 70", "up 70"}));
  EXPECT_EQ(h.lines[0]["mod"], true);
  EXPECT_EQ(h.lines[0]["key"], "X");
}

TEST(KeyTap, KeyDownOfAModifierCodeIsMarkedMod) {
  Harness h;
  h.send(kEventKeyDown, 63, kFlagMaskSecondaryFn);
  h.send(kEventKeyUp, 49);
  EXPECT_EQ(h.lines[0]["mod"], true);
  EXPECT_EQ(h.lines[0]["fn"], true);
  EXPECT_EQ(h.lines[1]["mod"], false);
  EXPECT_EQ(h.lines[1]["key"], "Space");
}

TEST(KeyTap, SwallowedCodesAreStillReported) {
  Harness h;
  h.swallow.replace({61, 49});
  EXPECT_EQ(h.send(kEventKeyDown, 49), Disposition::drop);
  EXPECT_EQ(h.send(kEventKeyDown, 48), Disposition::pass);
  EXPECT_EQ(h.send(kEventKeyUp, 49), Disposition::drop);
  EXPECT_EQ(h.summary(), (std::vector<std::string>{"down 49", "down 48", "up 49"}));
}

TEST(KeyTap, OtherEventTypesPassUntouched) {
  Harness h;
  h.swallow.replace({0});
  EXPECT_EQ(h.send(13, 0), Disposition::pass);
  EXPECT_EQ(h.send(0, 0), Disposition::pass);
  EXPECT_TRUE(h.lines.empty());
}

TEST(KeyTap, DisableNoticesReEnableAndWriteOnlyToStandardError) {
  Harness h;
  h.hook.enabled = false;
  EXPECT_EQ(h.send(kEventTapDisabledByTimeout, 0), Disposition::pass);
  EXPECT_EQ(h.send(kEventTapDisabledByUserInput, 0), Disposition::pass);
  EXPECT_EQ(h.hook.enableCalls, 2);
  EXPECT_EQ(h.notices, (std::vector<std::string>{"tap re-enabled after timeout",
                                                 "tap re-enabled after user input"}));
  EXPECT_TRUE(h.lines.empty());
}

TEST(KeyTap, WatchdogReEnablesOnlyADisabledHook) {
  Harness h;
  h.tap.watchdog();
  EXPECT_EQ(h.hook.enableCalls, 0);
  EXPECT_TRUE(h.notices.empty());
  h.hook.enabled = false;
  h.tap.watchdog();
  EXPECT_EQ(h.hook.enableCalls, 1);
  EXPECT_EQ(h.notices, (std::vector<std::string>{"watchdog re-enabled the tap"}));
}

}  // namespace
}  // namespace tolvo::helper
