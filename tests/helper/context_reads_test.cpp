// The accessibility reads under the request timeout, on the scripted
// service: the multi-attribute request and its one-by-one fallback, value
// interpretation, range reads, the focus lookup with its fallback to the
// frontmost application, the password test, application names and
// clipping at composed-sequence boundaries.

#include "helper/context/ax_reads.h"
#include "tests/helper/fakes/fake_accessibility.h"

#include <gtest/gtest.h>

namespace tolvo::helper {
namespace {

using fake::FakeAccessibility;
using fake::FakeElement;
using fake::FakeWorkspace;

std::string id(AXElement e) { return std::to_string(e.id); }

TEST(AxMultiple, MapsNullAndErrorEntriesToAbsentAndKeepsTheRest) {
  FakeAccessibility ax;
  FakeElement e;
  e.multiple = AXMultipleResult{
      axerror::kSuccess,
      std::vector<AXValue>{std::string("AXTextField"), AXNull{},
                           AXErrorValue{axerror::kNoValue}, AXRangeValue{1, 2}}};
  const auto el = ax.add(e);
  const auto values = axMultiple(ax, el, {"AXRole", "AXSubrole", "AXSelectedText", "AXSelectedTextRange"});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(axText(values[0]), u"AXTextField");
  EXPECT_FALSE(values[1]);
  EXPECT_FALSE(values[2]);
  EXPECT_EQ(axRange(values[3]), (TextRange{1, 2}));
  // One request, no fallback.
  EXPECT_EQ(ax.requests.size(), 1u);
}

TEST(AxMultiple, ReadsOneByOneWhenTheAnswerDoesNotFit) {
  struct Case {
    const char* name;
    AXMultipleResult answer;
  };
  const std::vector<Case> cases = {
      {"fewer entries than names",
       {axerror::kSuccess, std::vector<AXValue>{std::string("wrong")}}},
      {"error code", {axerror::kCannotComplete, std::nullopt}},
      {"not a list", {axerror::kSuccess, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccessibility ax;
    FakeElement e;
    e.multiple = c.answer;
    e.attributes["AXRole"] = std::string("AXTextField");
    e.attributes["AXSelectedText"] = std::string("sel");
    const auto el = ax.add(e);
    const auto values = axMultiple(ax, el, {"AXRole", "AXSubrole", "AXSelectedText"});
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(axText(values[0]), u"AXTextField");
    EXPECT_FALSE(values[1]);
    EXPECT_EQ(axText(values[2]), u"sel");
    EXPECT_EQ(ax.requests,
              (std::vector<std::string>{id(el) + ":multiple AXRole,AXSubrole,AXSelectedText",
                                        id(el) + ":AXRole", id(el) + ":AXSubrole",
                                        id(el) + ":AXSelectedText"}));
  }
}

TEST(AxValues, TextAndRangeAcceptOnlyTheirKind) {
  const std::optional<AXValue> none;
  EXPECT_EQ(axText(AXValue{std::string("h\xC3\xA9")}), u"h\u00e9");
  EXPECT_EQ(axText(AXValue{std::string()}), u"");
  EXPECT_FALSE(axText(AXValue{AXNumber{3, "3"}}));
  EXPECT_FALSE(axText(AXValue{AXRangeValue{0, 1}}));
  EXPECT_FALSE(axText(none));

  EXPECT_EQ(axRange(AXValue{AXRangeValue{0, 0}}), (TextRange{0, 0}));
  EXPECT_EQ(axRange(AXValue{AXRangeValue{7, 3}}), (TextRange{7, 3}));
  EXPECT_FALSE(axRange(AXValue{AXRangeValue{-1, 3}}));
  EXPECT_FALSE(axRange(AXValue{AXRangeValue{2, -1}}));
  EXPECT_FALSE(axRange(AXValue{std::string("{1, 2}")}));
  EXPECT_FALSE(axRange(none));
}

TEST(AxStringForRange, EmptyRangeMakesNoRequestAndFailuresAreAbsent) {
  FakeAccessibility ax;
  const auto el = ax.add(fake::textField("abcdef", {0, 0}));
  EXPECT_FALSE(axStringForRange(ax, el, {3, 0}));
  EXPECT_TRUE(ax.requests.empty());
  EXPECT_EQ(axStringForRange(ax, el, {1, 3}), u"bcd");
  EXPECT_FALSE(axStringForRange(ax, el, {4, 10}));  // past the end
  ax.element(el).text.reset();                      // not supported
  EXPECT_FALSE(axStringForRange(ax, el, {1, 3}));
}

TEST(FocusedElement, TheDesktopsFocusWithItsProcess) {
  FakeAccessibility ax;
  FakeWorkspace workspace;
  FakeElement field;
  field.pid = 321;
  const auto el = ax.add(field);
  ax.focus(el);
  const auto focus = focusedElement(ax, workspace);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->element, el);
  EXPECT_EQ(focus->pid, 321);
  EXPECT_EQ(ax.timeouts.at(el.id), kAxTimeout);
  EXPECT_EQ(workspace.calls, 0);

  // An element that does not tell its process gives pid 0.
  ax.element(el).pid.reset();
  EXPECT_EQ(focusedElement(ax, workspace)->pid, 0);
}

TEST(FocusedElement, FallsBackToTheFrontmostApplication) {
  FakeAccessibility ax;
  FakeWorkspace workspace;
  FakeElement field;
  field.pid = 999;  // the element's own pid is not used on this path
  const auto el = ax.add(field);
  FakeElement app;
  app.attributes["AXFocusedUIElement"] = el;
  ax.applications[42] = ax.add(app);

  // Nothing focused and no frontmost application.
  EXPECT_FALSE(focusedElement(ax, workspace));

  workspace.app = FrontmostApplication{"Editor", "editor", 42};
  const auto focus = focusedElement(ax, workspace);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->element, el);
  EXPECT_EQ(focus->pid, 42);
  // Every element got the timeout before its first request.
  EXPECT_TRUE(ax.untimedRequests.empty());
  EXPECT_EQ(ax.timeouts.at(ax.desktop().id), kAxTimeout);
  EXPECT_EQ(ax.timeouts.at(ax.applications[42].id), kAxTimeout);
  EXPECT_EQ(ax.timeouts.at(el.id), kAxTimeout);

  // The desktop's answer is not an element, the application has none.
  ax.element(ax.desktop()).attributes["AXFocusedUIElement"] = std::string("text");
  ax.element(ax.applications[42]).attributes.erase("AXFocusedUIElement");
  EXPECT_FALSE(focusedElement(ax, workspace));
}

TEST(SecureField, RoleOrSubroleNamesIt) {
  const std::optional<std::u16string> none;
  EXPECT_TRUE(isSecureField(u"AXSecureTextField", none));
  EXPECT_TRUE(isSecureField(none, u"AXSecureTextField"));
  EXPECT_TRUE(isSecureField(u"AXTextField", u"AXSecureTextField"));
  EXPECT_FALSE(isSecureField(u"AXTextField", none));
  EXPECT_FALSE(isSecureField(none, none));
  EXPECT_FALSE(isSecureField(u"axsecuretextfield", u"AXSecureTextField "));
}

TEST(AppName, ByProcessThenFrontmostThenEmpty) {
  FakeAccessibility ax;
  FakeWorkspace workspace;
  ax.applicationNames[7] = "Mail";
  EXPECT_EQ(appName(ax, workspace, 7), "Mail");
  EXPECT_EQ(appName(ax, workspace, 0), "");
  EXPECT_EQ(appName(ax, workspace, 8), "");
  workspace.app = FrontmostApplication{"Editor", std::nullopt, 99};
  EXPECT_EQ(appName(ax, workspace, 0), "Editor");
  EXPECT_EQ(appName(ax, workspace, -1), "Editor");
  EXPECT_EQ(appName(ax, workspace, 8), "Editor");
  EXPECT_EQ(appName(ax, workspace, 7), "Mail");
  workspace.app = FrontmostApplication{std::nullopt, "x", 99};
  EXPECT_EQ(appName(ax, workspace, 0), "");
}

TEST(Clip, KeepsWholeComposedSequences) {
  const std::u16string emoji = u"\U0001F600";  // two UTF-16 units
  const std::u16string a1499(1499, u'a');
  const std::u16string a1500(1500, u'a');

  EXPECT_EQ(clip(a1500, true), a1500);
  EXPECT_EQ(clip(a1500, false), a1500);

  // 1501 units ending in an emoji, end kept: the cut falls after the
  // first 'a' and the emoji stays whole.
  const std::u16string endsInEmoji = a1499 + emoji;
  ASSERT_EQ(endsInEmoji.size(), 1501u);
  EXPECT_EQ(clip(endsInEmoji, true), std::u16string(1498, u'a') + emoji);

  // The beginning kept, with the 1500th unit inside the emoji: widened to
  // 1501 units.
  EXPECT_EQ(clip(a1499 + emoji + u"b", false), a1499 + emoji);
  // The end kept, with the cut inside the emoji: widened at the start.
  EXPECT_EQ(clip(u"b" + emoji + a1499, true), emoji + a1499);
  // A base letter with two combining marks is never split.
  const std::u16string accented = u"e\u0301\u0323";
  EXPECT_EQ(clip(a1499 + accented + u"z", false), a1499 + accented);
  EXPECT_EQ(clip(u"z" + accented + a1499, true), accented + a1499);
  // A flag (two regional indicators, four units) at the cut.
  const std::u16string flag = u"\U0001F1E9\U0001F1EA";
  EXPECT_EQ(clip(a1499 + flag, false), a1499 + flag);
}

TEST(ToOptional, NotFoundIsAbsent) {
  EXPECT_FALSE(toOptional({kNotFound, 3}));
  EXPECT_EQ(toOptional({0, 3}), (TextRange{0, 3}));
}

}  // namespace
}  // namespace tolvo::helper
