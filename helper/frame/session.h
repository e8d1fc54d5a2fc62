#pragma once
// Which desktop session tolvo-helper runs in, read from the environment
// once at start-up, and so which backends main.cpp builds:
//  - wayland: WAYLAND_DISPLAY is set, else XDG_SESSION_TYPE is "wayland".
//    Wayland backends only: an X display there (XWayland) reaches X
//    clients alone, never the session's native windows.
//  - x11: DISPLAY is set (and the session is not Wayland).
//  - none: neither; the X11 backends then find no display, and the
//    failure hint says that no session was found.
//  - devices: TOLVO_INPUT is "evdev": the kernel's input devices (a uinput
//    keyboard for typing, the evdev keyboards for the key stream), which
//    work under any desktop. main.cpp also takes them for a Wayland
//    compositor that offers no virtual keyboard (GNOME, KDE).

#include "helper/frame/system_info.h"

#include <functional>
#include <string>

namespace tolvo::helper {

enum class DesktopSession { x11, wayland, none, devices };

using EnvironmentLookup = std::function<const char*(const char*)>;

DesktopSession desktopSession(const EnvironmentLookup& getenv);

inline constexpr const char* kNoSessionHint =
    "Linux: no graphical session found (neither WAYLAND_DISPLAY nor DISPLAY is set)";

// Forwards to `inner`, with its own hint for the not-trusted failure.
class HintedSystemInfo final : public SystemInfo {
 public:
  HintedSystemInfo(SystemInfo& inner, std::string hint) : inner_(inner), hint_(std::move(hint)) {}
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  std::string notTrustedHint() override { return hint_; }
  std::string operatingSystemVersionString() override {
    return inner_.operatingSystemVersionString();
  }

 private:
  SystemInfo& inner_;
  std::string hint_;
};

}  // namespace tolvo::helper
