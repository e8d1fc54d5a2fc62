// The key stream on sway: the built tolvo-helper "keys" against a headless
// sway, with keys pressed on the test's own virtual keyboard into a native
// window. Swallowed keys are reported and kept from the window, also with
// other keys held or pressed during the hold, in every binding mode and
// after sway reloads; other keys reach it unreported; the bindings go away
// with the set, on "quit" and on SIGTERM or SIGQUIT, stay while another
// stream holds them, and a killed stream's go at the next start.

#include "tests/helper/tools/wayland_desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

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

  // Waits until standard error of `keys` holds `text`.
  static bool awaitNotice(Child& keys, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLineDeadline;
    while (keys.errSoFar().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The next `count` key lines as "<type> <code>", and any that follows
  // within a short wait (binding events reach the stream on their own
  // connection, so a ping cannot tell when they are all in).
  static std::vector<std::string> keyLines(Child& keys, size_t count) {
    std::vector<std::string> lines;
    auto take = [&](const std::string& text) {
      const auto l = nlohmann::json::parse(text);
      lines.push_back(l.value("type", "") + " " + std::to_string(l.value("code", -1)));
    };
    while (lines.size() < count) {
      const auto l = keys.readLine(kLineDeadline);
      if (!l) return lines;
      take(*l);
    }
    while (const auto l = keys.readLine(std::chrono::milliseconds(500))) take(*l);
    return lines;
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

TEST_F(KeysOnSwayStream, TheBindingsGoAwayOnSigtermSigquitAndAtTheEndOfInput) {
  for (const int signal : {SIGTERM, SIGQUIT, 0}) {
    SCOPED_TRACE(signal ? strsignal(signal) : "end of input");
    WaylandKeyWindow window(*desktop_);
    auto keys = startKeys();
    keys->write("swallow 0\n");
    line(*keys);
    desktop_->tap(0);
    EXPECT_EQ(line(*keys)["type"], "down");
    if (signal) {
      kill(keys->pid(), signal);
      EXPECT_EQ(keys->wait(kLineDeadline), 128 + signal);
    } else {
      keys->closeStdin();
      EXPECT_EQ(keys->wait(kLineDeadline), 0);
    }
    desktop_->tap(0);
    EXPECT_EQ(pressed(window), std::vector<unsigned>{kAKey});
  }
}

TEST_F(KeysOnSwayStream, AHoldWithOtherKeysStillEndsAndTheNextPressIsSeen) {
  struct Hold {
    const char* what;
    int64_t code;  // the swallowed key
    std::vector<std::pair<int64_t, bool>> keys;
    std::vector<unsigned> windowGets;  // other keys' presses
  };
  constexpr int64_t kCtrl = 59, kShift = 56, kB = 11;
  const std::vector<Hold> holds = {
      {"Ctrl held before", 61, {{kCtrl, true}, {61, true}, {61, false}, {kCtrl, false}}, {37}},
      {"B tapped during", 61, {{61, true}, {kB, true}, {kB, false}, {61, false}}, {kBKey}},
      {"B held past the release", 61, {{61, true}, {kB, true}, {61, false}, {kB, false}}, {kBKey}},
      {"Shift tapped during", 61, {{61, true}, {kShift, true}, {kShift, false}, {61, false}}, {50}},
      {"a letter held, Shift tapped", 0, {{0, true}, {kShift, true}, {kShift, false}, {0, false}},
       {50}},
      {"a letter held, B tapped", 0, {{0, true}, {kB, true}, {kB, false}, {0, false}}, {kBKey}},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.what);
    WaylandKeyWindow window(*desktop_);
    auto keys = startKeys();
    keys->write("swallow " + std::to_string(hold.code) + "\n");
    line(*keys);
    for (const auto& [code, down] : hold.keys) desktop_->key(code, down);
    desktop_->tap(hold.code);
    const std::string down = "down " + std::to_string(hold.code);
    const std::string up = "up " + std::to_string(hold.code);
    // sway loses the release of a hold that another key interrupts; the
    // next press reports it first, so the host never sees the key stuck.
    EXPECT_EQ(keyLines(*keys, 4), (std::vector<std::string>{down, up, down, up}));
    EXPECT_EQ(pressed(window), hold.windowGets);
    keys->write("quit\n");
    EXPECT_EQ(keys->wait(kLineDeadline), 0);
  }
}

TEST_F(KeysOnSwayStream, CodesThatBindNothingAreAnsweredAsRefused) {
  auto keys = startKeys();
  keys->write("swallow 63 0 99999\n");
  EXPECT_EQ(keys->readLine(kLineDeadline),
            R"({"codes":[0,63,99999],"refused":[63,99999],"type":"swallow"})");
  keys->write("swallow 0\n");
  EXPECT_EQ(keys->readLine(kLineDeadline), R"({"codes":[0],"type":"swallow"})");
  keys->write("quit\n");
  EXPECT_EQ(keys->wait(kLineDeadline), 0);
}

TEST_F(KeysOnSwayStream, TheKeysStayBoundInEveryModeAndAfterAReload) {
  WaylandKeyWindow window(*desktop_);
  // A mode of the configuration (made before the stream starts) and one
  // made while it runs.
  desktop_->sway().command("mode resize bindsym Escape mode default");
  auto keys = startKeys();
  keys->write("swallow 0\n");
  line(*keys);
  desktop_->sway().command("mode resize");
  desktop_->tap(0);
  EXPECT_EQ(keyLines(*keys, 2), (std::vector<std::string>{"down 0", "up 0"}));

  desktop_->sway().command("mode default");
  desktop_->sway().command("mode later bindsym Escape mode default");
  desktop_->sway().command("mode later");
  // The stream binds the new mode when it hears of it: a tap before that
  // reaches the window.
  size_t early = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLineDeadline;
  for (;; ++early) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mode later never bound";
    desktop_->tap(0);
    if (keys->readLine(std::chrono::milliseconds(300))) break;
  }
  EXPECT_EQ(line(*keys)["type"], "up");
  EXPECT_EQ(pressed(window), std::vector<unsigned>(early, kAKey));

  desktop_->sway().command("mode default");
  desktop_->sway().command("reload");
  ASSERT_TRUE(awaitNotice(*keys, "sway reloaded its configuration")) << keys->errSoFar();
  desktop_->tap(0);
  EXPECT_EQ(keyLines(*keys, 2), (std::vector<std::string>{"down 0", "up 0"}));
  EXPECT_EQ(pressed(window), std::vector<unsigned>(early, kAKey));

  // Quitting in another mode unbinds everywhere.
  desktop_->sway().command("mode resize bindsym Escape mode default");
  keys->write("swallow 0 1\n");
  line(*keys);
  desktop_->sway().command("mode resize");
  keys->write("quit\n");
  EXPECT_EQ(keys->wait(kLineDeadline), 0);
  desktop_->tap(0);
  desktop_->sway().command("mode default");
  desktop_->tap(0);
  std::vector<unsigned> expected(early, kAKey);
  expected.insert(expected.end(), {kAKey, kAKey});
  EXPECT_EQ(pressed(window), expected);
}

TEST_F(KeysOnSwayStream, StreamsShareTheBindingsAndAKilledOnesGoAtTheNextStart) {
  WaylandKeyWindow window(*desktop_);
  auto first = startKeys();
  auto second = startKeys();
  first->write("swallow 0\n");
  line(*first);
  second->write("swallow 0\n");
  line(*second);
  first->write("quit\n");
  EXPECT_EQ(first->wait(kLineDeadline), 0);
  desktop_->tap(0);
  EXPECT_EQ(keyLines(*second, 2), (std::vector<std::string>{"down 0", "up 0"}));
  EXPECT_EQ(pressed(window), std::vector<unsigned>{});

  // Killed outright, the stream leaves its bindings until the next start.
  kill(second->pid(), SIGKILL);
  EXPECT_EQ(second->wait(kLineDeadline), 128 + SIGKILL);
  desktop_->tap(0);
  EXPECT_EQ(pressed(window), std::vector<unsigned>{});
  auto third = startKeys();
  desktop_->tap(0);
  EXPECT_EQ(pressed(window), std::vector<unsigned>{kAKey});
  third->write("quit\n");
  EXPECT_EQ(third->wait(kLineDeadline), 0);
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
