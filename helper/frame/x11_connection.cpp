#include "helper/frame/x11_connection.h"

#include "helper/frame/output.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

namespace tolvo::helper {

namespace {

// Pauses between tries of a refused connection: 10, 20, 40, 80, 160 ms.
constexpr int kOpenTries = 6;
constexpr std::chrono::milliseconds kFirstOpenPause{10};

constexpr char kLostDisplayNotice[] = "lost the connection to the X display\n";

int onConnectionLost(Display*) { failLostDisplay(); }

}  // namespace

void failLostDisplay() {
  (void)!::write(STDERR_FILENO, kLostDisplayNotice, sizeof kLostDisplayNotice - 1);
  failNow(kLostDisplayError);
}

// Whether the failed XOpenDisplay met a server that took the connection and
// then dropped it (reset during setup, or closed before its answer), as
// opposed to no server (ECONNREFUSED, ENOENT) or no DISPLAY (no error).
bool refusedForAMoment(int error) {
  return error == ECONNRESET || error == EAGAIN || error == EPIPE;
}

Display* openX11Display() {
  auto pause = kFirstOpenPause;
  for (int attempt = 1;; ++attempt) {
    errno = 0;
    if (Display* display = XOpenDisplay(nullptr)) return display;
    if (attempt == kOpenTries || !refusedForAMoment(errno)) return nullptr;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

void installX11ConnectionLostHandler() { XSetIOErrorHandler(onConnectionLost); }

}  // namespace tolvo::helper
