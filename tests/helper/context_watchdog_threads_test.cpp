// "context" and "selection" as whole processes on the scripted service, each
// run in a forked child (the watchdog ends the process itself): exactly one
// answer line and status 0, the watchdog's fallback when a request hangs,
// the request timeout keeping a slow application inside the budget.

#include "helper/context/context.h"
#include "tests/helper/fakes/fake_accessibility.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tolvo::helper {
namespace {

using fake::FakeAccessibility;
using fake::FakeElement;
using fake::FakeTrust;
using fake::FakeWorkspace;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string out, err;
  int status = -1;
  std::chrono::milliseconds elapsed{0};
};

// Runs the command in a child the way the dispatcher does: the command,
// then exit status 0 when it returns.
Outcome runCommand(bool full, FakeTrust& trust, FakeAccessibility& ax, FakeWorkspace& workspace) {
  const auto start = Clock::now();
  const auto r = test::inChild([&] { contextCommand(full, trust, ax, workspace); });
  Outcome o;
  o.out = r.out;
  o.err = r.err;
  o.status = r.status;
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return o;
}

const std::string kContextFallback = "{\"after\":\"\",\"app\":\"\",\"before\":\"\",\"selected\":\"\"}\n";
const std::string kSelectionFallback = "{\"selected\":\"\"}\n";

struct Scene {
  FakeTrust trust;
  FakeAccessibility ax;
  FakeWorkspace workspace;
  AXElement field;
  Scene() {
    FakeElement e = fake::textField("one two three", {4, 3}, "two");
    e.pid = 12;
    field = ax.add(e);
    ax.focus(field);
    ax.applicationNames[12] = "Editor";
  }
  Outcome context() { return runCommand(true, trust, ax, workspace); }
  Outcome selection() { return runCommand(false, trust, ax, workspace); }
};

TEST(ContextProcess, AnswersOnceAndExitsZero) {
  Scene scene;
  auto o = scene.context();
  EXPECT_EQ(o.out, "{\"after\":\" three\",\"app\":\"Editor\",\"before\":\"one \",\"selected\":\"two\"}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  o = scene.selection();
  EXPECT_EQ(o.out, "{\"selected\":\"two\"}\n");
  EXPECT_EQ(o.status, 0);

  scene.trust.trusted = false;
  o = scene.context();
  EXPECT_EQ(o.out, kContextFallback);
  EXPECT_EQ(o.err, "context: Accessibility permission is off\n");
  EXPECT_EQ(o.status, 0);
}

TEST(ContextProcess, WatchdogAnswersForAHungRequest) {
  // The attribute list hangs for a minute whatever the timeout says. The app
  // name is read before it, but the fallback stays the watchdog's copy.
  const auto hang = std::chrono::seconds(60);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "context" : "selection");
    Scene scene;
    scene.ax.element(scene.field).delay = hang;
    scene.ax.element(scene.field).honoursTimeout = false;
    const auto o = full ? scene.context() : scene.selection();
    EXPECT_EQ(o.out, full ? kContextFallback : kSelectionFallback);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    // Ended by the watchdog, long before the request would have returned.
    EXPECT_LT(o.elapsed, hang / 2);
  }
}

TEST(ContextProcess, TheRequestTimeoutKeepsASlowApplicationInsideTheBudget) {
  // The desktop takes a minute to tell the focus but honours the request
  // timeout: the lookup gives up on it and falls back to the frontmost
  // application, which names the field. Read without the watchdog, so that
  // a slow machine cannot turn the answer into the fallback; the time taken
  // shows the desktop's minute was never waited out.
  Scene scene;
  scene.ax.element(scene.ax.desktop()).delay = std::chrono::seconds(60);
  FakeElement app;
  app.attributes["AXFocusedUIElement"] = scene.field;
  scene.ax.applications[12] = scene.ax.add(app);
  scene.workspace.app = FrontmostApplication{"Editor", "editor", 12};
  const auto start = Clock::now();
  const Answer answer = contextAnswer(true, scene.trust, scene.ax, scene.workspace);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(answer, (Answer{{"after", " three"}, {"app", "Editor"}, {"before", "one "}, {"selected", "two"}}));
}

TEST(ContextProcess, AnAnswerAtTheBudgetIsStillOneWholeLine) {
  // The command finishes about when the watchdog wakes: whichever wins,
  // exactly one complete line comes out.
  const std::string answer = "{\"selected\":\"two\"}\n";
  for (const int ms : {90, 95, 98, 100, 102, 105, 110}) {
    SCOPED_TRACE(ms);
    Scene scene;
    scene.ax.element(scene.field).delay = std::chrono::milliseconds(ms);
    scene.ax.element(scene.field).honoursTimeout = false;
    const auto o = scene.selection();
    EXPECT_TRUE(o.out == answer || o.out == kSelectionFallback) << o.out;
    EXPECT_EQ(o.status, 0);
  }
}

}  // namespace
}  // namespace tolvo::helper
