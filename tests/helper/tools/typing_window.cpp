// A focused Xlib test window that logs every key it receives, as an Xlib
// application sees it: the key is translated when it is handled, with
// Xutf8LookupString on an input context of Xlib's own input method and the
// keymap refreshed on MappingNotify.
//
// Usage: typing_window [--no-ping | --ping-delay MS | --stop-after-pings N]
// Writes to standard output, one line each, flushed:
//   ready                                  focused, keys may come
//   down <keycode> <state> <time> <utf8 hex>   a key press and its text
//   up <keycode> <state> <time>            a key release
// Return and KP_Enter log "0a" (a line break), Tab "09". It answers
// _NET_WM_PING unless --no-ping is given; with --ping-delay it stalls for MS
// milliseconds before each answer (a busy application: the events behind
// the ping wait too); with --stop-after-pings it stops itself (SIGSTOP)
// right after its Nth answer, as an application that hangs in the middle.
// It ends when standard input closes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool answerPing = !(argc > 1 && std::strcmp(argv[1], "--no-ping") == 0);
  const int pingDelayMs =
      argc > 2 && std::strcmp(argv[1], "--ping-delay") == 0 ? std::atoi(argv[2]) : 0;
  const int stopAfterPings =
      argc > 2 && std::strcmp(argv[1], "--stop-after-pings") == 0 ? std::atoi(argv[2]) : 0;
  int pingsAnswered = 0;
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "typing_window: cannot open display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  const Window win = XCreateSimpleWindow(dpy, root, 0, 0, 320, 200, 0, 0, 0xffffff);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  XStoreName(dpy, win, "typing window");
  Atom wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom protocols[2] = {XInternAtom(dpy, "WM_DELETE_WINDOW", False),
                       XInternAtom(dpy, "_NET_WM_PING", False)};
  XSetWMProtocols(dpy, win, protocols, answerPing ? 2 : 1);
  XMapRaised(dpy, win);

  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          win, XNFocusWindow, win, nullptr)
              : nullptr;
  if (!ic) {
    std::fprintf(stderr, "typing_window: no input context\n");
    return 2;
  }

  bool mapped = false, focused = false, announced = false;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (XFilterEvent(&ev, None)) continue;
      switch (ev.type) {
        case MapNotify:
          if (!mapped) {
            mapped = true;
            XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
          }
          break;
        case FocusIn:
          focused = true;
          XSetICFocus(ic);
          break;
        case FocusOut:
          focused = false;
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case ClientMessage:
          if (ev.xclient.message_type == wmProtocols &&
              static_cast<Atom>(ev.xclient.data.l[0]) == protocols[1]) {
            if (pingDelayMs > 0) usleep(static_cast<useconds_t>(pingDelayMs) * 1000);
            ev.xclient.window = root;
            XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
            XFlush(dpy);
            if (++pingsAnswered == stopAfterPings) raise(SIGSTOP);
          }
          break;
        case KeyPress: {
          char buf[64];
          KeySym sym = NoSymbol;
          Status status;
          const int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf - 1, &sym, &status);
          std::string text;
          if (sym == XK_Return || sym == XK_KP_Enter) {
            text = "\n";
          } else if (sym == XK_Tab) {
            text = "\t";
          } else if (n > 0 && (status == XLookupChars || status == XLookupBoth)) {
            text.assign(buf, static_cast<size_t>(n));
          }
          std::printf("down %u %u %lu %s\n", ev.xkey.keycode, ev.xkey.state, ev.xkey.time,
                      hex(text).c_str());
          std::fflush(stdout);
          break;
        }
        case KeyRelease:
          std::printf("up %u %u %lu\n", ev.xkey.keycode, ev.xkey.state, ev.xkey.time);
          std::fflush(stdout);
          break;
        default:
          break;
      }
    }
    if (focused && !announced) {
      announced = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  XDestroyIC(ic);
  XCloseIM(im);
  XCloseDisplay(dpy);
  return 0;
}
