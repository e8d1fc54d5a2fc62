#include "helper/frame/wayland_system_info.h"

#include "helper/inject/wayland_virtual_keyboard.h"

namespace tolvo::helper {

bool WaylandSystemInfo::isProcessTrusted() {
  missing_ = virtualKeyboardUnavailable();
  return !missing_;
}

std::string WaylandSystemInfo::notTrustedHint() {
  if (!missing_) missing_ = virtualKeyboardUnavailable();
  return missing_.value_or(kNotTrustedHint);
}

std::string WaylandSystemInfo::operatingSystemVersionString() {
  return LinuxSystemInfo().operatingSystemVersionString();
}

}  // namespace tolvo::helper
