#pragma once
// Trust on the kernel's input devices: typing, keys and paste go through
// /dev/uinput, so the process is trusted when it may write there. The hint
// of the failure says what to do on Linux (the udev rule, the module).

#include "helper/frame/system_info.h"

#include <optional>
#include <string>

namespace tolvo::helper {

class UinputSystemInfo final : public SystemInfo {
 public:
  bool isProcessTrusted() override;
  std::string notTrustedHint() override;
  std::string operatingSystemVersionString() override;

 private:
  std::optional<std::string> missing_;
};

}  // namespace tolvo::helper
