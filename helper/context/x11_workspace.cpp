#include "helper/context/frontmost.h"

#include "common/utf8.h"
#include "helper/frame/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvo::helper {

namespace {

// X errors here (a window that vanished between two requests) only mean
// "no answer"; the default handler would end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window-valued property of `w`, or None.
Window windowProperty(Display* d, Window w, const char* name) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom == None) return None;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window result = None;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == XA_WINDOW && format == 32 && count == 1) {
    result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return result;
}

std::optional<int32_t> pidOf(Display* d, Window w) {
  const Atom atom = XInternAtom(d, "_NET_WM_PID", True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<int32_t> pid;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1) {
    const unsigned long value = *reinterpret_cast<unsigned long*>(data);
    if (value > 0 && value <= INT32_MAX) pid = static_cast<int32_t>(value);
  }
  if (data) XFree(data);
  return pid;
}

// The text of a STRING property. The X conventions make STRING Latin-1,
// but many clients store UTF-8 there: bytes that are well-formed UTF-8 are
// taken as such, anything else as Latin-1, so no character is lost.
std::string stringPropertyText(const char* bytes) {
  const std::string_view raw(bytes);
  if (isValidUtf8(raw)) return std::string(raw);
  std::string text;
  for (const unsigned char b : raw) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

bool isLiveWindow(Display* d, Window w) {
  XWindowAttributes attributes;
  return w != None && XGetWindowAttributes(d, w, &attributes) != 0;
}

// The active window named by a running window manager, or None. A manager
// that exited leaves its last _NET_ACTIVE_WINDOW behind; its check window
// is gone then.
Window activeWindow(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Window check = windowProperty(d, root, "_NET_SUPPORTING_WM_CHECK");
  if (!isLiveWindow(d, check) || windowProperty(d, check, "_NET_SUPPORTING_WM_CHECK") != check)
    return None;
  const Window active = windowProperty(d, root, "_NET_ACTIVE_WINDOW");
  return isLiveWindow(d, active) ? active : None;
}

bool hasClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return true;
}

// The top-level window that holds the input focus: climb from the focus
// window to the first ancestor with a WM_CLASS (a client window), else to
// the child of the root.
Window focusedTopLevel(Display* d) {
  Window focus;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  if (focus == None || focus == PointerRoot || focus == root) return None;
  Window w = focus;
  for (;;) {
    if (hasClass(d, w)) return w;
    Window parentRoot, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &parentRoot, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
}

std::optional<FrontmostApplication> readFrontmost() {
  std::unique_ptr<Display, DisplayCloser> display(openX11Display());
  if (!display) return std::nullopt;
  Display* d = display.get();
  auto previous = XSetErrorHandler(ignoreXError);
  Window w = activeWindow(d);
  if (w == None) w = focusedTopLevel(d);
  std::optional<FrontmostApplication> app;
  if (w != None) {
    app.emplace();
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class && *hint.res_class) {
        app->localizedName = stringPropertyText(hint.res_class);
      }
      if (hint.res_name && *hint.res_name) {
        app->bundleIdentifier = stringPropertyText(hint.res_name);
      }
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    app->processIdentifier = pidOf(d, w);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return app;
}

}  // namespace

// A server that does not answer gives no frontmost application, in a
// bounded time.
std::optional<FrontmostApplication> X11Workspace::frontmostApplication() {
  auto app = std::make_shared<std::optional<FrontmostApplication>>();
  if (!withinX11AnswerLimit([app] { *app = readFrontmost(); })) return std::nullopt;
  return *app;
}

}  // namespace tolvo::helper
