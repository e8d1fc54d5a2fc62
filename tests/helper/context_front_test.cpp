// "front": the answer from a scripted workspace, and the X11 workspace on a
// private X server with and without a window manager.

#include "helper/context/frontmost.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace {

using namespace tolvo::helper;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct ScriptedWorkspace : Workspace {
  std::optional<FrontmostApplication> app;
  std::optional<FrontmostApplication> frontmostApplication() override { return app; }
};

TEST(Front, AnswersFromTheWorkspace) {
  ScriptedWorkspace none;
  CaptureStdout();
  front(none);
  EXPECT_EQ(GetCapturedStdout(), "{\"id\":\"\",\"name\":\"\"}\n");

  ScriptedWorkspace noId;
  noId.app = FrontmostApplication{"Editor", std::nullopt, 4242};
  CaptureStdout();
  front(noId);
  EXPECT_EQ(GetCapturedStdout(), "{\"id\":\"\",\"name\":\"Editor\",\"pid\":4242}\n");

  ScriptedWorkspace nothingKnown;
  nothingKnown.app = FrontmostApplication{};
  CaptureStdout();
  front(nothingKnown);
  EXPECT_EQ(GetCapturedStdout(), "{\"id\":\"\",\"name\":\"\"}\n");
}

// A client window on the test display with a WM_CLASS and a _NET_WM_PID.
class TestWindow {
 public:
  TestWindow(const std::string& display, const char* instance, const char* cls, long pid) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) throw std::runtime_error("cannot open " + display);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
    XSetClassHint(d_, w_, &hint);
    const Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
    XChangeProperty(d_, w_, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // A window manager that is still starting may drop a map request:
    // ask again until the window is viewable.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (attempt % 10 == 0) XMapWindow(d_, w_);
      XSync(d_, False);
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("test window was never mapped");
  }
  ~TestWindow() { XCloseDisplay(d_); }
  void focus() {
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  Display* display() { return d_; }
  Window window() const { return w_; }

 private:
  Display* d_;
  Window w_;
};

// True once a window manager announces itself on the root window.
bool waitForWindowManager(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                       &after, &data);
    up = data && n == 1;
    if (data) XFree(data);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(d);
  return up;
}

nlohmann::json frontOn(const std::string& display) {
  const auto r = tolvo::test::run({tolvo::test::binary("tolvo-helper"), "front", "extra"}, "",
                                  {{"DISPLAY", display}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return nlohmann::json::parse(r.out);
}

TEST(FrontX11, NoDisplayMeansNoApplication) {
  const auto r = tolvo::test::run({tolvo::test::binary("tolvo-helper"), "front"}, "",
                                  {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.out, "{\"id\":\"\",\"name\":\"\"}\n");
  EXPECT_EQ(r.status, 0);
}

TEST(FrontX11, FocusedWindowWithoutAWindowManager) {
  tolvo::test::Xvfb x;
  EXPECT_EQ(frontOn(x.display()), nlohmann::json::parse(R"({"id":"","name":""})"));
  TestWindow editor(x.display(), "org.example.editor", "Editor", 4242);
  editor.focus();
  EXPECT_EQ(frontOn(x.display()),
            nlohmann::json::parse(R"({"id":"org.example.editor","name":"Editor","pid":4242})"));
  // Focus on a child window still names its top-level window.
  const Window child = XCreateSimpleWindow(editor.display(), editor.window(), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(editor.display(), child);
  XSetInputFocus(editor.display(), child, RevertToParent, CurrentTime);
  XSync(editor.display(), False);
  EXPECT_EQ(frontOn(x.display())["pid"], 4242);
}

TEST(FrontX11, ClassNamesInLatin1OrUtf8ComeOutAsUtf8) {
  // WM_CLASS is a STRING property, Latin-1 by the X conventions; many
  // clients put UTF-8 there instead. Both must come out as the same text.
  struct Case {
    const char* instance;
    const char* cls;
    long pid;
  };
  const Case cases[] = {
      {"caf\xe9", "Caf\xe9 \xab" "Edit\xbb", 3001},                       // Latin-1
      {"caf\xc3\xa9", "Caf\xc3\xa9 \xc2\xab" "Edit\xc2\xbb", 3002},  // UTF-8
  };
  tolvo::test::Xvfb x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    TestWindow window(x.display(), c.instance, c.cls, c.pid);
    window.focus();
    EXPECT_EQ(frontOn(x.display()),
              (nlohmann::json{{"id", "caf\xc3\xa9"},
                              {"name", "Caf\xc3\xa9 \xc2\xab" "Edit\xc2\xbb"},
                              {"pid", c.pid}}));
  }
}

TEST(FrontX11, ActiveWindowOfTheWindowManagerAndItsStaleProperty) {
  tolvo::test::Xvfb x;
  const pid_t wm = tolvo::test::startDaemon({"openbox", "--sm-disable"}, {"DISPLAY=" + x.display()});
  ASSERT_TRUE(waitForWindowManager(x.display())) << "openbox did not start";
  TestWindow terminal(x.display(), "term", "Terminal", 1111);
  // Wait for the window manager to make the new window active.
  const Atom active = XInternAtom(terminal.display(), "_NET_ACTIVE_WINDOW", False);
  bool activated = false;
  for (int i = 0; i < 3000 && !activated; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(terminal.display(), DefaultRootWindow(terminal.display()), active, 0, 1,
                       False, XA_WINDOW, &type, &format, &n, &after, &data);
    activated = data && n == 1 && *reinterpret_cast<unsigned long*>(data) == terminal.window();
    if (data) XFree(data);
    if (!activated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(activated) << "openbox did not activate the window";
  EXPECT_EQ(frontOn(x.display()),
            nlohmann::json::parse(R"({"id":"term","name":"Terminal","pid":1111})"));

  // Once the window manager is gone its _NET_ACTIVE_WINDOW is stale: the
  // input focus decides.
  tolvo::test::stopProcess(wm);
  TestWindow other(x.display(), "other", "Other", 2222);
  other.focus();
  EXPECT_EQ(frontOn(x.display())["pid"], 2222);
}

}  // namespace
