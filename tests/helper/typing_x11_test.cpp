// The XTest injector against real X clients under Xvfb: text typed through
// the typing commands must arrive exactly, on every layout, whatever
// modifiers are held, and leave no modifier down.

#include "helper/inject/typing.h"
#include "helper/inject/x11_injector.h"
#include "tests/helper/tools/code_point_runs.h"
#include "tests/helper/tools/typing_desktop.h"

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace tolvo::helper;
using tolvo::test::TypingWindow;
using tolvo::test::TypingDesktop;

struct Trusted final : SystemInfo {
  bool isProcessTrusted() override { return true; }
  std::string operatingSystemVersionString() override { return "test"; }
};

const std::string kMixed =
    "Hello, W\xc3\xb6rld! 123 \xc3\xa0\xc3\xa9\xc3\xae\xc3\xb5\xc3\xbc \xc3\x9f \xe2\x82\xac "
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80\nnext\tline ~^`'\"@#$%&*()[]{}<>|\\/";

class TypingOnX11 : public ::testing::Test {
 protected:
  // One X server for the suite, started by the first test so that a server
  // that cannot start fails that test.
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_) desktop_ = new TypingDesktop();
    setenv("DISPLAY", desktop_->display().c_str(), 1);
  }

  // Types `text` with a fresh injector (as one "type" command does).
  static void type(const std::string& text) {
    X11Injector injector;
    Trusted system;
    const auto result = typeText(text, system, injector);
    ASSERT_TRUE(std::holds_alternative<Answer>(result));
  }

  // After a text, the keymap is as it was; a window without pings keeps
  // the bindings on empty keycodes (a late reader may still need them)
  // until the next text that needs spare keycodes takes them back.
  static void expectKeymapBack(const std::string& before, bool ping) {
    EXPECT_NE(desktop_->rootHasProperty("_TOLVO_TYPING_LEFT_BINDINGS"), ping);
    if (!ping) {
      EXPECT_FALSE(desktop_->keymapDump() == before) << "no binding was left for a late reader";
      TypingWindow window(desktop_->display());
      type("\xc3\xa9");
      EXPECT_EQ(window.textUntil("\xc3\xa9"), "\xc3\xa9");
      EXPECT_FALSE(desktop_->rootHasProperty("_TOLVO_TYPING_LEFT_BINDINGS"));
    }
    EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
  }

  static TypingDesktop* desktop_;
};

TypingDesktop* TypingOnX11::desktop_ = nullptr;

TEST_F(TypingOnX11, MixedTextArrivesExactlyOnEveryLayout) {
  for (const std::string layout : {"us", "de", "fr", "ru"}) {
    SCOPED_TRACE(layout);
    desktop_->setLayout(layout);
    TypingWindow window(desktop_->display());
    type(kMixed);
    EXPECT_EQ(window.textUntil(kMixed), kMixed);
    EXPECT_EQ(desktop_->heldModifiers(), "");
  }
}

TEST_F(TypingOnX11, TypesExactlyInTheActiveGroupOfSeveralLayouts) {
  desktop_->setLayout("us,ru");
  desktop_->lockGroup(1);
  TypingWindow window(desktop_->display());
  type(kMixed);
  EXPECT_EQ(window.textUntil(kMixed), kMixed);
  desktop_->lockGroup(0);
}

TEST_F(TypingOnX11, HeldModifiersDoNotChangeTheTextAndAreNotLeftDown) {
  desktop_->setLayout("us");
  for (const std::string held : {"shift", "ctrl", "alt", "shift+ctrl"}) {
    SCOPED_TRACE(held);
    TypingWindow window(desktop_->display());
    desktop_->holdKeys(held);
    ASSERT_NE(desktop_->heldModifiers(), "");
    const std::string text = "abc XYZ \xc3\xa9\xe2\x82\xac";
    type(text);
    EXPECT_EQ(window.textUntil(text), text);
    EXPECT_EQ(desktop_->heldModifiers(), "");
  }
}

TEST_F(TypingOnX11, CapsLockDoesNotChangeTheTextAndStaysOn) {
  desktop_->setLayout("de");
  TypingWindow window(desktop_->display());
  desktop_->tapKey("Caps_Lock");
  ASSERT_TRUE(desktop_->capsLocked());
  const std::string text = "aB \xc3\xbc\xc3\x9c \xc3\xa9";
  type(text);
  EXPECT_EQ(window.textUntil(text), text);
  EXPECT_TRUE(desktop_->capsLocked());
  desktop_->tapKey("Caps_Lock");
}

TEST_F(TypingOnX11, LineBreaksAreReturnAndTheKeymapIsRestored) {
  desktop_->setLayout("us");
  const std::string before = desktop_->keymapDump();
  TypingWindow window(desktop_->display());
  // The second CR LF is cut between two events: still one line break.
  type("a\r\nb\rc\nd" "\te\x01\x7f" "fgh\r" "\ni");
  EXPECT_EQ(window.textUntil("a\nb\nc\nd\tefgh\ni"), "a\nb\nc\nd\tefgh\ni");
  // Every Return press is a line break for the application.
  EXPECT_EQ(desktop_->keymapDump(), before);
}

TEST_F(TypingOnX11, ManyDistinctCharactersReuseTheSpareKeysInOrder) {
  // More characters outside the keymap than there are spare keycodes, in
  // one event and across events: bindings are reused only after the
  // window has handled the keys typed with them.
  desktop_->setLayout("us");
  const std::string text = tolvo::test::runOf(0x3041, 60);
  const std::string before = desktop_->keymapDump();
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "window answers pings" : "window ignores pings");
    TypingWindow window(desktop_->display(), ping);
    X11Injector injector;
    ASSERT_TRUE(injector.openSource());
    KeyPost down;
    down.text = utf16Of(text);  // one oversized event: the engine's own batching
    ASSERT_TRUE(injector.post(down));
    EXPECT_EQ(window.textUntil(text), text);
    expectKeymapBack(before, ping);
  }
}

TEST_F(TypingOnX11, MoreDistinctCharactersThanEmptyKeycodesGoInRoundsOnThem) {
  // 120 distinct characters: more than the 19 empty keycodes, so they are
  // bound again and again. The window has loaded its keymap before (it
  // took a key), as a running application has, and must see every
  // binding.
  desktop_->setLayout("us");
  const std::string text = tolvo::test::runOf(0x4E00, 120);
  const std::string before = desktop_->keymapDump();
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "window answers pings" : "window ignores pings");
    TypingWindow window(desktop_->display(), ping);
    type("x");
    ASSERT_EQ(window.textUntil("x"), "x");
    type(text);
    EXPECT_EQ(window.textUntil("x" + text), "x" + text);
    expectKeymapBack(before, ping);
  }
}

TEST_F(TypingOnX11, AMediaKeyPressedDuringALongTextDoesItsOwnJob) {
  // A text with more distinct characters outside the keymap than there
  // are empty keycodes; while it is typed the user presses Volume Up
  // (keycode 123): the window gets that key, and no character of the
  // text more.
  desktop_->setLayout("us");
  // The window answers each ping 100 ms late, so the text takes seconds.
  const std::string text = tolvo::test::runOf(0x4E00, 200);
  Display* dpy = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const KeyCode volumeUp = XKeysymToKeycode(dpy, XStringToKeysym("XF86AudioRaiseVolume"));
  ASSERT_EQ(volumeUp, 123);
  TypingWindow window(desktop_->display(), {"--ping-delay", "100"});
  std::atomic<bool> typed{false};
  std::thread typing([&] {
    type(text);
    typed = true;
  });
  window.keysUntilQuiet(std::chrono::milliseconds(0), 40);
  const bool tooLate = typed;
  XTestFakeKeyEvent(dpy, volumeUp, True, CurrentTime);
  XTestFakeKeyEvent(dpy, volumeUp, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  typing.join();
  ASSERT_FALSE(tooLate) << "the text was typed before the key could be pressed";
  EXPECT_EQ(window.textUntil(text), text);
  const auto& keys = window.keysUntilQuiet();
  const bool volumePressed = std::any_of(keys.begin(), keys.end(), [](const auto& k) {
    return k.down && k.keycode == 123 && k.text.empty();
  });
  EXPECT_TRUE(volumePressed) << "Volume Up did not reach the window as itself";
}

TEST_F(TypingOnX11, WithoutSpareKeycodesItBorrowsKeysAndPutsThemBack) {
  desktop_->setLayout("us");
  const auto filled = desktop_->fillEmptyKeycodes(0xffe0);  // F35
  ASSERT_FALSE(filled.empty());
  const std::string before = desktop_->keymapDump();
  {
    TypingWindow window(desktop_->display());
    const std::string text = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae"
                             "\xe6\x96\x87\xe7\xab\xa0 ok \xf0\x9f\x98\x80";
    type(text);
    EXPECT_EQ(window.textUntil(text), text);
  }
  EXPECT_EQ(desktop_->keymapDump(), before);
  desktop_->emptyKeycodes(filled);
}

TEST_F(TypingOnX11, KeyEventsWithoutTextPostTheirXKeys) {
  desktop_->setLayout("us");
  TypingWindow window(desktop_->display());
  X11Injector injector;
  Trusted system;
  // Shift + virtual 0 (the A position) types "A"; Return is 36.
  postKey(injector, 0, kFlagMaskShift);
  const auto key = sendKey("Enter", system, injector);
  ASSERT_TRUE(std::holds_alternative<Answer>(key));
  EXPECT_EQ(window.textUntil("A\n"), "A\n");
  EXPECT_EQ(desktop_->heldModifiers(), "");
  // A virtual code no X key has is not posted.
  KeyPost fn;
  fn.keyCode = 63;
  EXPECT_FALSE(injector.post(fn));
}

TEST_F(TypingOnX11, KeyEventsCarryExactlyTheirFlagsWhateverTheUserHolds) {
  // The receiving application sees the modifiers of the flags given, not
  // those the user happens to hold: virtual 0 is the A position.
  desktop_->setLayout("us");
  struct Case {
    const char* held;
    uint64_t flags;
    const char* text;
  };
  for (const auto& c : {Case{"shift", 0, "a"}, Case{"ctrl", kFlagMaskShift, "A"},
                        Case{"shift+ctrl", 0, "a"}}) {
    SCOPED_TRACE(c.held);
    TypingWindow window(desktop_->display());
    desktop_->holdKeys(c.held);
    ASSERT_NE(desktop_->heldModifiers(), "");
    X11Injector injector;
    ASSERT_TRUE(injector.openSource());
    postKey(injector, 0, c.flags);
    EXPECT_EQ(window.textUntil(c.text), c.text);
    EXPECT_EQ(desktop_->heldModifiers(), "");
  }
}

TEST(TypingWithoutDisplay, NoEventSource) {
  setenv("DISPLAY", ":65001", 1);
  X11Injector injector;
  EXPECT_FALSE(injector.openSource());
  EXPECT_FALSE(injector.post(KeyPost{}));
}

}  // namespace
