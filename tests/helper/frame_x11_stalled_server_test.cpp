// An X server that hangs: one that takes connections and never answers,
// one that answers a connection's set-up and then nothing more, and one
// that stops answering while the commands are at work. Every command
// answers all the same: "trusted" false, "front" its empty answer, the
// others their failure lines; the deadlines here only bound a hang.

// GoogleTest before Xlib, whose macros (None, Bool, Status) it would trip on.
#include <gtest/gtest.h>

#include "tests/helper/tools/typing_desktop.h"
#include "tests/helper/tools/x11_faults.h"
#include "tests/support/process.h"
#include "tests/support/services.h"


#include <X11/Xlib.h>

#include <future>
#include <string>
#include <vector>

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kNotTrusted[] =
    R"({"error":"Accessibility permission is off","hint":"System Settings > Privacy & Security > Accessibility"})";
constexpr char kLostDisplay[] = R"({"error":"Lost the connection to the X display"})";
// Bounds a hang only.
constexpr auto kHang = seconds(20);

struct Expected {
  std::vector<std::string> args;
  std::string line;
  int status;
};

const std::vector<Expected> kAnswersOfAHungServer = {
    {{"trusted"}, R"({"trusted":false})", 0},
    {{"front"}, R"({"id":"","name":""})", 0},
    {{"paste"}, kNotTrusted, 1},
    {{"type", "hello"}, kNotTrusted, 1},
    {{"key", "enter"}, kNotTrusted, 1},
    {{"press", "0", "10"}, R"({"error":"No event source"})", 1},
    {{"keys"}, kNotTrusted, 1},
};

void expectAnswersOn(const std::string& display, const std::string& server) {
  std::vector<std::future<RunResult>> runs;
  for (const auto& e : kAnswersOfAHungServer) {
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), e.args.begin(), e.args.end());
    runs.push_back(std::async(std::launch::async, [argv, display] {
      return run(argv, "", {{"DISPLAY", display}}, kHang);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& e = kAnswersOfAHungServer[i];
    const RunResult r = runs[i].get();
    EXPECT_FALSE(r.timedOut) << e.args[0] << " hung on " << server;
    EXPECT_EQ(r.out, e.line + "\n") << e.args[0] << " on " << server << "; stderr: " << r.err;
    EXPECT_EQ(r.status, e.status) << e.args[0] << " on " << server;
  }
}

TEST(FrameX11StalledServer, EveryCommandAnswersWhenTheServerNeverAnswers) {
  Xvfb x;
  X11Relay silent(x.display(), X11Relay::Mode::silent);
  expectAnswersOn(silent.display(), "a server that never answers");
  X11Relay afterSetup(x.display(), X11Relay::Mode::stallAfterSetup);
  expectAnswersOn(afterSetup.display(), "a server that hangs after the set-up");
}

TEST(FrameX11StalledServer, TheKeyStreamEndsWithTheLostDisplayLineWhenTheServerHangs) {
  Xvfb x;
  X11Relay relay(x.display(), X11Relay::Mode::relay);
  Child keys({binary("tolvo-helper"), "keys"}, EnvChanges{{"DISPLAY", relay.display()}});
  ASSERT_EQ(keys.readLine(kHang), R"({"backend":"cgevent","type":"ready"})") << keys.errSoFar();
  keys.write("ping\n");
  ASSERT_EQ(keys.readLine(kHang), R"({"type":"pong"})");
  relay.stall();
  // An idle stream, and one that has work for the server.
  EXPECT_EQ(keys.readLine(kHang), kLostDisplay) << keys.errSoFar();
  EXPECT_EQ(keys.wait(kHang), 1);
  EXPECT_FALSE(keys.readLine(milliseconds(200)).has_value());

  X11Relay second(x.display(), X11Relay::Mode::relay);
  Child swallowing({binary("tolvo-helper"), "keys"}, EnvChanges{{"DISPLAY", second.display()}});
  ASSERT_EQ(swallowing.readLine(kHang), R"({"backend":"cgevent","type":"ready"})")
      << swallowing.errSoFar();
  second.stall();
  swallowing.write("swallow 61\n");
  EXPECT_EQ(swallowing.readLine(kHang), kLostDisplay) << swallowing.errSoFar();
  EXPECT_EQ(swallowing.wait(kHang), 1);
}

TEST(FrameX11StalledServer, TypingFailsWithTheLostDisplayLineWhenTheServerHangsMidText) {
  TypingDesktop desktop;
  TypingWindow window(desktop.display());
  // The server stops answering once the typing connection has sent about
  // 800 key events.
  X11Relay relay(desktop.display(), X11Relay::Mode::relay, 30000);
  const RunResult r = run({binary("tolvo-helper"), "type", std::string(4000, 'a')}, "",
                          {{"DISPLAY", relay.display()}}, kHang);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, std::string(kLostDisplay) + "\n") << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(FrameX11StalledServer, AHeldKeyFailsWithTheLostDisplayLineWhenTheServerHangs) {
  TypingDesktop desktop;
  X11Relay relay(desktop.display(), X11Relay::Mode::relay);
  Child press({binary("tolvo-helper"), "press", "0", "3000"},
              EnvChanges{{"DISPLAY", relay.display()}});
  constexpr unsigned kXA = 38;
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!desktop.keyDown(kXA) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(desktop.keyDown(kXA)) << press.errSoFar();
  relay.stall();
  EXPECT_EQ(press.readLine(kHang), kLostDisplay) << press.errSoFar();
  EXPECT_EQ(press.wait(kHang), 1);
}

}  // namespace
}  // namespace tolvo::test
