// The answers of "context" and "selection" on the scripted service: early
// answers (no trust, no focus, password field), the range reads around the
// caret and the whole-text fallbacks, with the requests each one makes.

#include "helper/context/ax_reads.h"
#include "helper/context/context.h"
#include "tests/helper/fakes/fake_accessibility.h"

#include <gtest/gtest.h>

namespace tolvo::helper {
namespace {

using fake::FakeAccessibility;
using fake::FakeElement;
using fake::FakeTrust;
using fake::FakeWorkspace;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string letters(char from, char to) {
  std::string s;
  for (char c = from; c <= to; ++c) s += c;
  return s;
}

// A text of `n` units whose content tells each position: digits cycling.
std::string numbered(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

struct Desk {
  FakeTrust trust;
  FakeAccessibility ax;
  FakeWorkspace workspace;
  AXElement field;

  explicit Desk(FakeElement element, int32_t pid = 55) {
    element.pid = pid;
    field = ax.add(std::move(element));
    ax.focus(field);
    ax.applicationNames[pid] = "Editor";
  }
  Answer context() { return contextAnswer(true, trust, ax, workspace); }
  Answer selection() { return contextAnswer(false, trust, ax, workspace); }
  bool asked(const std::string& what) const {
    const std::string entry = std::to_string(field.id) + ":" + what;
    for (const auto& r : ax.requests) {
      if (r == entry) return true;
    }
    return false;
  }
};

Answer contextOf(const std::string& before, const std::string& selected, const std::string& after,
                 const std::string& app = "Editor") {
  return {{"before", before}, {"selected", selected}, {"after", after}, {"app", app}};
}

TEST(ContextAnswer, NotTrustedAnswersEmptyWithANoticeAndNoRequest) {
  Desk desk(fake::textField("hello", {5, 0}));
  desk.trust.trusted = false;
  CaptureStderr();
  EXPECT_EQ(desk.context(), contextOf("", "", "", ""));
  EXPECT_EQ(desk.selection(), (Answer{{"selected", ""}}));
  EXPECT_EQ(GetCapturedStderr(),
            "context: Accessibility permission is off\ncontext: Accessibility permission is off\n");
  EXPECT_TRUE(desk.ax.requests.empty());
}

TEST(ContextAnswer, NoFocusAnswersEmptyWithANotice) {
  Desk desk(fake::textField("hello", {5, 0}));
  desk.ax.element(desk.ax.desktop()).attributes.clear();
  CaptureStderr();
  EXPECT_EQ(desk.context(), contextOf("", "", "", ""));
  EXPECT_EQ(desk.selection(), (Answer{{"selected", ""}}));
  EXPECT_EQ(GetCapturedStderr(), "context: no focused element\ncontext: no focused element\n");
}

TEST(ContextAnswer, PasswordFieldGivesNothingButTheApp) {
  for (const char* attribute : {"AXRole", "AXSubrole"}) {
    SCOPED_TRACE(attribute);
    Desk desk(fake::textField("secret", {0, 6}, "secret"));
    desk.ax.element(desk.field).attributes[attribute] = std::string("AXSecureTextField");
    CaptureStderr();
    EXPECT_EQ(desk.context(), contextOf("", "", ""));
    EXPECT_EQ(desk.selection(), (Answer{{"selected", ""}}));
    EXPECT_EQ(GetCapturedStderr(), "");
    // Nothing is read after the attribute list.
    EXPECT_EQ(desk.ax.requests.back().find(std::to_string(desk.field.id) + ":multiple "), 0u);
  }
}

TEST(ContextAnswer, SelectionReadsThreeAttributesOnly) {
  Desk desk(fake::textField("one two", {4, 3}, "two"));
  EXPECT_EQ(desk.selection(), (Answer{{"selected", "two"}}));
  EXPECT_TRUE(desk.asked("multiple AXRole,AXSubrole,AXSelectedText"));
  EXPECT_EQ(desk.ax.requests.back(), std::to_string(desk.field.id) +
                                         ":multiple AXRole,AXSubrole,AXSelectedText");
}

TEST(ContextAnswer, RangeReadsAroundTheCaret) {
  const std::string text = numbered(10000);
  Desk desk(fake::textField(text, {5000, 0}));
  EXPECT_EQ(desk.context(), contextOf(text.substr(3500, 1500), "", text.substr(5000, 1500)));
  EXPECT_TRUE(desk.asked("AXStringForRange {3500, 1500}"));
  EXPECT_TRUE(desk.asked("AXStringForRange {5000, 1500}"));
  // Both sides read: the whole text is never asked for.
  EXPECT_FALSE(desk.asked("AXValue"));
  EXPECT_TRUE(desk.ax.untimedRequests.empty());
}

TEST(ContextAnswer, CaretAtTheStartFallsBackToTheValueForTheEmptySide) {
  const std::string text = numbered(100);
  Desk desk(fake::textField(text, {0, 0}));
  EXPECT_EQ(desk.context(), contextOf("", "", text));
  EXPECT_TRUE(desk.asked("AXStringForRange {0, 100}"));
  EXPECT_FALSE(desk.asked("AXStringForRange {0, 0}"));
  EXPECT_TRUE(desk.asked("AXValue"));

  // The range read fails too: "after" comes from the value.
  Desk failing(fake::textField(text, {0, 0}));
  failing.ax.element(failing.field).errors["AXStringForRange"] = axerror::kCannotComplete;
  EXPECT_EQ(failing.context(), contextOf("", "", text));
}

TEST(ContextAnswer, WholeTextFallbacks) {
  struct Case {
    const char* name;
    FakeElement element;
    Answer expected;
  };
  // Range (4, 3) and the letters a..j, no selected text, no count.
  FakeElement rangeOnly;
  rangeOnly.attributes["AXSelectedTextRange"] = AXRangeValue{4, 3};
  rangeOnly.attributes["AXValue"] = letters('a', 'j');
  // The middle word selected, no range.
  FakeElement wordOnly;
  wordOnly.attributes["AXSelectedText"] = std::string("two");
  wordOnly.attributes["AXValue"] = std::string("one two three");
  FakeElement noSelection = wordOnly;
  noSelection.attributes.erase("AXSelectedText");
  // A selected text the value does not contain: caret at the end.
  FakeElement notFound = wordOnly;
  notFound.attributes["AXSelectedText"] = std::string("four");
  // The count is below the range: no range read, the value decides.
  FakeElement shortCount = fake::textField("0123456789", {6, 2}, "67");
  shortCount.attributes["AXNumberOfCharacters"] = AXNumber{5, "5"};
  // A value that is not text: the sides stay empty.
  FakeElement numberValue = fake::textField("abc", {0, 0});
  numberValue.attributes["AXValue"] = AXNumber{3, "3"};
  numberValue.text.reset();
  // Range (20, 10) in a 25-unit field: the after side is empty.
  FakeElement pastEnd = fake::textField(numbered(25), {20, 10}, "");
  // A range past the end of the value (the value is shorter than the
  // location): the range cannot be trusted, the selected text places the
  // caret.
  FakeElement stale;
  stale.attributes["AXSelectedTextRange"] = AXRangeValue{50, 0};
  stale.attributes["AXSelectedText"] = std::string("b");
  stale.attributes["AXValue"] = std::string("abc");
  // Offsets are UTF-16 units: the caret after "a" and an emoji is at 3.
  FakeElement emoji;
  emoji.attributes["AXSelectedTextRange"] = AXRangeValue{3, 0};
  emoji.attributes["AXValue"] = std::string("a\U0001F600b");
  // A hostile range: location and length near the top of int64.
  FakeElement huge = fake::textField("abc", {INT64_MAX - 1, INT64_MAX});
  huge.attributes["AXNumberOfCharacters"] = AXNumber{INT64_MAX, "huge"};

  const std::vector<Case> cases = {
      {"range without selected text", rangeOnly, contextOf("abcd", "efg", "hij")},
      {"selected word without range", wordOnly, contextOf("one ", "two", " three")},
      {"no selection at all", noSelection, contextOf("one two three", "", "")},
      {"selected text not in value", notFound, contextOf("one two three", "four", "")},
      {"count below location", shortCount, contextOf("012345", "67", "89")},
      {"value not text", numberValue, contextOf("", "", "")},
      {"selection past the end", pastEnd, contextOf(numbered(20), "01234", "")},
      {"range beyond the value", stale, contextOf("a", "b", "c")},
      {"non-BMP offsets", emoji, contextOf("a\U0001F600", "", "b")},
      {"huge range", huge, contextOf("abc", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(c.element);
    EXPECT_EQ(desk.context(), c.expected);
  }
}

TEST(ContextAnswer, ShortCountMakesNoRangeRead) {
  FakeElement e = fake::textField("0123456789", {6, 2}, "67");
  e.attributes["AXNumberOfCharacters"] = AXNumber{5, "5"};
  Desk desk(e);
  desk.context();
  for (const auto& r : desk.ax.requests) EXPECT_EQ(r.find("AXStringForRange"), std::string::npos) << r;
}

TEST(ContextAnswer, LongSelectionIsClippedButSearchedWhole) {
  // The clipped selection also occurs earlier in the value: only the whole
  // selected text finds the right place.
  const std::string clipped = std::string(1499, 'x') + "\U0001F600";
  const std::string selected = clipped + "tail";
  FakeElement e;
  e.attributes["AXSelectedText"] = selected;
  e.attributes["AXValue"] = clipped + " | " + selected + " end";
  Desk desk(e);
  const Answer answer = desk.context();
  EXPECT_EQ(answer["selected"], clipped);
  EXPECT_EQ(answer["before"], std::string(1495, 'x') + "\U0001F600 | ");
  EXPECT_EQ(answer["after"], " end");
}

TEST(ContextAnswer, SelectionFromTheValueIsNotClipped) {
  const std::string text = numbered(4000);
  FakeElement e;
  e.attributes["AXSelectedTextRange"] = AXRangeValue{100, 3000};
  e.attributes["AXValue"] = text;
  Desk desk(e);
  const Answer answer = desk.context();
  EXPECT_EQ(answer["selected"], text.substr(100, 3000));
  EXPECT_EQ(answer["before"], text.substr(0, 100));
  EXPECT_EQ(answer["after"], text.substr(3100, 900));
}

TEST(ContextAnswer, TheFrontmostApplicationNamesAFieldWithoutProcess) {
  FakeElement e = fake::textField("ab", {1, 0});
  Desk desk(e, 0);
  desk.ax.element(desk.field).pid.reset();
  desk.workspace.app = FrontmostApplication{"Notes", "notes", 77};
  EXPECT_EQ(desk.context(), contextOf("a", "", "b", "Notes"));
}

}  // namespace
}  // namespace tolvo::helper
