#pragma once
// Opening and losing the X display connection, shared by the X11 backends.
//
// openX11Display(): XOpenDisplay(nullptr) with a short bounded retry. An X
// server whose last client has just left resets itself (X's default), and
// a connection that arrives meanwhile is taken and then dropped during its
// setup (ECONNRESET, EAGAIN): a few starts in a hundred under load met it
// when the previous command's connections had just closed. Such a refusal
// is tried again, up to six times with a growing pause (about 0.3 s in
// all); no server (ECONNREFUSED, ENOENT) or no DISPLAY fails at once. Any
// thread.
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
