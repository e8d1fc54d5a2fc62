// A native Wayland window for the Wayland tests: an xdg-shell toplevel
// (app_id "tolvo-key-window") that logs the keys it receives, translated
// with the keymap the compositor sent, on standard output, one line each,
// flushed:
//   ready                                   it has the keyboard focus
//   down <xkb keycode> <modifiers> <hex>    a key press and the UTF-8 text
//                                           it types ("-" for none; Return
//                                           types a line feed)
//   up <xkb keycode> <modifiers>
//   keymap                                  a new keymap arrived
// <modifiers> is the depressed modifier mask in hexadecimal. It ends when
// standard input closes.

#include "xdg_shell_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 64, kHeight = 64;

struct App {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  uint32_t depressed = 0;
  bool announced = false;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

wl_buffer* makeBuffer(App& app) {
  const int stride = kWidth * 4, size = stride * kHeight;
  const int fd = memfd_create("tolvo-key-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
  void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels != MAP_FAILED) {
    std::memset(pixels, 0x80, static_cast<size_t>(size));
    munmap(pixels, static_cast<size_t>(size));
  }
  wl_shm_pool* pool = wl_shm_create_pool(app.shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto& app = *static_cast<App*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) return;
  xkb_keymap* keymap = xkb_keymap_new_from_string(app.xkb, static_cast<const char*>(text),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  if (!keymap) return;
  if (app.state) xkb_state_unref(app.state);
  if (app.keymap) xkb_keymap_unref(app.keymap);
  app.keymap = keymap;
  app.state = xkb_state_new(keymap);
  say("keymap");
}

void onEnter(void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
  auto& app = *static_cast<App*>(data);
  if (!app.announced) {
    app.announced = true;
    say("ready");
  }
}

void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}

void onKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t keyState) {
  auto& app = *static_cast<App*>(data);
  const uint32_t code = key + 8;
  char mods[16];
  std::snprintf(mods, sizeof mods, "%x", app.depressed);
  if (keyState != WL_KEYBOARD_KEY_STATE_PRESSED) {
    say("up " + std::to_string(code) + " " + mods);
    return;
  }
  std::string text;
  if (app.state) {
    if (xkb_state_key_get_one_sym(app.state, code) == XKB_KEY_Return) {
      text = "\n";
    } else {
      char utf8[64];
      xkb_state_key_get_utf8(app.state, code, utf8, sizeof utf8);
      text = utf8;
    }
  }
  std::string hex;
  for (const unsigned char c : text) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  say("down " + std::to_string(code) + " " + mods + " " + (hex.empty() ? "-" : hex));
}

void onModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                 uint32_t locked, uint32_t group) {
  auto& app = *static_cast<App*>(data);
  app.depressed = depressed;
  if (app.state) xkb_state_update_mask(app.state, depressed, latched, locked, 0, 0, group);
}

void onRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}

const wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

void onCapabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto& app = *static_cast<App*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !app.keyboard) {
    app.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(app.keyboard, &kKeyboardListener, &app);
  }
}

void onSeatName(void*, wl_seat*, const char*) {}

const wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

void onPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }

const xdg_wm_base_listener kWmBaseListener = {onPing};

void onSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto& app = *static_cast<App*>(data);
  xdg_surface_ack_configure(surface, serial);
  static wl_buffer* buffer = makeBuffer(app);
  wl_surface_attach(app.surface, buffer, 0, 0);
  wl_surface_commit(app.surface);
}

const xdg_surface_listener kSurfaceListener = {onSurfaceConfigure};

void onToplevelConfigure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void onToplevelClose(void*, xdg_toplevel*) {}
void onBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void onCapabilitiesToplevel(void*, xdg_toplevel*, wl_array*) {}

const xdg_toplevel_listener kToplevelListener = {onToplevelConfigure, onToplevelClose, onBounds,
                                                 onCapabilitiesToplevel};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto& app = *static_cast<App*>(data);
  const std::string i = interface;
  if (i == wl_compositor_interface.name) {
    app.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (i == wl_shm_interface.name) {
    app.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (i == xdg_wm_base_interface.name) {
    app.wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(app.wmBase, &kWmBaseListener, &app);
  } else if (i == wl_seat_interface.name && !app.seat) {
    app.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(app.seat, &kSeatListener, &app);
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

int main() {
  App app;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wayland_key_window: no compositor\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &app);
  wl_display_roundtrip(display);
  if (!app.compositor || !app.shm || !app.wmBase || !app.seat) {
    std::fprintf(stderr, "wayland_key_window: compositor lacks globals\n");
    return 1;
  }
  app.surface = wl_compositor_create_surface(app.compositor);
  xdg_surface* surface = xdg_wm_base_get_xdg_surface(app.wmBase, app.surface);
  xdg_surface_add_listener(surface, &kSurfaceListener, &app);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, &app);
  xdg_toplevel_set_app_id(toplevel, "tolvo-key-window");
  xdg_toplevel_set_title(toplevel, "tolvo key window");
  wl_surface_commit(app.surface);
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) return 1;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
