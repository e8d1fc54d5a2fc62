#pragma once
// Whether the Wayland compositor of this session offers the wlroots
// virtual keyboard, which decides between the Wayland backends and the
// kernel's input devices (GNOME and KDE offer none).

#include <optional>

namespace tolvo::helper {

// True or false when the compositor named by WAYLAND_DISPLAY answers;
// absent when none answers (the Wayland backends then say so).
std::optional<bool> waylandOffersVirtualKeyboard();

}  // namespace tolvo::helper
