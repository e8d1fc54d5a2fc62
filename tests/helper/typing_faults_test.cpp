// tolvo-helper type and press under faults, as real processes under Xvfb:
// an application that stops or stalls while keys are bound for it, two
// typing commands at once, the process ended by a signal or killed in the
// middle, and the X server going away. Nothing typed may be lost without
// a failure line, and the server's keymap and keys must be as they were.

#include "tests/helper/tools/code_point_runs.h"
#include "tests/helper/tools/typing_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using tolvo::test::binary;
using tolvo::test::Child;
using tolvo::test::run;
using tolvo::test::TypingDesktop;
using tolvo::test::runOf;
using tolvo::test::TypingWindow;
using namespace std::chrono_literals;

// Characters no us key types: every one goes through a spare keycode.
const std::string kSpareOnly = "\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xe2\x82\xac\xd0\x96";
const char* kMarkProperty = "_TOLVO_TYPING_ORIGINAL_KEYS";

// The answer to a text the application did not take; `typed` says how
// much of it arrived.
nlohmann::json notTaken(const std::string& typed) {
  return {{"error", "The application did not take the typed text"}, {"hint", typed}};
}

class TypingFaults : public tolvo::test::TypingDesktopSuite {
 protected:
  // The helper with the default disposition of every signal, as a host
  // starts it (this test process ignores SIGPIPE, which children inherit).
  static std::unique_ptr<Child> startHelper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "--default-signal", binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, tolvo::test::EnvChanges{{"DISPLAY", display()}});
  }

  // Waits until the server's keymap differs from `before`: the typing
  // command has bound its keys.
  static void waitForBindings(const std::string& before) {
    for (int i = 0; i < 2000 && desktop_->keymapDump() == before; ++i) usleep(5000);
    ASSERT_FALSE(desktop_->keymapDump() == before) << "the command never bound a key";
  }

};

TEST_F(TypingFaults, AStoppedApplicationGetsAFailureLineAndTheKeymapBack) {
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display());
  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  const auto r = run({binary("tolvo-helper"), "type", "a\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xe2\x82\xacx"},
                     "", {{"DISPLAY", display()}});
  ::kill(window.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out),
            notTaken("typed 0 of 6 characters"));
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
  EXPECT_FALSE(desktop_->rootHasProperty(kMarkProperty));
}

TEST_F(TypingFaults, AnApplicationThatHangsMidwaySaysHowMuchArrived) {
  // More distinct characters than keycodes to bind: the first round is
  // taken (one ping answered, sent before any key), then the window hangs
  // before the keycodes are bound again. The count is what the window is
  // known to have taken: nothing, though "abc" waits in its queue and
  // arrives once it runs again.
  const std::string text = "abc" + runOf(0x4E00, 300);
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display(), {"--stop-after-pings", "1"});
  const auto r = run({binary("tolvo-helper"), "type", text}, "", {{"DISPLAY", display()}});
  ::kill(window.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out),
            notTaken("typed 0 of 303 characters"));
  EXPECT_EQ(window.textUntil("abc").substr(0, 3), "abc");
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
}

TEST_F(TypingFaults, ABusyApplicationThatAnswersLateGetsEveryCharacter) {
  // Each ping is answered only after 2.5 s, with the window's other events
  // waiting behind it, as in a busy application.
  TypingWindow window(display(), {"--ping-delay", "2500"});
  const std::string text = "caf\xc3\xa9 " + kSpareOnly + " ok";
  const auto r = run({binary("tolvo-helper"), "type", text}, "", {{"DISPLAY", display()}});
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(window.textUntil(text), text);
}

TEST_F(TypingFaults, AStoppedWindowWithoutPingsTranslatesItsKeysLateWithTheirBindings) {
  // Nothing tells when a window without the ping protocol has handled its
  // keys: stopped, it handles them only when it runs again, with the
  // keymap of that moment. The bindings on empty keycodes stay until the
  // next text that needs spare keycodes.
  const std::string before = desktop_->keymapDump();
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xe2\x82\xacx";
  {
    TypingWindow window(display(), false);
    ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
    const auto r = run({binary("tolvo-helper"), "type", text}, "", {{"DISPLAY", display()}});
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    std::this_thread::sleep_for(200ms);
    ::kill(window.pid(), SIGCONT);
    EXPECT_EQ(window.textUntil(text), text);
  }
  EXPECT_FALSE(desktop_->rootHasProperty(kMarkProperty)) << "left bindings are no mark to repair";
  TypingWindow window(display());
  const auto r = run({binary("tolvo-helper"), "type", "\xc3\xa9"}, "", {{"DISPLAY", display()}});
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(window.textUntil("\xc3\xa9"), "\xc3\xa9");
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
  EXPECT_FALSE(desktop_->rootHasProperty("_TOLVO_TYPING_LEFT_BINDINGS"));
}

TEST_F(TypingFaults, BindingsGoBackDuringTheRestOnlyOnceTheKeysOnThemAreTaken) {
  // Keys on bindings, then a long stretch the keymap types: the bindings
  // may go back while that stretch is typed, but only after the window
  // has answered for the last key typed on them. A window that is busy
  // gets every character; one that stops after taking the bindings makes
  // the command fail, though nothing after its keys needs a binding.
  const std::string tail = " and then a long stretch of plain text that the keymap types";
  const std::string text = kSpareOnly + tail;
  const std::string before = desktop_->keymapDump();
  struct Case {
    std::vector<std::string> window;
    std::string out;
    bool arrives;  // the stopped window translates its keys after the keymap went back
  };
  for (const auto& c :
       {Case{{"--ping-delay", "1500"}, "{\"ok\":true}\n", true},
        Case{{"--stop-after-pings", "1"},
             "{\"error\":\"The application did not take the typed text\","
             "\"hint\":\"typed 0 of 65 characters\"}\n", false}}) {
    SCOPED_TRACE(c.window[0]);
    TypingWindow window(display(), c.window);
    const auto r = run({binary("tolvo-helper"), "type", text}, "", {{"DISPLAY", display()}});
    ::kill(window.pid(), SIGCONT);
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(c.out));
    if (c.arrives) {
      EXPECT_EQ(window.textUntil(text), text);
    }
    EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
    EXPECT_FALSE(desktop_->rootHasProperty(kMarkProperty));
  }
}

TEST_F(TypingFaults, TwoTypeCommandsAtOnceLoseNothing) {
  // Each text needs more spare keycodes than there are, so both rebind
  // them again and again.
  const std::string a = runOf(0x4E00, 150);  // CJK
  const std::string b = runOf(0x0410, 32) + runOf(0x3041, 80);  // Cyrillic, kana
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display());
  auto first = startHelper({"type", a});
  auto second = startHelper({"type", b});
  const auto firstStatus = first->wait(120s), secondStatus = second->wait(120s);
  EXPECT_EQ(firstStatus, 0);
  EXPECT_EQ(secondStatus, 0);
  const std::string got = window.textUntil(a + b);
  EXPECT_TRUE(got == a + b || got == b + a) << got;
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
}

TEST_F(TypingFaults, PingAnswersMeantForAnotherTypingAreNotTakenForItsOwn) {
  // Every process on the display sees every ping answer, those of a typing
  // before it too: answers with low serials keep coming, as from another
  // typing command, while the window that should answer is stopped. The
  // command must not take them for its own and answer "ok".
  std::atomic<bool> done{false};
  std::thread others([&] {
    Display* dpy = XOpenDisplay(display().c_str());
    ASSERT_NE(dpy, nullptr);
    const Window root = DefaultRootWindow(dpy);
    XEvent answer{};
    answer.xclient.type = ClientMessage;
    answer.xclient.window = root;
    answer.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    answer.xclient.format = 32;
    answer.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    while (!done) {
      for (long serial = 0; serial < 64; ++serial) {
        answer.xclient.data.l[1] = serial;
        XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
      }
      XSync(dpy, False);
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(dpy);
  });
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display());
  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  const auto r = run({binary("tolvo-helper"), "type", kSpareOnly}, "", {{"DISPLAY", display()}});
  done = true;
  others.join();
  ::kill(window.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out),
            notTaken("typed 0 of 5 characters"));
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
}

TEST_F(TypingFaults, ATypingThatHoldsTheDisplayTooLongMakesTheOtherFail) {
  // Another process holds the display's typing lock, as a typing command
  // would, for longer than the 10 s a second one waits.
  tolvo::test::TempDir runtime;
  std::string name = display();
  for (char& c : name) {
    if (c == ':' || c == '.') c = '_';
  }
  const std::string path = runtime.path() + "/tolvo-typing-" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display());
  const auto r = run({binary("tolvo-helper"), "type", "ab\xc3\xa9"}, "",
                     {{"DISPLAY", display()}, {"XDG_RUNTIME_DIR", runtime.path()}});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out),
            (nlohmann::json{{"error", "Another program is typing on this display"},
                            {"hint", "typed 0 of 3 characters"}}));
  EXPECT_TRUE(window.keysUntilQuiet(300ms).empty());
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap changed";
}

TEST_F(TypingFaults, AnEndingSignalPutsTheKeymapBack) {
  const std::string before = desktop_->keymapDump();
  TypingWindow window(display());
  // A stopped window keeps the command waiting with its keys bound.
  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  for (const int signal : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    auto helper = startHelper({"type", kSpareOnly});
    waitForBindings(before);
    ASSERT_EQ(::kill(helper->pid(), signal), 0);
    EXPECT_EQ(helper->wait(30s), 128 + signal);
    EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
    EXPECT_FALSE(desktop_->rootHasProperty(kMarkProperty));
  }
  ::kill(window.pid(), SIGCONT);
}

TEST_F(TypingFaults, TheRunAfterAKilledOneRepairsTheKeymap) {
  const std::string before = desktop_->keymapDump();
  {
    TypingWindow window(display());
    ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
    auto helper = startHelper({"type", kSpareOnly});
    waitForBindings(before);
    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    EXPECT_EQ(helper->wait(30s), 128 + SIGKILL);
    ::kill(window.pid(), SIGCONT);
  }
  ASSERT_FALSE(desktop_->keymapDump() == before) << "SIGKILL left no binding to repair";
  ASSERT_TRUE(desktop_->rootHasProperty(kMarkProperty));
  TypingWindow window(display());
  const auto r = run({binary("tolvo-helper"), "type", "ok \xc3\xa9"}, "", {{"DISPLAY", display()}});
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(window.textUntil("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_TRUE(desktop_->keymapDump() == before) << "the keymap was not put back";
  EXPECT_FALSE(desktop_->rootHasProperty(kMarkProperty));
}

TEST_F(TypingFaults, PressEndedBySignalReleasesItsKey) {
  // Space (virtual 49) is X keycode 65.
  const bool repeatsBefore = desktop_->autoRepeats(65);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto helper = startHelper({"press", "49", "60000"});
    for (int i = 0; i < 2000 && !desktop_->keyDown(65); ++i) usleep(5000);
    ASSERT_TRUE(desktop_->keyDown(65)) << "the key was never pressed";
    ASSERT_EQ(::kill(helper->pid(), signal), 0);
    EXPECT_EQ(helper->wait(30s), 128 + signal);
    EXPECT_FALSE(desktop_->keyDown(65));
    EXPECT_EQ(desktop_->autoRepeats(65), repeatsBefore);
    EXPECT_FALSE(desktop_->rootHasProperty("_TOLVO_HELD_KEYS")) << "its mark was left";
  }
}

TEST_F(TypingFaults, WhatAKilledCommandLeftInForceTheNextCommandPutsBack) {
  // SIGKILL leaves no time to undo anything: a held key stays down with
  // its autorepeat off, Caps Lock stays unlocked. The next command of any
  // kind puts them back; what a running command holds stays as it is.
  // Grave (virtual 50) is X keycode 49, space (virtual 49) keycode 65.
  const bool repeatsBefore = desktop_->autoRepeats(49);
  TypingWindow window(display());
  auto running = startHelper({"press", "49", "60000"});
  for (int i = 0; i < 2000 && !desktop_->keyDown(65); ++i) usleep(5000);
  ASSERT_TRUE(desktop_->keyDown(65)) << "the running press never pressed its key";
  {
    auto killed = startHelper({"press", "50", "4294967295"});
    for (int i = 0; i < 2000 && !desktop_->keyDown(49); ++i) usleep(5000);
    ASSERT_TRUE(desktop_->keyDown(49)) << "the key was never pressed";
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    EXPECT_EQ(killed->wait(30s), 128 + SIGKILL);
  }
  ASSERT_TRUE(desktop_->keyDown(49)) << "SIGKILL left nothing to repair";
  const auto r = run({binary("tolvo-helper"), "key", "escape"}, "", {{"DISPLAY", display()}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(desktop_->keyDown(49));
  EXPECT_EQ(desktop_->autoRepeats(49), repeatsBefore);
  EXPECT_TRUE(desktop_->keyDown(65)) << "the running press lost its key";
  ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
  EXPECT_EQ(running->wait(30s), 128 + SIGTERM);
  EXPECT_FALSE(desktop_->keyDown(65));

  // Caps Lock, unlocked by a typing that waits for a stopped window.
  const std::string before = desktop_->keymapDump();
  desktop_->tapKey("Caps_Lock");
  ASSERT_TRUE(desktop_->capsLocked());
  {
    TypingWindow stopped(display());
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    auto killed = startHelper({"type", kSpareOnly});
    waitForBindings(before);
    ASSERT_FALSE(desktop_->capsLocked());
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    EXPECT_EQ(killed->wait(30s), 128 + SIGKILL);
    ::kill(stopped.pid(), SIGCONT);
  }
  ASSERT_FALSE(desktop_->capsLocked()) << "SIGKILL left nothing to repair";
  TypingWindow next(display());
  const auto typed = run({binary("tolvo-helper"), "type", "ok"}, "", {{"DISPLAY", display()}});
  EXPECT_EQ(typed.out, "{\"ok\":true}\n");
  EXPECT_TRUE(desktop_->capsLocked());
  EXPECT_FALSE(desktop_->rootHasProperty("_TOLVO_HELD_KEYS"));
  desktop_->tapKey("Caps_Lock");
}

TEST(TypingWithoutItsServer, ALostDisplayGivesTheFailureLine) {
  TypingDesktop desktop;
  desktop.setLayout("us");
  const std::string before = desktop.keymapDump();
  TypingWindow window(desktop.display());
  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  Child helper({binary("tolvo-helper"), "type", kSpareOnly}, {{"DISPLAY", desktop.display()}});
  for (int i = 0; i < 2000 && desktop.keymapDump() == before; ++i) usleep(5000);
  ASSERT_FALSE(desktop.keymapDump() == before) << "the command never bound a key";
  desktop.killServer();
  EXPECT_EQ(helper.readLine(30s), "{\"error\":\"Lost the connection to the X display\"}");
  EXPECT_EQ(helper.wait(30s), 1);
  ::kill(window.pid(), SIGCONT);
}

}  // namespace
