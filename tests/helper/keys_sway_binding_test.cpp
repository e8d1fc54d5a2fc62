// The sway key hook's two translations: a swallowed code into the sway
// commands that bind it, and a "binding" event back into a key event.

#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/sway_keyboard_hook.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tolvo::helper;
using nlohmann::json;

TEST(SwayBindings, CommandsBindTheKeyByKeycodeUnderEveryModifierCombination) {
  const auto commands = swayBindCommands(61, true, "default");
  // Four modifiers, each combination pressed and released.
  ASSERT_EQ(commands.size(), 32u);
  EXPECT_EQ(commands[0], "mode \"default\" bindcode --no-repeat 108 nop tolvo-key down 61");
  EXPECT_EQ(commands[1], "mode \"default\" bindcode --release 108 nop tolvo-key up 61");
  const std::set<std::string> all(commands.begin(), commands.end());
  EXPECT_EQ(all.size(), commands.size());
  for (const char* command :
       {"mode \"default\" bindcode --no-repeat Ctrl+108 nop tolvo-key down 61",
        "mode \"default\" bindcode --release Shift+Mod1+Mod4+108 nop tolvo-key up 61",
        "mode \"default\" bindcode --release Shift+Ctrl+Mod1+Mod4+108 nop tolvo-key up 61"}) {
    EXPECT_TRUE(all.count(command)) << command;
  }
  const auto unbind = swayBindCommands(0, false, "resize");
  ASSERT_EQ(unbind.size(), 32u);
  EXPECT_EQ(unbind[0], "mode \"resize\" unbindcode --no-repeat 38");
  EXPECT_EQ(unbind[31], "mode \"resize\" unbindcode --release Shift+Ctrl+Mod1+Mod4+38");
  // A mode name with spaces is quoted; one that cannot be quoted, a code
  // with no key: nothing.
  EXPECT_EQ(swayBindCommands(0, false, "System (l) lock")[0],
            "mode \"System (l) lock\" unbindcode --no-repeat 38");
  EXPECT_TRUE(swayBindCommands(0, true, "say \"hi\"").empty());
  EXPECT_TRUE(swayBindCommands(0, true, "back\\slash").empty());
  EXPECT_TRUE(swayBindCommands(63, true).empty());  // Fn has no key
  EXPECT_TRUE(swayBindCommands(99999, true).empty());
}

json binding(const std::string& command, const json& mask = json::array()) {
  return {{"change", "run"},
          {"binding", {{"command", command}, {"event_state_mask", mask}, {"input_code", 0}}}};
}

// The one event of a binding, checked to be one.
KeyEvent only(const std::vector<KeyEvent>& events) {
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? KeyEvent{} : events.front();
}

TEST(SwayBindings, EventsBecomeKeyEventsOfTheirCode) {
  std::map<int64_t, bool> held;
  const auto a = only(swayBindingEvents(binding("nop tolvo-key down 0", {"Shift", "Mod4"}), held));
  EXPECT_EQ(a.type, kEventKeyDown);
  EXPECT_EQ(a.keyCode, 0);
  EXPECT_EQ(a.flags, kFlagMaskShift | kFlagMaskCommand);
  EXPECT_EQ(only(swayBindingEvents(binding("nop tolvo-key up 0"), held)).type, kEventKeyUp);

  // Right Alt: its device bit while held; its Alt flag follows the bound
  // keys held, not sway's mask, which may still count it after release.
  const auto down = only(swayBindingEvents(binding("nop tolvo-key down 61"), held));
  EXPECT_EQ(down.type, kEventFlagsChanged);
  EXPECT_EQ(down.flags, kFlagMaskAlternate | deviceBits().at(61));
  const auto up = only(swayBindingEvents(binding("nop tolvo-key up 61", {"Mod1"}), held));
  EXPECT_EQ(up.type, kEventFlagsChanged);
  EXPECT_EQ(up.flags, 0u);

  // Left Alt held (bound) keeps Alt on when right Alt goes up.
  swayBindingEvents(binding("nop tolvo-key down 58"), held);
  swayBindingEvents(binding("nop tolvo-key down 61"), held);
  const auto rightUp = only(swayBindingEvents(binding("nop tolvo-key up 61", {"Mod1"}), held));
  EXPECT_EQ(rightUp.flags, kFlagMaskAlternate | deviceBits().at(58));
}

TEST(SwayBindings, APressOfAKeyHeldFirstReportsTheLostRelease) {
  std::map<int64_t, bool> held;
  swayBindingEvents(binding("nop tolvo-key down 61"), held);
  const auto again = swayBindingEvents(binding("nop tolvo-key down 61"), held);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].type, kEventFlagsChanged);
  EXPECT_EQ(again[0].flags, 0u);  // released: no Alt, no device bit
  EXPECT_EQ(again[1].flags, kFlagMaskAlternate | deviceBits().at(61));

  swayBindingEvents(binding("nop tolvo-key down 0"), held);
  const auto letter = swayBindingEvents(binding("nop tolvo-key down 0", {"Shift"}), held);
  ASSERT_EQ(letter.size(), 2u);
  EXPECT_EQ(letter[0].type, kEventKeyUp);
  EXPECT_EQ(letter[1].type, kEventKeyDown);
  // Once released, a press is one event again.
  swayBindingEvents(binding("nop tolvo-key up 0"), held);
  EXPECT_EQ(swayBindingEvents(binding("nop tolvo-key down 0"), held).size(), 1u);
}

TEST(SwayBindings, OtherEventsAreNotOurs) {
  std::map<int64_t, bool> held;
  for (const json& payload :
       {binding("exec foot"), binding("nop tolvo-key sideways 1"), binding("nop tolvo-key down "),
        binding("nop tolvo-key down 1x"), binding("nop tolvo-key down 123456"),
        json{{"binding", {{"command", 5}}}}, json("text"), json::object()}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_TRUE(swayBindingEvents(payload, held).empty());
  }
  EXPECT_TRUE(held.empty());
}

}  // namespace
