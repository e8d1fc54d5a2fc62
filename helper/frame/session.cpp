#include "helper/frame/session.h"

#include <string_view>

namespace tolvo::helper {

namespace {

bool isSet(const char* value) { return value && *value; }

}  // namespace

DesktopSession desktopSession(const EnvironmentLookup& getenv) {
  const char* input = getenv("TOLVO_INPUT");
  if (input && std::string_view(input) == "evdev") return DesktopSession::devices;
  if (isSet(getenv("WAYLAND_DISPLAY"))) return DesktopSession::wayland;
  const char* type = getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return DesktopSession::wayland;
  if (isSet(getenv("DISPLAY"))) return DesktopSession::x11;
  return DesktopSession::none;
}

}  // namespace tolvo::helper
