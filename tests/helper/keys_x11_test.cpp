// The key stream on a private X server: keys posted with XTest come out as
// lines in order with their codes, names and flags; swallowing keeps a key
// from the focused window; names follow the layout; the control lines and
// the ends of the process.

#include "tests/helper/tools/typing_desktop.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// X keycodes (evdev + 8) of the keys the tests press.
constexpr unsigned kXA = 38, kXY = 29, kX7 = 16, kXShiftL = 50, kXShiftR = 62, kXAltR = 108,
                   kXCaps = 66, kXSpace = 65, kXControlR = 105, kXSuperL = 133;

class KeysOnX : public ::testing::Test {
 protected:
  TypingDesktop desktop;
  Display* poster = nullptr;
  std::unique_ptr<Child> keys;

  void SetUp() override {
    poster = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(poster, nullptr) << "cannot open " << desktop.display();
  }
  void TearDown() override {
    if (poster) XCloseDisplay(poster);
  }

  void startKeys() {
    keys = std::make_unique<Child>(std::vector<std::string>{binary("tolvo-helper"), "keys"},
                                   EnvChanges{{"DISPLAY", desktop.display()}});
    const auto first = next();
    ASSERT_EQ(first, (json{{"type", "ready"}, {"backend", "cgevent"}})) << keys->errSoFar();
  }

  // The next output line as JSON; a missing line fails the test.
  json next(milliseconds timeout = milliseconds(5000)) {
    const auto line = keys->readLine(timeout);
    if (!line) {
      ADD_FAILURE() << "no line from tolvo-helper keys; stderr: " << keys->errSoFar();
      return json();
    }
    return json::parse(*line);
  }

  void post(unsigned keycode, bool down) {
    XTestFakeKeyEvent(poster, keycode, down ? True : False, CurrentTime);
    XSync(poster, False);
  }
  // Whether the server repeats `keycode` while it is held.
  bool repeats(unsigned keycode) {
    XKeyboardState state{};
    XGetKeyboardControl(poster, &state);
    return (state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
  }
  void tap(unsigned keycode) {
    post(keycode, true);
    post(keycode, false);
  }

  // "down 0 A" for each of the next `count` key lines.
  std::vector<std::string> nextKeys(size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      const json j = next();
      if (j.is_null()) break;
      out.push_back(j["type"].get<std::string>() + " " + std::to_string(j["code"].get<int>()) +
                    " " + j["key"].get<std::string>());
    }
    return out;
  }
};

TEST_F(KeysOnX, PostedKeysBecomeLinesInOrderWithCodesNamesAndFlags) {
  startKeys();
  post(kXShiftL, true);
  tap(kXA);
  post(kXShiftR, true);
  post(kXShiftL, false);
  tap(kX7);
  post(kXShiftR, false);
  tap(kXAltR);
  post(kXControlR, true);
  tap(kXSpace);
  post(kXControlR, false);
  tap(kXSuperL);

  std::vector<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const json j = next();
    EXPECT_EQ(j.size(), 9u) << j.dump();
    std::string text = j.value("type", "?") + " " + std::to_string(j.value("code", -1)) + " " +
                       j.value("key", "?");
    for (const char* flag : {"shift", "ctrl", "alt", "meta", "fn", "mod"}) {
      if (j.value(flag, false)) text += std::string(" ") + flag;
    }
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "down 56 ShiftLeft shift mod", "down 0 A shift", "up 0 A shift",
                      "down 60 ShiftRight shift mod",
                      // the right Shift is still down
                      "up 56 ShiftLeft shift mod", "down 26 7 shift", "up 26 7 shift",
                      "up 60 ShiftRight mod", "down 61 AltRight alt mod", "up 61 AltRight mod",
                      "down 62 ControlRight ctrl mod", "down 49 Space ctrl", "up 49 Space ctrl",
                      "up 62 ControlRight mod", "down 55 MetaLeft meta mod",
                      "up 55 MetaLeft mod"}));
}

TEST_F(KeysOnX, CapsLockIsDownWhileLockedAndUpWhenUnlocked) {
  startKeys();
  tap(kXCaps);  // locks
  tap(kXA);
  tap(kXCaps);  // unlocks
  EXPECT_EQ(nextKeys(4), (std::vector<std::string>{"down 57 CapsLock", "down 0 A", "up 0 A",
                                                   "up 57 CapsLock"}));
  EXPECT_FALSE(desktop.capsLocked());
}

TEST_F(KeysOnX, SwallowedKeyNeverReachesTheFocusedWindowButIsReported) {
  TypingWindow window(desktop.display());
  startKeys();
  XKeyboardState before{};
  XGetKeyboardControl(poster, &before);

  keys->write("swallow 61\n");
  EXPECT_EQ(next(), (json{{"type", "swallow"}, {"codes", {61}}}));
  post(kXAltR, true);
  EXPECT_EQ(nextKeys(1), (std::vector<std::string>{"down 61 AltRight"}));
  // While the swallowed key is held the stream keeps the keyboard: a key
  // typed then is reported but does not reach the window.
  tap(kXA);
  post(kXAltR, false);
  tap(kXSpace);
  EXPECT_EQ(nextKeys(5), (std::vector<std::string>{"down 0 A", "up 0 A", "up 61 AltRight",
                                                   "down 49 Space", "up 49 Space"}));
  std::vector<std::string> received;
  for (const auto& k : window.keysUntilQuiet(milliseconds(500), 2)) {
    received.push_back((k.down ? "down " : "up ") + std::to_string(k.keycode));
  }
  // After the release the window has the keyboard again.
  EXPECT_EQ(received, (std::vector<std::string>{"down " + std::to_string(kXSpace),
                                                "up " + std::to_string(kXSpace)}));

  // An empty set lets the key through again.
  keys->write("swallow\n");
  EXPECT_EQ(next()["codes"], json::array());
  tap(kXAltR);
  EXPECT_EQ(nextKeys(2), (std::vector<std::string>{"down 61 AltRight", "up 61 AltRight"}));
  bool altReached = false;
  for (const auto& k : window.keysUntilQuiet(milliseconds(500), 4))
    altReached |= k.down && k.keycode == kXAltR;
  EXPECT_TRUE(altReached);

  // A swallowed key does not repeat (each repeat would grab the keyboard
  // again); its autorepeat comes back when the stream ends.
  ASSERT_TRUE(repeats(kXA));
  keys->write("swallow 0\n");
  EXPECT_EQ(next()["codes"], json::array({0}));
  EXPECT_FALSE(repeats(kXA));
  keys->write("quit\n");
  EXPECT_EQ(keys->wait(seconds(5)), 0);
  XKeyboardState after{};
  XGetKeyboardControl(poster, &after);
  EXPECT_EQ(std::string(after.auto_repeats, 32), std::string(before.auto_repeats, 32));
  EXPECT_TRUE(repeats(kXA));
}

TEST_F(KeysOnX, HeldKeyIsOneDownAndOneUpAndASwallowedOneNeverRepeatsIntoTheWindow) {
  TypingWindow window(desktop.display());
  startKeys();
  const auto hold = [&] {
    post(kXA, true);
    std::this_thread::sleep_for(milliseconds(1200));  // past the repeat delay
    post(kXA, false);
  };
  // Every line up to the release, then up to the answer of a ping sent
  // after it (the release may still be on its way from the server when the
  // ping is read, so the ping is sent only once the release was reported).
  const auto linesUntilPong = [&] {
    std::vector<std::string> out;
    bool pinged = false;
    for (json j = next(); !j.is_null() && j["type"] != "pong"; j = next()) {
      out.push_back(j["type"].get<std::string>() + " " + std::to_string(j.value("code", -1)));
      if (!pinged && out.back() == "up 0") {
        keys->write("ping\n");
        pinged = true;
      }
    }
    return out;
  };
  const auto downsInWindow = [&] {
    int downs = 0;
    for (const auto& k : window.keysUntilQuiet()) downs += k.down && k.keycode == kXA;
    return downs;
  };

  hold();
  EXPECT_EQ(linesUntilPong(), (std::vector<std::string>{"down 0", "up 0"}));
  EXPECT_GT(downsInWindow(), 1) << "the server did not repeat the held key";

  keys->write("swallow 0\n");
  EXPECT_EQ(next()["codes"], json::array({0}));
  const int before = downsInWindow();
  hold();
  EXPECT_EQ(linesUntilPong(), (std::vector<std::string>{"down 0", "up 0"}));
  EXPECT_EQ(downsInWindow(), before);
}

// What the focused window sees of a swallowed key held for 0, 200 and
// 1000 ms: no press and no release of it, only the keyboard grab (focus
// out, mode NotifyGrab, at the press; back in, NotifyUngrab, at the
// release); a key tapped after the release reaches it as usual.
TEST_F(KeysOnX, NoEventOfASwallowedKeyReachesTheFocusedWindowWhateverTheHold) {
  Child window({std::string(TOLVO_BUILD_DIR) + "/tests/key_window"},
               EnvChanges{{"DISPLAY", desktop.display()}});
  ASSERT_EQ(window.readLine(seconds(10)), "ready") << window.errSoFar();
  startKeys();
  keys->write("swallow 61\n");
  EXPECT_EQ(next()["codes"], json::array({61}));
  const std::string space = std::to_string(kXSpace);
  for (const int holdMs : {0, 200, 1000}) {
    post(kXAltR, true);
    std::this_thread::sleep_for(milliseconds(holdMs));
    post(kXAltR, false);
    tap(kXSpace);
    EXPECT_EQ(nextKeys(4), (std::vector<std::string>{"down 61 AltRight", "up 61 AltRight",
                                                     "down 49 Space", "up 49 Space"}))
        << "hold " << holdMs;
    // The window's lines up to the release of the space that followed.
    std::vector<std::string> seen;
    while (const auto line = window.readLine(seconds(5))) {
      seen.push_back(line->substr(0, line->rfind(' ')));
      if (seen.back() == "up " + space) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"focus-out 1", "focus-in 2", "down " + space,
                                              "up " + space}))
        << "hold " << holdMs;
  }
}

// The same in a GTK entry: the grab moves GTK's focus out and back in; the
// text typed around the swallowed key is all there, and nothing else.
TEST_F(KeysOnX, AGtkEntryKeepsItsTextAcrossASwallowedKey) {
  GtkField field(desktop.display());
  startKeys();
  keys->write("swallow 61\n");
  EXPECT_EQ(next()["codes"], json::array({61}));
  tap(kXA);
  post(kXAltR, true);
  std::this_thread::sleep_for(milliseconds(200));
  post(kXAltR, false);
  tap(kXA);
  EXPECT_EQ(nextKeys(6).size(), 6u);
  EXPECT_EQ(field.textUntil("aa"), "aa");
}

TEST_F(KeysOnX, TerminationSignalStillRestoresAutorepeat) {
  startKeys();
  keys->write("swallow 0 49\n");
  EXPECT_EQ(next()["codes"], json::array({0, 49}));
  EXPECT_FALSE(repeats(kXA));
  EXPECT_FALSE(repeats(kXSpace));
  ::kill(keys->pid(), SIGTERM);
  EXPECT_EQ(keys->wait(seconds(5)), 128 + SIGTERM);
  EXPECT_TRUE(repeats(kXA));
  EXPECT_TRUE(repeats(kXSpace));
}

// Whether a client other than `probe` holds the passive grab of `keycode`
// (our own grab of it is refused).
bool grabHeldElsewhere(Display* probe, unsigned keycode) {
  static bool refused;
  refused = false;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  XGrabKey(probe, static_cast<int>(keycode), AnyModifier, DefaultRootWindow(probe), False,
           GrabModeAsync, GrabModeAsync);
  XSync(probe, False);
  if (!refused) XUngrabKey(probe, static_cast<int>(keycode), AnyModifier, DefaultRootWindow(probe));
  XSync(probe, False);
  XSetErrorHandler(previous);
  return refused;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A key another client holds is reported once, the stream goes on, and the
// watchdog takes the key over once the other client lets go.
TEST_F(KeysOnX, AKeyHeldByAnotherClientIsReportedOnceAndSwallowedOnceFree) {
  TypingWindow window(desktop.display());
  XGrabKey(poster, kXAltR, AnyModifier, DefaultRootWindow(poster), False, GrabModeAsync,
           GrabModeAsync);
  XSync(poster, False);
  startKeys();
  keys->write("swallow 61 49\n");
  EXPECT_EQ(next(), (json{{"type", "swallow"}, {"codes", {49, 61}}, {"refused", {61}}}));
  tap(kXSpace);
  EXPECT_EQ(nextKeys(2), (std::vector<std::string>{"down 49 Space", "up 49 Space"}));
  // At least two watchdog ticks while the key is still refused.
  std::this_thread::sleep_for(milliseconds(2 * 2000 + 500));
  EXPECT_EQ(count(keys->errSoFar(), "cannot swallow key code 61"), 1u) << keys->errSoFar();

  XUngrabKey(poster, kXAltR, AnyModifier, DefaultRootWindow(poster));
  XSync(poster, False);
  Display* probe = XOpenDisplay(desktop.display().c_str());
  ASSERT_NE(probe, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + seconds(15);
  while (!grabHeldElsewhere(probe, kXAltR) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  XCloseDisplay(probe);
  tap(kXAltR);
  EXPECT_EQ(nextKeys(2), (std::vector<std::string>{"down 61 AltRight", "up 61 AltRight"}));
  bool altReached = false;
  for (const auto& k : window.keysUntilQuiet()) altReached |= k.keycode == kXAltR;
  EXPECT_FALSE(altReached) << "the watchdog did not take the freed key over";
  EXPECT_EQ(count(keys->errSoFar(), "cannot swallow key code 61"), 1u) << keys->errSoFar();
}

// The reply lists every code of the set and, apart, those whose grab
// another client holds at that moment, so that the host knows those keys
// still reach the application.
TEST_F(KeysOnX, TheSwallowReplyNamesTheCodesAnotherClientHolds) {
  constexpr unsigned kXQ = 24, kXF1 = 67;
  const Window root = DefaultRootWindow(poster);
  for (const unsigned keycode : {kXQ, kXF1}) {
    XGrabKey(poster, static_cast<int>(keycode), AnyModifier, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(poster, False);
  startKeys();
  keys->write("swallow 12 122\n");
  EXPECT_EQ(keys->readLine(seconds(5)), R"({"codes":[12,122],"refused":[12,122],"type":"swallow"})");

  XUngrabKey(poster, static_cast<int>(kXQ), AnyModifier, root);
  XSync(poster, False);
  keys->write("swallow 122 7 12\n");
  EXPECT_EQ(next(), (json{{"type", "swallow"}, {"codes", {7, 12, 122}}, {"refused", {122}}}));

  XUngrabKey(poster, static_cast<int>(kXF1), AnyModifier, root);
  XSync(poster, False);
  keys->write("swallow 12 122\n");
  EXPECT_EQ(keys->readLine(seconds(5)), R"({"codes":[12,122],"type":"swallow"})");
  EXPECT_TRUE(grabHeldElsewhere(poster, kXQ)) << "the stream did not take the freed key";
  EXPECT_TRUE(grabHeldElsewhere(poster, kXF1)) << "the stream did not take the freed key";
}

// The names of the root window's properties that start with `prefix`.
std::vector<std::string> rootProperties(Display* display, const std::string& prefix) {
  int count = 0;
  Atom* atoms = XListProperties(display, DefaultRootWindow(display), &count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, atoms[i]);
    if (name && std::string(name).rfind(prefix, 0) == 0) names.push_back(name);
    if (name) XFree(name);
  }
  if (atoms) XFree(atoms);
  return names;
}

// A stream killed with a key swallowed cannot switch that key's autorepeat
// back on; the next stream to start does, and leaves alone the keys of
// streams that are still running.
TEST_F(KeysOnX, AKilledStreamsSwallowedKeysRepeatAgainFromTheNextStart) {
  constexpr unsigned kXZ = 52;
  startKeys();
  keys->write("swallow 0 49\n");
  EXPECT_EQ(next()["codes"], json::array({0, 49}));
  ::kill(keys->pid(), SIGKILL);
  EXPECT_EQ(keys->wait(seconds(5)), 128 + SIGKILL);
  EXPECT_FALSE(repeats(kXA));

  startKeys();
  EXPECT_TRUE(repeats(kXA));
  EXPECT_TRUE(repeats(kXSpace));
  keys->write("swallow 6\n");
  EXPECT_EQ(next()["codes"], json::array({6}));
  EXPECT_FALSE(repeats(kXZ));
  auto running = std::move(keys);

  startKeys();
  EXPECT_FALSE(repeats(kXZ)) << "a start put back the key of a stream that still runs";
  keys->write("quit\n");
  EXPECT_EQ(keys->wait(seconds(5)), 0);
  EXPECT_FALSE(repeats(kXZ));

  running->write("quit\n");
  EXPECT_EQ(running->wait(seconds(5)), 0);
  EXPECT_TRUE(repeats(kXZ));
  EXPECT_EQ(rootProperties(poster, "_TOLVO_"), std::vector<std::string>{});
}

TEST_F(KeysOnX, KeysAreReportedWhileAnotherClientGrabsTheKeyboard) {
  startKeys();
  // A menu or a dialog of another application holding the whole keyboard.
  ASSERT_EQ(XGrabKeyboard(poster, DefaultRootWindow(poster), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(poster, False);
  tap(kXA);
  EXPECT_EQ(nextKeys(2), (std::vector<std::string>{"down 0 A", "up 0 A"}));
  XUngrabKeyboard(poster, CurrentTime);
  XSync(poster, False);
}

TEST_F(KeysOnX, NamesFollowTheLayoutInUseWhenAKeyIsFirstSeen) {
  startKeys();
  tap(kXA);
  EXPECT_EQ(nextKeys(2), (std::vector<std::string>{"down 0 A", "up 0 A"}));
  desktop.setLayout("de");
  tap(kXY);  // the Y position types z on a German layout
  tap(kXA);
  EXPECT_EQ(nextKeys(4), (std::vector<std::string>{"down 16 Z", "up 16 Z", "down 0 A", "up 0 A"}));
}

TEST_F(KeysOnX, PingIsAnsweredAfterTheKeyLinesQueuedBeforeIt) {
  startKeys();
  // Nothing is read while the keys go in, so the output pipe fills and the
  // key lines wait in the queue when the ping arrives.
  constexpr int kTaps = 1000;
  for (int i = 0; i < kTaps; ++i) tap(kXA);
  std::this_thread::sleep_for(seconds(1));
  keys->write("  ping extra\n");
  int keyLines = 0;
  for (;;) {
    const json j = next();
    if (j.is_null() || j["type"] == "pong") break;
    ++keyLines;
  }
  EXPECT_EQ(keyLines, 2 * kTaps);
}

TEST_F(KeysOnX, QuitAndTheEndOfInputEndWithStatusZeroAfterQueuedLines) {
  startKeys();
  keys->write("ping\nquit now\nping\n");
  EXPECT_EQ(next()["type"], "pong");
  EXPECT_EQ(keys->wait(seconds(5)), 0);
  EXPECT_FALSE(keys->readLine(milliseconds(200)).has_value());

  startKeys();
  keys->write("ping");  // a last line without a line feed still counts
  keys->closeStdin();
  EXPECT_EQ(next()["type"], "pong");
  EXPECT_EQ(keys->wait(seconds(5)), 0);
}

TEST(KeysLosingTheDisplay, WritesTheFailureLineAndEndsWithStatusOne) {
  // Keep fds 3 and 4 taken while Xvfb starts (its -displayfd pipe must not
  // land on them).
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  auto x = std::make_unique<Xvfb>();
  for (const int fd : held) ::close(fd);
  Child keys({binary("tolvo-helper"), "keys"}, EnvChanges{{"DISPLAY", x->display()}});
  ASSERT_EQ(keys.readLine(seconds(5)), R"({"backend":"cgevent","type":"ready"})") << keys.errSoFar();
  keys.write("ping\n");
  ASSERT_EQ(keys.readLine(seconds(5)), R"({"type":"pong"})");
  x.reset();  // the X server ends
  EXPECT_EQ(keys.readLine(seconds(10)), R"({"error":"Lost the connection to the X display"})")
      << keys.errSoFar();
  EXPECT_EQ(keys.wait(seconds(10)), 1);
  EXPECT_NE(keys.errSoFar().find("lost the connection to the X display"), std::string::npos)
      << keys.errSoFar();
  EXPECT_FALSE(keys.readLine(milliseconds(200)).has_value());
}

// Back-to-back starts on an X server with no other client, which resets
// itself whenever its last client leaves, with the control lines already
// waiting on standard input: every one gives the ready line.
TEST(KeysStarts, EveryStartOnAnIdleServerGivesTheReadyLine) {
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  Xvfb x({}, /*resetWhenIdle=*/true);
  for (const int fd : held) ::close(fd);
  constexpr int kStarts = 100;
  int ready = 0;
  for (int i = 0; i < kStarts; ++i) {
    const auto r = run({binary("tolvo-helper"), "keys"}, "swallow 61 63\nping\nswallow\nquit\n",
                       {{"DISPLAY", x.display()}}, seconds(30));
    const bool ok = r.status == 0 && r.out.rfind(R"({"backend":"cgevent","type":"ready"})", 0) == 0;
    EXPECT_TRUE(ok) << "start " << i << ": " << r.out << r.err;
    ready += ok;
  }
  EXPECT_EQ(ready, kStarts);
}

TEST(KeysWithoutDisplay, FailsWithThePermissionLine) {
  const auto r = run({binary("tolvo-helper"), "keys"}, "",
                     withoutVariables({"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out),
            (json{{"error", "Accessibility permission is off"},
                  {"hint", "Linux: no graphical session found (neither WAYLAND_DISPLAY nor DISPLAY is set)"}}));
}

}  // namespace
}  // namespace tolvo::test
