#include "helper/frame/atspi_workspace.h"

#include <atspi/atspi.h>

#include <climits>
#include <string>
#include <vector>

namespace tolvo::helper {

namespace {

// Each request to an application; a hung one costs at most about twice
// this, and is asked nothing more.
constexpr int kRequestTimeoutMs = 200;
// Windows looked at per application: a program with more is not a desktop
// application's top level.
constexpr int kMaxWindows = 64;
constexpr int kMaxApplications = 256;

bool isActive(AtspiAccessible* window) {
  AtspiStateSet* set = atspi_accessible_get_state_set(window);
  if (!set) return false;
  const bool active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
  g_object_unref(set);
  return active;
}

// Whether a window of `app` is active; false for an application that did
// not answer.
bool hasActiveWindow(AtspiAccessible* app) {
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(app, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  for (gint i = 0; i < count && i < kMaxWindows; ++i) {
    AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, &error);
    if (error) {
      g_error_free(error);
      return false;
    }
    if (!window) continue;
    const bool active = isActive(window);
    g_object_unref(window);
    if (active) return true;
  }
  return false;
}

}  // namespace

std::optional<FrontmostApplication> AtspiWorkspace::frontmostApplication() {
  const int r = atspi_init();
  if (r != 0 && r != 1) return std::nullopt;
  atspi_set_timeout(kRequestTimeoutMs, kRequestTimeoutMs);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  std::optional<FrontmostApplication> found;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, &error);
  if (error) g_error_free(error);
  for (gint i = 0; i < count && i < kMaxApplications && !found; ++i) {
    error = nullptr;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (error) g_error_free(error);
    if (!app) continue;
    if (hasActiveWindow(app)) {
      FrontmostApplication front;
      error = nullptr;
      gchar* name = atspi_accessible_get_name(app, &error);
      if (error) g_error_free(error);
      if (name && *name) {
        front.localizedName = std::string(name);
        front.bundleIdentifier = std::string(name);
      }
      g_free(name);
      error = nullptr;
      // Answered by the bus, not by the application.
      const guint pid = atspi_accessible_get_process_id(app, &error);
      if (error) g_error_free(error);
      if (pid > 0 && pid <= INT_MAX) front.processIdentifier = static_cast<int32_t>(pid);
      found = front;
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace tolvo::helper
