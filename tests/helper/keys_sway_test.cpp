// The key stream on sway: the built tolvo-helper "keys" against a headless
// sway, with keys pressed on the test's own virtual keyboard into a native
// window. Swallowed keys are reported and kept from the window; other keys
// reach it unreported; the bindings go away with the set, on "quit" and on
// SIGTERM.

#include "tests/helper/tools/wayland_desktop.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using tolvo::test::binary;
using tolvo::test::Child;
using tolvo::test::WaylandDesktop;
using tolvo::test::WaylandKeyWindow;

constexpr auto kLineDeadline = std::chrono::seconds(15);
constexpr unsigned kAKey = 38, kBKey = 56, kAltRightKey = 108;

class KeysOnSwayStream : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { desktop_.reset(); }
  void SetUp() override {
    if (!desktop_) desktop_ = std::make_unique<WaylandDesktop>();
  }

  std::unique_ptr<Child> startKeys() {
    auto keys = std::make_unique<Child>(std::vector<std::string>{binary("tolvo-helper"), "keys"},
                                        desktop_->clientEnv());
    EXPECT_EQ(keys->readLine(kLineDeadline), R"({"backend":"cgevent","keys":"bound","type":"ready"})")
        << keys->errSoFar();
    return keys;
  }

  static nlohmann::json line(Child& keys) {
    const auto l = keys.readLine(kLineDeadline);
    if (!l) throw std::runtime_error("no line from keys: " + keys.errSoFar());
    return nlohmann::json::parse(*l);
  }

  // The keycodes of the key presses the window received.
  static std::vector<unsigned> pressed(WaylandKeyWindow& window) {
    std::vector<unsigned> codes;
    for (const auto& k : window.keysUntilQuiet()) {
      if (k.down) codes.push_back(k.keycode);
    }
    return codes;
  }

  static std::unique_ptr<WaylandDesktop> desktop_;
};

std::unique_ptr<WaylandDesktop> KeysOnSwayStream::desktop_;

nlohmann::json keyLine(const char* type, int code, const char* name, bool mod, bool alt) {
  return {{"type", type}, {"code", code}, {"key", name}, {"mod", mod},   {"ctrl", false},
          {"alt", alt},   {"shift", false}, {"meta", false}, {"fn", false}};
}

TEST_F(KeysOnSwayStream, SwallowedKeysAreReportedAndKeptFromTheWindow) {
  WaylandKeyWindow window(*desktop_);
  auto keys = startKeys();
  keys->write("swallow 61 0 x -3\n");
  EXPECT_EQ(line(*keys), (nlohmann::json{{"type", "swallow"}, {"codes", {0, 61}}}));

  desktop_->tap(61);  // AltRight, with the Mod1 state it sets and clears
  EXPECT_EQ(line(*keys), keyLine("down", 61, "AltRight", true, true));
  EXPECT_EQ(line(*keys), keyLine("up", 61, "AltRight", true, false));
  desktop_->tap(0);
  EXPECT_EQ(line(*keys), keyLine("down", 0, "A", false, false));
  EXPECT_EQ(line(*keys), keyLine("up", 0, "A", false, false));
  desktop_->tap(11);  // B: not swallowed, so not bound and not reported
  keys->write("ping\n");
  EXPECT_EQ(line(*keys), (nlohmann::json{{"type", "pong"}}));
  EXPECT_EQ(pressed(window), std::vector<unsigned>{kBKey});

  // A new set unbinds what left it.
  keys->write("swallow\n");
  EXPECT_EQ(line(*keys), (nlohmann::json{{"type", "swallow"}, {"codes", nlohmann::json::array()}}));
  desktop_->tap(0);
  EXPECT_EQ(pressed(window), (std::vector<unsigned>{kBKey, kAKey}));

  keys->write("swallow 61\n");
  line(*keys);
  keys->write("quit\n");
  EXPECT_EQ(keys->wait(kLineDeadline), 0);
  desktop_->tap(61);
  EXPECT_EQ(pressed(window), (std::vector<unsigned>{kBKey, kAKey, kAltRightKey}));
}

TEST_F(KeysOnSwayStream, ASwallowedKeyIsSeenWithCapsLockOn) {
  WaylandKeyWindow window(*desktop_);
  auto keys = startKeys();
  keys->write("swallow 61\n");
  line(*keys);
  desktop_->lockCaps(true);
  desktop_->tap(61);
  desktop_->lockCaps(false);
  const auto down = line(*keys);
  EXPECT_EQ(down["type"], "down");
  EXPECT_EQ(down["code"], 61);
  EXPECT_EQ(line(*keys)["type"], "up");
  EXPECT_EQ(pressed(window), std::vector<unsigned>{});
}

TEST_F(KeysOnSwayStream, TheBindingsGoAwayOnSigtermAndAtTheEndOfInput) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
    WaylandKeyWindow window(*desktop_);
    auto keys = startKeys();
    keys->write("swallow 0\n");
    line(*keys);
    desktop_->tap(0);
    EXPECT_EQ(line(*keys)["type"], "down");
    if (bySignal) {
      kill(keys->pid(), SIGTERM);
      EXPECT_EQ(keys->wait(kLineDeadline), 128 + SIGTERM);
    } else {
      keys->closeStdin();
      EXPECT_EQ(keys->wait(kLineDeadline), 0);
    }
    desktop_->tap(0);
    EXPECT_EQ(pressed(window), std::vector<unsigned>{kAKey});
  }
}

TEST(KeysOnSwayThatEnds, TheStreamEndsWithStatusOneAndANotice) {
  auto desktop = std::make_unique<WaylandDesktop>();
  Child keys({binary("tolvo-helper"), "keys"}, desktop->clientEnv());
  ASSERT_EQ(keys.readLine(kLineDeadline), R"({"backend":"cgevent","keys":"bound","type":"ready"})")
      << keys.errSoFar();
  keys.write("ping\n");
  ASSERT_EQ(keys.readLine(kLineDeadline), R"({"type":"pong"})");
  desktop.reset();  // sway ends
  EXPECT_EQ(keys.wait(kLineDeadline), 1);
  EXPECT_NE(keys.errSoFar().find("lost the connection to sway"), std::string::npos)
      << keys.errSoFar();
}

TEST_F(KeysOnSwayStream, WithoutSwayIpcTheTapCannotBeCreated) {
  auto env = desktop_->clientEnv();
  env["SWAYSOCK"] = std::nullopt;
  const auto r = tolvo::test::run({binary("tolvo-helper"), "keys"}, "", env, kLineDeadline);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"Could not create the keyboard event tap\",\"hint\":\"Grant Accessibility "
            "to Tolvo and try again\"}\n");
}

}  // namespace
