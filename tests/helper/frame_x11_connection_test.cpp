// Opening the X display: an X server whose last client has just left
// resets itself and refuses the connections that arrive meanwhile; the
// opener tries such a connection again, also while other clients come and
// go. No server at all still gives no connection, and neither does a link
// that drops the connection part way, without ending the process.

// GoogleTest before Xlib, whose macros (None, Bool, Status) it would trip on.
#include <gtest/gtest.h>

#include "helper/frame/x11_connection.h"
#include "tests/helper/tools/x11_faults.h"
#include "tests/support/services.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tolvo::helper {
namespace {

TEST(FrameX11Connection, AConnectionOpenedRightAfterACloseHolds) {
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  test::Xvfb x({}, /*resetWhenIdle=*/true);
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setenv("DISPLAY", x.display().c_str(), 1), 0);
  // The server's only client leaves, and the next connection comes at
  // once (as when a command's trust check closed its connection just
  // before the backends opened theirs). Plain XOpenDisplay failed about
  // one round in five.
  constexpr int kRounds = 40;
  constexpr auto kIdle = std::chrono::milliseconds(10);
  int opened = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::this_thread::sleep_for(kIdle);
    Display* first = openX11Display();
    ASSERT_NE(first, nullptr) << "round " << i;
    XCloseDisplay(first);
    Display* next = openX11Display();
    EXPECT_NE(next, nullptr) << "round " << i;
    if (next) {
      ++opened;
      XCloseDisplay(next);
    }
  }
  EXPECT_EQ(opened, kRounds);
}

TEST(FrameX11Connection, ConnectionsHoldWhileOtherClientsComeAndGo) {
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  test::Xvfb x({}, /*resetWhenIdle=*/true);
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setenv("DISPLAY", x.display().c_str(), 1), 0);
  test::ComingAndGoing others(x.display());
  constexpr int kOpens = 300;
  int opened = 0;
  for (int i = 0; i < kOpens; ++i) {
    Display* d = openX11Display();
    EXPECT_NE(d, nullptr) << "open " << i;
    if (!d) continue;
    ++opened;
    XCloseDisplay(d);
  }
  EXPECT_EQ(opened, kOpens);
}

TEST(FrameX11Connection, AConnectionDroppedWhileOpeningGivesNoConnection) {
  // As tolvo-helper does: a write to a dropped connection is an error of
  // that write.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigaction(SIGPIPE, &quiet, nullptr);
  test::Xvfb x;
  for (const size_t cut : {0, 12, 20, 32, 36, 60, 79}) {
    test::X11Relay relay(x.display(), test::X11Relay::Mode::cut, cut);
    ASSERT_EQ(::setenv("DISPLAY", relay.display().c_str(), 1), 0);
    EXPECT_EQ(openX11Display(), nullptr) << "cut after " << cut << " bytes";
  }
  // What the dropped connections left behind keeps no other from opening.
  ASSERT_EQ(::setenv("DISPLAY", x.display().c_str(), 1), 0);
  Display* d = openX11Display();
  EXPECT_NE(d, nullptr);
  if (d) XCloseDisplay(d);
}

TEST(FrameX11Connection, NoServerGivesNoConnection) {
  // A display number no test server uses.
  ASSERT_EQ(::setenv("DISPLAY", ":4095", 1), 0);
  EXPECT_EQ(openX11Display(), nullptr);
}

}  // namespace
}  // namespace tolvo::helper
