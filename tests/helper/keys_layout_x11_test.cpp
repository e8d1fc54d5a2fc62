// The X11 layout translator against a private X server: what a key code
// types on the layout in use, with only the current group and no
// modifiers, following layout changes made while it is in use.

#include "helper/hotkeys/x11_keyboard.h"
#include "tests/helper/tools/typing_desktop.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <stdlib.h>

namespace tolvo::helper {
namespace {

class LayoutOnX : public ::testing::Test {
 protected:
  test::TypingDesktop desktop;
  void SetUp() override { ::setenv("DISPLAY", desktop.display().c_str(), 1); }
};

TEST_F(LayoutOnX, TranslatesOnTheCurrentLayoutAndFollowsChanges) {
  X11LayoutTranslator layout;
  struct Case {
    const char* layout;
    uint16_t code;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"us", 0, "a"},                // A
      {"us", 16, "y"},               // Y
      {"us", 26, "7"},               // 7, without Shift
      {"us", 43, ","},               // comma
      {"us", 50, "`"},               // grave
      {"us", 49, " "},               // space
      {"de", 16, "z"},               // the Y position on a German layout
      {"de", 41, "\u00f6"},          // ö
      {"de", 27, "\u00df"},          // ß
      {"de", 50, std::nullopt},      // dead circumflex types nothing by itself
      {"fr", 12, "a"},               // the Q position on a French layout
      {"fr", 18, "&"},               // the 1 position without Shift
      {"us", 16, "y"},               // back again
      {"us", 63, std::nullopt},      // Fn has no X key
      {"us", 128 + 107, std::nullopt},  // Print types nothing
  };
  std::string current = "us";
  for (const Case& c : cases) {
    if (current != c.layout) {
      desktop.setLayout(c.layout);
      current = c.layout;
    }
    EXPECT_EQ(layout.textFor(c.code), c.text) << c.layout << " code " << c.code;
  }
}

TEST_F(LayoutOnX, ReadsOnlyTheCurrentGroup) {
  desktop.setLayout("us,ru");
  X11LayoutTranslator layout;
  EXPECT_EQ(layout.textFor(0), "a");
  Display* dpy = XOpenDisplay(desktop.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(XkbLockGroup(dpy, XkbUseCoreKbd, 1));
  XSync(dpy, False);
  EXPECT_EQ(layout.textFor(0), "\u0444");  // ф
  XkbLockGroup(dpy, XkbUseCoreKbd, 0);
  XSync(dpy, False);
  EXPECT_EQ(layout.textFor(0), "a");
  XCloseDisplay(dpy);
}

TEST(LayoutWithoutDisplay, EveryCodeTypesNothing) {
  ::unsetenv("DISPLAY");
  X11LayoutTranslator layout;
  EXPECT_EQ(layout.textFor(0), std::nullopt);
}

}  // namespace
}  // namespace tolvo::helper
