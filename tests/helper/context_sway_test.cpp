// "front", "context" and "selection" on a Wayland session: the built
// tolvo-helper against a headless sway with no X display (front from sway's
// IPC, and from the foreign toplevel list without it), with native
// windows in front (the test's Wayland window, a GTK 3 field running
// natively and read over AT-SPI on a private D-Bus session).

#include "helper/context/sway_workspace.h"
#include "tests/helper/tools/context_desktop.h"
#include "tests/helper/tools/wayland_desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using tolvo::test::binary;
using tolvo::test::ContextField;
using tolvo::test::EnvChanges;
using tolvo::test::run;
using tolvo::test::WaylandDesktop;
using tolvo::test::WaylandKeyWindow;

TEST(SwayTree, TheFocusedWindowNamesTheApplication) {
  const json nativeWindow = {{"type", "con"}, {"focused", true}, {"app_id", "foot"}, {"pid", 77}};
  const json xWindow = {{"type", "con"},
                        {"focused", true},
                        {"app_id", nullptr},
                        {"pid", 78},
                        {"window_properties", {{"class", "XTerm"}, {"instance", "xterm"}}}};
  auto tree = [](const json& window) {
    return json{{"type", "root"},
                {"focused", false},
                {"nodes",
                 {{{"type", "output"},
                   {"nodes",
                    {{{"type", "workspace"},
                      {"nodes", json::array()},
                      {"floating_nodes", {window}}}}}}}}};
  };
  const auto native = tolvo::helper::swayFocusedApplication(tree(nativeWindow));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->localizedName, "foot");
  EXPECT_EQ(native->bundleIdentifier, "foot");
  EXPECT_EQ(native->processIdentifier, 77);
  const auto x = tolvo::helper::swayFocusedApplication(tree(xWindow));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->localizedName, "XTerm");
  EXPECT_EQ(x->bundleIdentifier, "xterm");
  // A focused workspace, a pid out of range, a tree with no focus.
  EXPECT_FALSE(tolvo::helper::swayFocusedApplication(
      tree({{"type", "workspace"}, {"focused", true}, {"pid", 5}})));
  EXPECT_EQ(tolvo::helper::swayFocusedApplication(
                tree({{"type", "con"}, {"focused", true}, {"app_id", "a"}, {"pid", 1LL << 40}}))
                ->processIdentifier,
            std::nullopt);
  EXPECT_FALSE(tolvo::helper::swayFocusedApplication(tree({{"type", "con"}, {"app_id", "a"}})));
  EXPECT_FALSE(tolvo::helper::swayFocusedApplication(json("not a tree")));
}

class ContextOnSway : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (dbus_ > 0) tolvo::test::stopProcess(dbus_);
    desktop_.reset();
  }
  void SetUp() override {
    if (!desktop_) {
      desktop_ = std::make_unique<WaylandDesktop>();
      // A session bus of the test's own, in sway's runtime folder; the
      // accessibility bus starts on demand.
      const std::string bus = desktop_->sway().runtimeDir() + "/bus";
      dbus_ = tolvo::test::startDaemon(
          {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
          {"XDG_RUNTIME_DIR=" + desktop_->sway().runtimeDir()});
      for (int i = 0; i < 250 && ::access(bus.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(::access(bus.c_str(), F_OK), 0) << "dbus-daemon did not start";
      env_ = desktop_->clientEnv();
      env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
      env_["GDK_BACKEND"] = "wayland";
      env_["NO_AT_BRIDGE"] = std::nullopt;
      env_["AT_SPI_BUS_ADDRESS"] = std::nullopt;
      env_["TOLVO_DEBUG"] = std::nullopt;
    }
  }
  // The command's answer. A fallback answer from a momentarily overloaded
  // machine (the 0.1 s budget ran out) is retried a few times: here the
  // reads are under test, not the budget.
  static json answer(const std::string& command) {
    const std::set<std::string> fallbacks = {
        R"({"after":"","app":"","before":"","selected":""})" "\n", R"({"selected":""})" "\n"};
    tolvo::test::RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = run({binary("tolvo-helper"), command}, "", env_, std::chrono::seconds(30));
      if (!fallbacks.count(r.out)) break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  static std::unique_ptr<WaylandDesktop> desktop_;
  static pid_t dbus_;
  static EnvChanges env_;
};

std::unique_ptr<WaylandDesktop> ContextOnSway::desktop_;
pid_t ContextOnSway::dbus_ = -1;
EnvChanges ContextOnSway::env_;

TEST_F(ContextOnSway, FrontNamesTheFocusedNativeWindow) {
  EXPECT_EQ(answer("front"), json({{"name", ""}, {"id", ""}}));
  WaylandKeyWindow window(*desktop_);
  EXPECT_EQ(answer("front"),
            json({{"name", "tolvo-key-window"}, {"id", "tolvo-key-window"}, {"pid", window.pid()}}));
}

TEST_F(ContextOnSway, WithoutSwayIpcFrontNamesTheActivatedToplevelWithoutPid) {
  const EnvChanges saved = env_;
  // No SWAYSOCK; one left from an ended session (nothing listens there);
  // one naming a file that is no socket.
  const std::string stale = desktop_->sway().runtimeDir() + "/sway-ipc.0.1.sock";
  const std::string plain = desktop_->sway().runtimeDir() + "/not-a-socket";
  std::ofstream(plain) << "x";
  for (const std::optional<std::string>& sock : {std::optional<std::string>(), std::optional(stale),
                                                 std::optional(plain)}) {
    SCOPED_TRACE(sock.value_or("unset"));
    env_["SWAYSOCK"] = sock;
    EXPECT_EQ(answer("front"), json({{"name", ""}, {"id", ""}}));
    WaylandKeyWindow window(*desktop_);
    EXPECT_EQ(answer("front"), json({{"name", "tolvo-key-window"}, {"id", "tolvo-key-window"}}));
  }
  env_ = saved;
}

TEST_F(ContextOnSway, ContextAndSelectionOfANativeGtkField) {
  ContextField field(env_, "entry");
  field.set({{"text", "hello brave world"}, {"select", {6, 11}}});
  EXPECT_EQ(answer("context"), json({{"before", "hello "},
                                     {"selected", "brave"},
                                     {"after", " world"},
                                     {"app", "context-field"}}));
  EXPECT_EQ(answer("selection"), json({{"selected", "brave"}}));
  EXPECT_EQ(answer("front")["name"], "context-field");
}

TEST_F(ContextOnSway, APasswordFieldGivesNothing) {
  ContextField field(env_, "password");
  field.set({{"text", "secret"}, {"select", {0, 6}}});
  EXPECT_EQ(answer("context"),
            json({{"before", ""}, {"selected", ""}, {"after", ""}, {"app", "context-field"}}));
}

}  // namespace
