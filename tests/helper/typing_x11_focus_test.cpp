// tolvo-helper type while the desktop changes under it, as real processes
// under Xvfb with GTK fields: the keyboard focus moving to another field,
// the field going away, the layout switched, the field stopped. The text
// must go only to the field it began in and stop there, and the failure
// line must say how much of it that field is known to have taken.

#include "tests/helper/tools/typing_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <sstream>

namespace {

using tolvo::test::binary;
using tolvo::test::Child;
using tolvo::test::GtkField;
using tolvo::test::run;
using namespace std::chrono_literals;

constexpr const char* kNotTaken = "The application did not take the typed text";

// `length` characters of plain text that every tested layout types (no
// line break: Return would activate the entry).
std::string plainText(size_t length) {
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789, ";
  std::string out;
  while (out.size() < length) out += words;
  out.resize(length);
  return out;
}

// The N of a hint "typed N of M characters", after checking M.
size_t typedCount(const nlohmann::json& line, size_t of) {
  const std::string hint = line.value("hint", "");
  std::smatch m;
  const std::regex shape("typed ([0-9]+) of ([0-9]+) characters");
  if (!std::regex_match(hint, m, shape) || std::stoul(m[2]) != of) {
    ADD_FAILURE() << "not a typed-N-of-M hint: " << line.dump();
    return 0;
  }
  return std::stoul(m[1]);
}

// openbox on the display while it lives, stopped by its pid.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display)
      : pid_(tolvo::test::startDaemon({"/usr/bin/openbox", "--sm-disable"},
                                      {"DISPLAY=" + display})) {
    for (int i = 0; i < 600; ++i) {
      if (run({"/usr/bin/xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"})
              .out.find("window id") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    tolvo::test::stopProcess(pid_, 1000);
    throw std::runtime_error("openbox did not start on " + display);
  }
  ~WindowManager() { tolvo::test::stopProcess(pid_, 1000); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_;
};

class TypingFollowsNoFocus : public tolvo::test::TypingDesktopSuite {
 protected:
  std::unique_ptr<Child> startType(const std::string& text) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "--default-signal", binary("tolvo-helper"),
                                 "type", text},
        tolvo::test::EnvChanges{{"DISPLAY", display()}, {"TOLVO_DEBUG", "1"}});
  }

  // Waits until the helper has begun typing (its trace names the window it
  // waits for), then a little longer: the text is under way. A field that
  // reports its text is no sign of that on a loaded machine, where it may
  // fall seconds behind the keys.
  static bool awaitTyping(Child& helper) {
    for (int i = 0; i < 4000; ++i) {
      if (helper.errSoFar().find("typing: waits by") != std::string::npos) {
        std::this_thread::sleep_for(100ms);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The answer line of a finished helper.
  static nlohmann::json answerOf(Child& helper) {
    const auto line = helper.readLine(60s);
    EXPECT_TRUE(line.has_value()) << helper.errSoFar();
    EXPECT_EQ(helper.wait(60s), 1);
    return nlohmann::json::parse(line.value_or("{}"));
  }

  // Gives the keyboard focus to the visible window of process `pid` with
  // xdotool's `how` (windowfocus: straight away; windowactivate: through
  // the window manager).
  void focusWindowOf(pid_t pid, const std::string& how) {
    const auto found = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                            std::to_string(pid)},
                           "", {{"DISPLAY", display()}});
    std::istringstream ids(found.out);
    std::string id;
    ASSERT_TRUE(static_cast<bool>(ids >> id)) << "no window of " << pid << ": " << found.err;
    const auto focused =
        run({"/usr/bin/xdotool", how, "--sync", id}, "", {{"DISPLAY", display()}});
    ASSERT_EQ(focused.status, 0) << focused.err;
  }
};

TEST_F(TypingFollowsNoFocus, TheTextStopsWhenItsFieldLosesTheFocusOrGoesAway) {
  // Typing 3,600 characters takes seconds; once it is under way the focus
  // moves to the other field, or the field is killed (its focus then goes
  // back to the root window, under which the other field lies), or, under
  // a window manager (which frames the windows and moves the focus itself),
  // the other field is activated.
  enum class Change { focusMoved, fieldKilled, activatedUnderAWindowManager };
  const std::string text = plainText(3600);
  for (const Change change :
       {Change::focusMoved, Change::fieldKilled, Change::activatedUnderAWindowManager}) {
    SCOPED_TRACE(static_cast<int>(change));
    std::optional<WindowManager> wm;
    if (change == Change::activatedUnderAWindowManager) wm.emplace(display());
    GtkField other(display(), std::vector<std::string>{"--when-idle"});
    auto field = std::make_unique<GtkField>(display(), std::vector<std::string>{"--when-idle"});
    auto helper = startType(text);
    ASSERT_TRUE(awaitTyping(*helper)) << "the helper never began typing: " << helper->errSoFar();
    switch (change) {
      case Change::focusMoved:
        focusWindowOf(other.pid(), "windowfocus");
        break;
      case Change::fieldKilled:
        ASSERT_EQ(::kill(field->pid(), SIGKILL), 0);
        break;
      case Change::activatedUnderAWindowManager:
        focusWindowOf(other.pid(), "windowactivate");
        break;
    }
    const auto line = answerOf(*helper);
    EXPECT_EQ(line.value("error", ""), kNotTaken) << line.dump();
    const size_t taken = typedCount(line, text.size());
    EXPECT_LT(taken, text.size());
    if (change != Change::fieldKilled) {
      // Everything the field got was counted, and nothing else came.
      EXPECT_EQ(field->textLongerThan(text.size(), 3s), text.substr(0, taken));
    }
    EXPECT_EQ(other.textLongerThan(0, 2s), "");
  }
}

TEST_F(TypingFollowsNoFocus, ALayoutSwitchStopsTheTextBeforeAnyCharacterGoesWrong) {
  // y and z change places on the German layout, and most punctuation moves.
  std::string text;
  while (text.size() < 4000) text += "yz zy [yes] {zoo} y;z:y/z-y=z ";
  text.resize(4000);
  GtkField field(display(), std::vector<std::string>{"--when-idle"});
  auto helper = startType(text);
  ASSERT_TRUE(awaitTyping(*helper)) << "the helper never began typing: " << helper->errSoFar();
  desktop_->setLayout("de");
  const auto line = answerOf(*helper);
  EXPECT_EQ(line.value("error", ""), kNotTaken) << line.dump();
  const size_t taken = typedCount(line, text.size());
  EXPECT_LT(taken, text.size());
  EXPECT_EQ(field.textLongerThan(text.size(), 3s), text.substr(0, taken));
}

TEST_F(TypingFollowsNoFocus, AStoppedFieldGetsTheFailureLineWhateverTheText) {
  // Characters of the keymap alone need no binding, and are checked all
  // the same: the stopped field has taken none of them.
  struct Case {
    std::string text;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {"hello world, this is dictated text", "typed 0 of 34 characters"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac ok", "typed 0 of 10 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GtkField field(display());
    ASSERT_EQ(::kill(field.pid(), SIGSTOP), 0);
    auto helper = startType(c.text);
    const auto line = answerOf(*helper);
    ::kill(field.pid(), SIGCONT);
    EXPECT_EQ(line, (nlohmann::json{{"error", kNotTaken}, {"hint", c.hint}}));
  }
}

}  // namespace
