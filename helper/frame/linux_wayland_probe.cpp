#include "helper/frame/linux_wayland_probe.h"

#include <wayland-client.h>

#include <cstring>

namespace tolvo::helper {

namespace {

constexpr const char* kVirtualKeyboardManager = "zwp_virtual_keyboard_manager_v1";

void onGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, kVirtualKeyboardManager) == 0) *static_cast<bool*>(data) = true;
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kListener = {onGlobal, onGlobalRemove};

}  // namespace

std::optional<bool> waylandOffersVirtualKeyboard() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  bool offered = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &offered);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return std::nullopt;
  return offered;
}

}  // namespace tolvo::helper
