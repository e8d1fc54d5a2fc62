#pragma once
// Connections to the X display, shared by the X11 backends: opening them,
// bounding every wait for the server, and what losing one does.
//
// An X server that takes a connection and never answers (hung, stopped, or
// held by a client that grabbed the server and hangs) would block Xlib's
// connection set-up and every round trip for ever. So:
//
//  - openX11Display() and connectX11() wait at most kX11AnswerLimit for a
//    connection (its set-up runs on a thread of their own, which is left
//    behind when the server does not answer);
//  - withinX11AnswerLimit() runs a short piece of X work (a few round
//    trips) the same way, for commands that answer without the display
//    when it does not answer (the trust test, "front");
//  - watchX11Connection() puts a connection of a longer job under a watch
//    that asks the server a question every kX11ProbeInterval on a
//    connection of its own; when one goes unanswered for kX11AnswerLimit,
//    the watched connections are shut down for reading, so that a request
//    blocked on them, or the next one, meets a lost connection (the
//    failure line of installX11ConnectionLostHandler()).
//
// Once the server has left a connection's set-up or a bounded piece of
// work unanswered, openX11Display() and connectX11() give no connection at
// once for the rest of the process.
//
// openX11Display(): XOpenDisplay(nullptr). An X server whose last client
// has just left resets itself, and a connection that arrives meanwhile is
// taken and then dropped during its set-up (a few starts in a hundred
// under load when the previous command's connections had just closed, or
// while other clients come and go). While a server listens at the
// display's address such a failure is tried again with a growing pause
// (10, 20, 40... ms) within kX11AnswerLimit; no server (nothing listens)
// or no DISPLAY fails at once. A connection lost inside XOpenDisplay (after
// its set-up, in Xlib's opening requests) is such a failure too, never the
// end of the process: the lost-connection handler is installed before the
// first connection is opened. Any thread.
//
// installX11ConnectionLostHandler(): makes the end of an X connection (the
// server ended, closed us, or was found hung) a failure line instead of
// Xlib's message on standard error: lines already queued for standard
// output are written first (waiting a bounded time), then {"error":"Lost
// the connection to the X display"}, a notice on standard error, and the
// process ends at once with status 1 (Xlib's IO error handler must not
// return). On the thread of a bounded open or piece of work, the loss
// ends that piece of work instead (its thread is parked for good).
// Process-wide; openX11Display() installs it.

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <string>

namespace tolvo::helper {

inline constexpr const char* kLostDisplayError = "Lost the connection to the X display";

// How long the X server may leave a connection's set-up or a question
// unanswered before it counts as hung. Measured on 2 busy cores, Xvfb
// answers within 50 ms also while it compiles a keymap; the bound keeps a
// hung server's commands under 1 s.
inline constexpr std::chrono::milliseconds kX11AnswerLimit{700};
inline constexpr std::chrono::milliseconds kX11ProbeInterval{100};

Display* openX11Display();

// The same for an xcb connection to `display` (nullptr: DISPLAY).
xcb_connection_t* connectX11(const char* display = nullptr);

// Runs `work` on a thread of its own and waits up to kX11AnswerLimit.
// True when it finished; false when the time ran out (the thread is left
// to its wait) or when it met a lost X connection. `work` must own what it
// uses (capture by value, shared pointers): it may outlive the call.
bool withinX11AnswerLimit(std::function<void()> work);

// Watches the connection on `fd` (an Xlib or xcb connection to `display`,
// "" for DISPLAY) as told above, for as long as it stays open. Any thread.
void watchX11Connection(int fd, const std::string& display);

void installX11ConnectionLostHandler();

// What that handler does, for code that reads the connection through xcb
// and finds it broken. Any thread.
[[noreturn]] void failLostDisplay();

}  // namespace tolvo::helper
