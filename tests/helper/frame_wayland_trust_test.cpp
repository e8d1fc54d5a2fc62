// Trust on a Wayland session whose compositor offers no virtual keyboard
// (as GNOME and KDE): a minimal compositor of the test's own, in this
// process, with a seat and nothing else. Such a session goes through the
// kernel's input devices, which this machine lacks: commands that need the
// keyboard fail with the trust failure and a hint naming what is missing;
// the commands that never fail still answer; nothing is answered ok.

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

using tolvo::test::binary;
using tolvo::test::EnvChanges;
using tolvo::test::run;

void bindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (seat) wl_resource_set_implementation(seat, nullptr, nullptr, nullptr);
}

// A Wayland server with one global, wl_seat, on a socket in a private
// runtime folder, dispatching on its own thread.
class SeatOnlyCompositor {
 public:
  SeatOnlyCompositor() : display_(wl_display_create()) {
    if (!display_) throw std::runtime_error("wl_display_create failed");
    ::chmod(runtime_.path().c_str(), 0700);
    wl_global_create(display_, &wl_seat_interface, 1, nullptr, bindSeat);
    socket_ = runtime_.path() + "/wayland-test";
    if (wl_display_add_socket_fd(display_, listen()) != 0) {
      throw std::runtime_error("cannot serve the test compositor's socket");
    }
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~SeatOnlyCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
  }

  EnvChanges env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path()}, {"WAYLAND_DISPLAY", "wayland-test"},
            {"DISPLAY", std::nullopt}, {"SWAYSOCK", std::nullopt}};
  }

 private:
  int listen() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      throw std::runtime_error("cannot listen on " + socket_);
    }
    return fd;
  }

  tolvo::test::TempDir runtime_;
  wl_display* display_;
  std::string socket_;
  std::thread thread_;
};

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
