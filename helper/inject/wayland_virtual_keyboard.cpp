#include "helper/inject/wayland_virtual_keyboard.h"

#include "wayland_virtual_keyboard_client.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvo::helper {

namespace {

constexpr uint32_t kKeymapFormatXkbV1 = 1;  // WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1
constexpr uint32_t kSeatVersion = 1;
constexpr uint32_t kManagerVersion = 1;

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t /*version*/) {
  auto* g = static_cast<Globals*>(data);
  if (!g->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    g->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, kSeatVersion));
  } else if (!g->manager &&
             std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
        registry, name, &zwp_virtual_keyboard_manager_v1_interface, kManagerVersion));
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

std::string socketName() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

}  // namespace

struct VirtualKeyboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  ~State() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  bool alive() const { return display && wl_display_get_error(display) == 0; }

  // Connects and binds the globals; the reason when something is missing.
  std::optional<std::string> connect() {
    display = wl_display_connect(nullptr);
    if (!display) {
      return "Linux: the Wayland compositor " + socketName() +
             " does not answer (WAYLAND_DISPLAY, XDG_RUNTIME_DIR)";
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    if (wl_display_roundtrip(display) < 0) {
      return "Linux: the Wayland compositor " + socketName() + " does not answer";
    }
    if (!globals.manager) {
      return "Linux: the Wayland compositor offers no virtual keyboard "
             "(zwp_virtual_keyboard_manager_v1, as wlroots compositors such as sway do; "
             "GNOME and KDE need the RemoteDesktop portal)";
    }
    if (!globals.seat) return "Linux: the Wayland compositor has no seat";
    return std::nullopt;
  }
};

std::optional<std::string> virtualKeyboardUnavailable() {
  VirtualKeyboard::State s;
  return s.connect();
}

VirtualKeyboard::VirtualKeyboard(std::unique_ptr<State> state) : s_(std::move(state)) {}
VirtualKeyboard::~VirtualKeyboard() = default;

std::variant<std::unique_ptr<VirtualKeyboard>, std::string> VirtualKeyboard::open() {
  auto s = std::make_unique<State>();
  if (auto reason = s->connect()) return *reason;
  s->keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s->globals.manager, s->globals.seat);
  // A compositor that refuses the device ends the connection with an error.
  if (wl_display_roundtrip(s->display) < 0 || !s->alive()) {
    return std::string("Linux: the Wayland compositor refused a virtual keyboard");
  }
  return std::unique_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(s)));
}

bool VirtualKeyboard::uploadKeymap(const std::string& keymap) {
  if (!s_->alive()) return false;
  // The size counts the terminating NUL, which clients expect.
  const size_t size = keymap.size() + 1;
  const int fd = memfd_create("tolvo-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, keymap.c_str() + done, size - done);
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) {
    zwp_virtual_keyboard_v1_keymap(s_->keyboard, kKeymapFormatXkbV1, fd,
                                   static_cast<uint32_t>(size));
  }
  ::close(fd);  // the request carries its own copy of the descriptor
  return written && sync();
}

bool VirtualKeyboard::key(uint32_t evdevCode, bool pressed) {
  if (!s_->alive()) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - s_->start);
  zwp_virtual_keyboard_v1_key(s_->keyboard, static_cast<uint32_t>(ms.count()), evdevCode,
                              pressed ? 1 : 0);
  return true;
}

bool VirtualKeyboard::modifiers(uint32_t depressed, uint32_t locked) {
  if (!s_->alive()) return false;
  zwp_virtual_keyboard_v1_modifiers(s_->keyboard, depressed, 0, locked, 0);
  return true;
}

bool VirtualKeyboard::flush() {
  if (!s_->alive()) return false;
  return wl_display_flush(s_->display) >= 0 || errno == EAGAIN;
}

bool VirtualKeyboard::sync() {
  if (!s_->alive()) return false;
  return wl_display_roundtrip(s_->display) >= 0 && s_->alive();
}

}  // namespace tolvo::helper
