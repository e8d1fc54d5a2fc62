#pragma once
// Opening and losing the X display connection, shared by the X11 backends.
//
// openX11Display(): XOpenDisplay(nullptr) with a short bounded retry. The X
// server (Xorg and Xvfb 21.1 at least) sometimes resets a connection during
// its setup when the connection arrives while the server is still handling
// the close of an earlier one; a program that closes one connection and
// opens the next at once (the trust check, then the hook) meets it a few
// times in a hundred starts under load. A refused setup is tried again a
// few times with a growing pause; no server at all fails the same way
// after the last try (well under a second). Any thread.
//
// installX11ConnectionLostHandler(): makes the end of the X connection (the
// server ended, or closed us) a failure line instead of Xlib's message on
// standard error: lines already queued for standard output are written
// first (waiting a bounded time), then {"error":"Lost the connection to the
// X display"}, a notice on standard error, and the process ends at once
// with status 1 (Xlib's IO error handler must not return). Process-wide;
// call before the first request that may meet a lost connection.

#include <X11/Xlib.h>

namespace tolvo::helper {

inline constexpr const char* kLostDisplayError = "Lost the connection to the X display";

Display* openX11Display();

void installX11ConnectionLostHandler();

// What that handler does, for code that reads the connection through xcb
// and finds it broken. Any thread.
[[noreturn]] void failLostDisplay();

}  // namespace tolvo::helper
