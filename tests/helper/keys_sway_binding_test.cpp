// The sway key hook's two translations: a swallowed code into the sway
// commands that bind it, and a "binding" event back into a key event.

#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/sway_keyboard_hook.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvo::helper;
using nlohmann::json;

TEST(SwayBindings, CommandsBindTheKeyByKeycode) {
  EXPECT_EQ(swayBindCommands(0, true),
            (std::vector<std::string>{"bindcode --no-repeat 38 nop tolvo-key down 0",
                                      "bindcode --release 38 nop tolvo-key up 0"}));
  // A modifier key also with its own modifier, as sway sees it held.
  EXPECT_EQ(swayBindCommands(61, true),
            (std::vector<std::string>{"bindcode --no-repeat 108 nop tolvo-key down 61",
                                      "bindcode --release 108 nop tolvo-key up 61",
                                      "bindcode --no-repeat Mod1+108 nop tolvo-key down 61",
                                      "bindcode --release Mod1+108 nop tolvo-key up 61"}));
  EXPECT_EQ(swayBindCommands(59, false),
            (std::vector<std::string>{"unbindcode --no-repeat 37", "unbindcode --release 37",
                                      "unbindcode --no-repeat Ctrl+37",
                                      "unbindcode --release Ctrl+37"}));
  EXPECT_TRUE(swayBindCommands(63, true).empty());  // Fn has no key
  EXPECT_TRUE(swayBindCommands(99999, true).empty());
}

json binding(const std::string& command, const json& mask = json::array()) {
  return {{"change", "run"},
          {"binding", {{"command", command}, {"event_state_mask", mask}, {"input_code", 0}}}};
}

TEST(SwayBindings, EventsBecomeKeyEventsOfTheirCode) {
  std::map<int64_t, bool> held;
  const auto a = swayBindingEvent(binding("nop tolvo-key down 0", {"Shift", "Mod4"}), held);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, kEventKeyDown);
  EXPECT_EQ(a->keyCode, 0);
  EXPECT_EQ(a->flags, kFlagMaskShift | kFlagMaskCommand);

  // Right Alt: its device bit while held; its Alt flag follows the bound
  // keys held, not sway's mask, which may still count it after release.
  const auto down = swayBindingEvent(binding("nop tolvo-key down 61"), held);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->type, kEventFlagsChanged);
  EXPECT_EQ(down->flags, kFlagMaskAlternate | deviceBits().at(61));
  const auto up = swayBindingEvent(binding("nop tolvo-key up 61", {"Mod1"}), held);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, kEventFlagsChanged);
  EXPECT_EQ(up->flags, 0u);

  // Left Alt held (bound) keeps Alt on when right Alt goes up.
  swayBindingEvent(binding("nop tolvo-key down 58"), held);
  swayBindingEvent(binding("nop tolvo-key down 61"), held);
  const auto rightUp = swayBindingEvent(binding("nop tolvo-key up 61", {"Mod1"}), held);
  ASSERT_TRUE(rightUp);
  EXPECT_EQ(rightUp->flags, kFlagMaskAlternate | deviceBits().at(58));
}

TEST(SwayBindings, OtherEventsAreNotOurs) {
  std::map<int64_t, bool> held;
  for (const json& payload :
       {binding("exec foot"), binding("nop tolvo-key sideways 1"), binding("nop tolvo-key down "),
        binding("nop tolvo-key down 1x"), binding("nop tolvo-key down 123456"),
        json{{"binding", {{"command", 5}}}}, json("text"), json::object()}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_FALSE(swayBindingEvent(payload, held));
  }
  EXPECT_TRUE(held.empty());
}

}  // namespace
