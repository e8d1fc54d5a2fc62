// tolvo-helper type, key, press and paste as the host runs them: exact
// answer and failure lines and exit statuses, and what the focused window
// (an Xlib window, a GTK field) receives under Xvfb.

#include "tests/helper/tools/typing_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using tolvo::test::binary;
using tolvo::test::GtkField;
using tolvo::test::run;
using tolvo::test::RunResult;
using tolvo::test::TypingDesktop;
using tolvo::test::TypingWindow;

// With no session at all (neither DISPLAY nor WAYLAND_DISPLAY).
const std::string kUntrustedLine =
    "{\"error\":\"Accessibility permission is off\",\"hint\":\"Linux: no graphical session "
    "found (neither WAYLAND_DISPLAY nor DISPLAY is set)\"}\n";

RunResult helper(const std::vector<std::string>& args, const std::string& display,
                 bool traced = false) {
  std::vector<std::string> argv = {binary("tolvo-helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  tolvo::test::EnvChanges env = {{"DISPLAY", display}};
  if (traced) env["TOLVO_DEBUG"] = "1";
  return run(argv, "", env);
}

// The trace of a "type" that bound keys says how it waited for the window.
void expectWaitedByPing(const RunResult& r) {
  EXPECT_NE(r.err.find("typing: waits by _NET_WM_PING"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not answered"), std::string::npos) << r.err;
}

// The answer line as JSON (key order is not fixed), after checking that it
// is one line.
nlohmann::json answerOf(const RunResult& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return nlohmann::json::parse(r.out);
}

TEST(TypingCommandsWithoutDisplay, FailWithTheirLines) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"type", "hello"}, kUntrustedLine},
      {{"type"}, kUntrustedLine},
      {{"key", "enter"}, kUntrustedLine},
      {{"paste"}, kUntrustedLine},
      {{"paste", "extra"}, kUntrustedLine},
      // The key table comes before the trust test.
      {{"key", "space"}, "{\"error\":\"unknown key space\",\"hint\":\"use enter, tab or escape\"}\n"},
      // "press" has no trust test; without a display there is no source.
      {{"press"}, "{\"error\":\"No event source\"}\n"},
      {{"press", "49", "100"}, "{\"error\":\"No event source\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, "", {{"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"XDG_SESSION_TYPE", std::nullopt}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

class TypingCommands : public tolvo::test::TypingDesktopSuite {};

TEST_F(TypingCommands, TypeJoinsItsArgumentsWithOneSpaceAndAnswersOk) {
  TypingWindow window(display());
  const auto r = helper({"type", "two  spaces", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}, display());
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.status, 0);
  const std::string expected = "two  spaces \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";
  EXPECT_EQ(window.textUntil(expected), expected);
}

TEST_F(TypingCommands, TypeWithNoTextTypesNothingAndAnswersOk) {
  TypingWindow window(display());
  const auto r = helper({"type"}, display());
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(window.keysUntilQuiet(std::chrono::milliseconds(300)).empty());
}

TEST_F(TypingCommands, KeyEnterDeliversReturn) {
  TypingWindow window(display());
  const auto r = helper({"key", "ENTER"}, display());
  EXPECT_EQ(answerOf(r), (nlohmann::json{{"ok", true}, {"key", "enter"}, {"code", 36}}));
  EXPECT_EQ(r.status, 0);
  const auto& keys = window.keysUntilQuiet(std::chrono::milliseconds(500), 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_EQ(keys[0].text, "\n");
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(keys[1].keycode, keys[0].keycode);
}

TEST_F(TypingCommands, PressHoldsTheKeyForTheTimeGiven) {
  struct Case {
    std::vector<std::string> args;
    int code;
    unsigned xKeycode;
    unsigned long ms;
  };
  // Space is X keycode 65; the default, right Option (61), is Alt_R, 108.
  // A hold beyond the autorepeat delay (660 ms) is still one press.
  for (const auto& c : {Case{{"press", "49", "100"}, 49, 65, 100},
                        Case{{"press", "49", "900"}, 49, 65, 900},
                        Case{{"press", "x", "y"}, 61, 108, 600}}) {
    SCOPED_TRACE(c.code);
    TypingWindow window(display());
    const bool repeatsBefore = desktop_->autoRepeats(c.xKeycode);
    const auto r = helper(c.args, display());
    EXPECT_EQ(answerOf(r), (nlohmann::json{{"ok", true}, {"code", c.code}, {"ms", c.ms}}));
    const auto& keys = window.keysUntilQuiet(std::chrono::milliseconds(500), 2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keycode, c.xKeycode);
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);
    // Server timestamps in milliseconds: at least the hold, and not held
    // on for long after it.
    EXPECT_GE(keys[1].time - keys[0].time, c.ms);
    EXPECT_LT(keys[1].time - keys[0].time, c.ms + 5000);
    EXPECT_EQ(desktop_->autoRepeats(c.xKeycode), repeatsBefore);
  }
}

TEST_F(TypingCommands, TypesExactlyIntoAGtkField) {
  const std::string text =
      "Gr\xc3\xbc\xc3\x9f" "e, \xc3\xa0 l\xe2\x80\x99\xc3\xa9t\xc3\xa9 \xe2\x82\xac" "5 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 \xd0\x96\xd0\xb6 ~^`";
  for (const std::string layout : {"us", "de", "fr", "ru"}) {
    SCOPED_TRACE(layout);
    desktop_->setLayout(layout);
    GtkField field(display());
    desktop_->holdKeys("shift");
    const auto r = helper({"type", text}, display(), true);
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(field.textUntil(text), text);
    EXPECT_EQ(desktop_->heldModifiers(), "");
    expectWaitedByPing(r);
  }
}

TEST_F(TypingCommands, ALongMixedTextReachesAGtkFieldExactlyOnEveryLayout) {
  // Hundreds of units typed without a pause between chunks, with more
  // distinct characters off the keymap than there are empty keycodes: the
  // bindings change again and again during the text while keys of the
  // keymap run on. Which characters need a binding depends on the layout.
  const std::string sentence =
      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \xc3\xa7" "a co\xc3\xbbte 5 \xe2\x82\xac, "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0, "
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x98\x80\xf0\x9f\x91\x8d "
      "na\xc3\xafve caf\xc3\xa9 \xc2\xbd \xe2\x80\x93 ok. ";
  std::string text;
  for (int i = 0; i < 4; ++i) text += sentence;
  for (const std::string layout : {"us", "de", "fr", "ru"}) {
    SCOPED_TRACE(layout);
    desktop_->setLayout(layout);
    GtkField field(display());
    // The field reports its whole text after every change: read it while
    // the text is typed, or the field blocks on a full pipe.
    RunResult r;
    std::thread typing([&] { r = helper({"type", text}, display(), true); });
    const std::string got = field.textUntil(text);
    typing.join();
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(got, text);
    expectWaitedByPing(r);
  }
}

TEST_F(TypingCommands, MoreDistinctCharactersThanEmptyKeycodesReachAGtkField) {
  // 120 distinct characters need borrowed keycodes besides the empty ones;
  // the field has taken a key before, so GTK has loaded its keymap.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 120; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::string before = desktop_->keymapDump();
  GtkField field(display());
  ASSERT_EQ(helper({"type", "x"}, display()).out, "{\"ok\":true}\n");
  ASSERT_EQ(field.textUntil("x"), "x");
  const auto r = helper({"type", text}, display(), true);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(field.textUntil("x" + text), "x" + text);
  expectWaitedByPing(r);
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
}

TEST_F(TypingCommands, TypesIntoAGtkWindowUnderAWindowManager) {
  // openbox reparents the window into its frame and owns the redirection
  // of the root window; pings still go to the client window.
  const pid_t wm = tolvo::test::startDaemon({"/usr/bin/openbox"}, {"DISPLAY=" + display()});
  struct Stop {
    pid_t pid;
    ~Stop() { tolvo::test::stopProcess(pid, 1000); }
  } stop{wm};
  bool managed = false;
  for (int i = 0; i < 600 && !managed; ++i) {
    managed = run({"/usr/bin/xprop", "-display", display(), "-root", "_NET_SUPPORTING_WM_CHECK"})
                  .out.find("window id") != std::string::npos;
    if (!managed) usleep(50000);
  }
  ASSERT_TRUE(managed) << "openbox did not start";
  GtkField field(display());
  const std::string text = "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ok";
  const auto r = helper({"type", text}, display(), true);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(field.textUntil(text), text);
  expectWaitedByPing(r);
}

TEST_F(TypingCommands, LineBreaksAndTabsReachAGtkTextView) {
  GtkField view(display(), true);
  const std::string text = "first line\nsecond\tcolumn\r\nthird \xc3\xa9";
  const auto r = helper({"type", text}, display());
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(view.textUntil("first line\nsecond\tcolumn\nthird \xc3\xa9"),
            "first line\nsecond\tcolumn\nthird \xc3\xa9");
}

TEST_F(TypingCommands, PastePastesTheClipboardIntoAGtkEntry) {
  tolvo::test::TempDir dir;
  const std::string clip = "pasted \xc3\xa9 text";
  std::ofstream(dir.path() + "/clip") << clip;
  const pid_t xclip = tolvo::test::startDaemon(
      {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", dir.path() + "/clip"},
      {"DISPLAY=" + display()});
  struct Stop {
    pid_t pid;
    ~Stop() { tolvo::test::stopProcess(pid, 500); }
  } stop{xclip};
  for (int i = 0; i < 1500; ++i) {
    if (run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", {{"DISPLAY", display()}}).out ==
        clip) {
      break;
    }
    usleep(20000);
  }
  // On Dvorak the "v" key is the one at the ANSI "." position: Control with
  // the ANSI V key there would be Control-K.
  for (const std::string layout : {"us", "us dvorak", "de"}) {
    SCOPED_TRACE(layout);
    if (layout == "us dvorak") {
      desktop_->setLayout("us");
      ASSERT_EQ(run({"/usr/bin/setxkbmap", "-display", display(), "-layout", "us", "-variant",
                     "dvorak"})
                    .status,
                0);
    } else {
      desktop_->setLayout(layout);
    }
    GtkField field(display());
    const auto r = helper({"paste"}, display());
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(field.textUntil(clip), clip);
    EXPECT_EQ(desktop_->heldModifiers(), "");
  }
}

}  // namespace
