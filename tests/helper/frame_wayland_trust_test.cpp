// Trust on a Wayland session whose compositor offers no virtual keyboard
// (as GNOME and KDE): a minimal compositor of the test's own, in this
// process, with a seat and nothing else. Such a session goes through the
// kernel's input devices, which this machine lacks: commands that need the
// keyboard fail with the trust failure and a hint naming what is missing;
// the commands that never fail still answer; nothing is answered ok.

#include "tests/helper/tools/seat_only_compositor.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <wayland-server.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>

#include <thread>

namespace {

using tolvo::test::SeatOnlyCompositor;
using tolvo::test::binary;
using tolvo::test::EnvChanges;
using tolvo::test::run;

TEST(WaylandTrust, ACompositorWithoutAVirtualKeyboardIsNotTrusted) {
  SeatOnlyCompositor compositor;
  const std::string untrusted =
      "{\"error\":\"Accessibility permission is off\",\"hint\":\"Linux: \\/dev\\/uinput is missing: "
      "load the uinput module (modprobe uinput)\"}\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"type", "hello"}, {"key", "tab"}, {"paste"}, {"keys"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run(argv, "", compositor.env(), std::chrono::seconds(30));
    EXPECT_EQ(r.out, untrusted);
    EXPECT_EQ(r.status, 1);
  }
  const auto answer = [&](const std::string& command) {
    const auto r = run({binary("tolvo-helper"), command}, "", compositor.env(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << command;
    return r.out;
  };
  EXPECT_EQ(answer("trusted"), "{\"trusted\":false}\n");
  EXPECT_EQ(answer("front"), "{\"id\":\"\",\"name\":\"\"}\n");
  EXPECT_EQ(answer("selection"), "{\"selected\":\"\"}\n");
  // "press" has no trust test: without a virtual keyboard there is no source.
  EXPECT_EQ(run({binary("tolvo-helper"), "press", "49", "10"}, "", compositor.env()).out,
            "{\"error\":\"No event source\"}\n");
}

}  // namespace
