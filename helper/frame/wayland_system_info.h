#pragma once
// Trust on a Wayland session: the compositor answers and offers the
// virtual keyboard, through which typing, keys and paste reach the focused
// application. The hint of the failure says what is missing.

#include "helper/frame/system_info.h"

#include <optional>
#include <string>

namespace tolvo::helper {

class WaylandSystemInfo final : public SystemInfo {
 public:
  bool isProcessTrusted() override;
  std::string notTrustedHint() override;
  std::string operatingSystemVersionString() override;

 private:
  std::optional<std::string> missing_;
};

}  // namespace tolvo::helper
