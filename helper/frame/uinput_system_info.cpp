#include "helper/frame/uinput_system_info.h"

#include "helper/inject/uinput_device.h"

namespace tolvo::helper {

bool UinputSystemInfo::isProcessTrusted() {
  missing_ = uinputUnavailable();
  return !missing_;
}

std::string UinputSystemInfo::notTrustedHint() {
  if (!missing_) missing_ = uinputUnavailable();
  return missing_.value_or(kNotTrustedHint);
}

std::string UinputSystemInfo::operatingSystemVersionString() {
  return LinuxSystemInfo().operatingSystemVersionString();
}

}  // namespace tolvo::helper
