// tolvo-helper context and selection as the host runs them, on AT-SPI: a
// private X server and D-Bus session with focused GTK fields whose text and
// caret the test sets; UTF-16 offsets with text outside the BMP, a password
// field, a long multi-line text, and a stopped application.

#include "tests/helper/tools/context_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace {

using nlohmann::json;
using tolvo::test::binary;
using tolvo::test::ContextDesktop;
using tolvo::test::ContextField;
using tolvo::test::run;
using tolvo::test::RunResult;

const std::string kContextFallback = "{\"after\":\"\",\"app\":\"\",\"before\":\"\",\"selected\":\"\"}\n";
const std::string kSelectionFallback = "{\"selected\":\"\"}\n";
// The window's WM_CLASS class, as "front" names the application too.
const std::string kApp = "Context Field";

class ContextAtspi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new ContextDesktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // The command's answer as JSON after checking that it is one line with
  // status 0. A fallback answer from a momentarily overloaded machine (the
  // budget ran out) is retried a few times: here the reads are under test.
  static json answer(const std::string& command) {
    RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = desktop_->helper(command);
      if (r.out != kContextFallback && r.out != kSelectionFallback) break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return json::parse(r.out);
  }

  static ContextDesktop* desktop_;
};

ContextDesktop* ContextAtspi::desktop_ = nullptr;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ContextAtspi, EntryTextAroundTheCaret) {
  ContextField field(*desktop_, "entry");
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    json request;
    std::string before, selected, after;
  };
  const std::vector<Case> cases = {
      // Caret after the emoji: character offset 8, UTF-16 offset 9.
      {{{"text", "hello " + grin + " world"}, {"caret", 8}}, "hello " + grin + " ", "", "world"},
      {{{"text", "a" + grin + "b" + grin + "c"}, {"select", {1, 4}}}, "a", grin + "b" + grin, "c"},
      {{{"text", "caf\xC3\xA9 au lait"}, {"caret", 0}}, "", "", "caf\xC3\xA9 au lait"},
      {{{"text", "end"}, {"caret", 3}}, "end", "", ""},
      {{{"text", ""}, {"caret", 0}}, "", "", ""},
  };
  EXPECT_EQ(json::parse(desktop_->helper("front").out)["name"], kApp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    field.set(c.request);
    EXPECT_EQ(answer("context"),
              json({{"before", c.before}, {"selected", c.selected}, {"after", c.after}, {"app", kApp}}));
    EXPECT_EQ(answer("selection"), json({{"selected", c.selected}}));
  }
}

TEST_F(ContextAtspi, PasswordFieldGivesNothing) {
  ContextField field(*desktop_, "password");
  field.set({{"text", "hunter2"}, {"select", {0, 7}}});
  EXPECT_EQ(answer("context"), json({{"before", ""}, {"selected", ""}, {"after", ""}, {"app", kApp}}));
  EXPECT_EQ(answer("selection"), json({{"selected", ""}}));
}

TEST_F(ContextAtspi, LongTextIsReadAsSlicesAroundTheCaret) {
  ContextField field(*desktop_, "view");
  // 1000 emoji (2000 units), "b", then the caret: the slice before it starts
  // at unit 501, inside an emoji, whose half is left out.
  const std::string grin = "\xF0\x9F\x98\x80";
  const std::string after = "tail\nnext line " + repeat("z", 2000);
  field.set({{"text", repeat(grin, 1000) + "b" + after}, {"caret", 1001}});
  const json a = answer("context");
  EXPECT_EQ(a["before"], repeat(grin, 749) + "b");
  EXPECT_EQ(a["after"], after.substr(0, 1500));
  EXPECT_EQ(a["selected"], "");
  EXPECT_EQ(a["app"], kApp);

  // The caret at the end of 2000 emoji and "abc": only the last 1500
  // characters are read around it, and the whole text read for the empty
  // side must agree with those offsets.
  field.set({{"text", repeat(grin, 2000) + "abc"}, {"caret", 2003}});
  EXPECT_EQ(answer("context"),
            json({{"before", repeat(grin, 748) + "abc"}, {"selected", ""}, {"after", ""}, {"app", kApp}}));
}

TEST_F(ContextAtspi, StoppedApplicationStillAnswersWithinTheBudget) {
  ContextField field(*desktop_, "entry");
  field.set({{"text", "hello"}, {"caret", 5}});
  ASSERT_EQ(answer("selection"), json({{"selected", ""}}));
  ASSERT_EQ(::kill(field.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{field.pid()};
  for (const std::string command : {"context", "selection"}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = desktop_->helper(command);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, command == "context" ? kContextFallback : kSelectionFallback);
    EXPECT_EQ(r.status, 0);
    // A stopped application holds an unbounded request for about 14 s; the
    // budget ends the command long before that, however slow the machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST(ContextWithoutDisplay, AnswersEmptyWithTheNotice) {
  const struct {
    const char* command;
    std::string out;
  } cases[] = {{"context", kContextFallback}, {"selection", kSelectionFallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = run({binary("tolvo-helper"), c.command, "ignored"}, "",
                            {{"DISPLAY", std::nullopt}, {"TOLVO_DEBUG", std::nullopt}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "context: Accessibility permission is off\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
