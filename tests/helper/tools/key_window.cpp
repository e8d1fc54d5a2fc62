// A focused Xlib test window that logs the keys and the focus changes it
// receives, each with the time of arrival (CLOCK_MONOTONIC, microseconds),
// for the key stream's swallow tests and benchmark.
//
// Usage: key_window
// Writes to standard output, one line each, flushed:
//   ready                       mapped and focused
//   down <keycode> <us>         a key press
//   up <keycode> <us>           a key release
//   focus-out <mode> <us>       FocusOut; mode 0 normal, 1 grab, 2 ungrab
//   focus-in <mode> <us>        FocusIn
// It ends when standard input closes.

#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

long long nowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "key_window: cannot open display\n");
    return 2;
  }
  const Window win =
      XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0xffffff);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  XStoreName(dpy, win, "key window");
  XMapRaised(dpy, win);
  bool announced = false;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      const long long t = nowMicros();
      switch (ev.type) {
        case MapNotify:
          XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
          break;
        case FocusIn:
          if (!announced) {
            announced = true;
            std::printf("ready\n");
          } else {
            std::printf("focus-in %d %lld\n", ev.xfocus.mode, t);
          }
          break;
        case FocusOut:
          std::printf("focus-out %d %lld\n", ev.xfocus.mode, t);
          break;
        case KeyPress:
          std::printf("down %u %lld\n", ev.xkey.keycode, t);
          break;
        case KeyRelease:
          std::printf("up %u %lld\n", ev.xkey.keycode, t);
          break;
        default:
          break;
      }
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
