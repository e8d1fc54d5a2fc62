#pragma once
// A Wayland compositor that offers a seat and nothing else (as GNOME and
// KDE offer no virtual keyboard), in the test's own process on a socket in
// a private runtime folder, dispatching on its own thread.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <wayland-server.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvo::test {

inline void bindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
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

  TempDir runtime_;
  wl_display* display_;
  std::string socket_;
  std::thread thread_;
};

}  // namespace tolvo::test
