#include "helper/context/wayland_workspace.h"

#include "helper/context/sway_workspace.h"
#include "wayland_foreign_toplevel_client.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tolvo::helper {

namespace {

constexpr uint32_t kManagerVersion = 3;
// The list comes in the first round trip, each window's details in the
// next; a few more cover compositors that send them later.
constexpr int kRoundTrips = 4;

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string appId;
  bool activated = false;
};

struct Listing {
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels;
};

void onTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void onAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
  static_cast<Toplevel*>(data)->appId = appId ? appId : "";
}
void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* state) {
  auto* t = static_cast<Toplevel*>(data);
  t->activated = false;
  const auto* values = static_cast<const uint32_t*>(state->data);
  for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i) {
    if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->activated = true;
  }
}
void onDone(void*, zwlr_foreign_toplevel_handle_v1*) {}
void onClosed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  static_cast<Toplevel*>(data)->activated = false;
}
void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    onTitle, onAppId, onOutputEnter, onOutputLeave, onState, onDone, onClosed, onParent};

void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                zwlr_foreign_toplevel_handle_v1* handle) {
  auto* listing = static_cast<Listing*>(data);
  auto toplevel = std::make_unique<Toplevel>();
  toplevel->handle = handle;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, toplevel.get());
  listing->toplevels.push_back(std::move(toplevel));
}
void onFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {onToplevel, onFinished};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* listing = static_cast<Listing*>(data);
  if (listing->manager ||
      std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0) {
    return;
  }
  listing->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                       std::min(version, kManagerVersion)));
  zwlr_foreign_toplevel_manager_v1_add_listener(listing->manager, &kManagerListener, listing);
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

std::optional<FrontmostApplication> ForeignToplevelWorkspace::frontmostApplication() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  Listing listing;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &listing);
  bool ok = wl_display_roundtrip(display) >= 0;
  for (int i = 0; ok && listing.manager && i < kRoundTrips; ++i) {
    ok = wl_display_roundtrip(display) >= 0;
  }
  std::optional<FrontmostApplication> front;
  for (const auto& t : listing.toplevels) {
    if (ok && t->activated && !t->appId.empty()) {
      front = FrontmostApplication{t->appId, t->appId, std::nullopt};
      break;
    }
  }
  for (const auto& t : listing.toplevels) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
  if (listing.manager) zwlr_foreign_toplevel_manager_v1_stop(listing.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return front;
}

std::optional<FrontmostApplication> WaylandWorkspace::frontmostApplication() {
  const char* sock = std::getenv("SWAYSOCK");
  if (sock && *sock) {
    // A SWAYSOCK where no sway answers (left from an ended session, or
    // another compositor now) leaves the compositor's own list to ask.
    auto front = swayFrontmost();
    if (front.answered) return std::move(front.application);
  }
  return ForeignToplevelWorkspace().frontmostApplication();
}

}  // namespace tolvo::helper
