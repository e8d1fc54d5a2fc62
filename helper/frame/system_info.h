#pragma once
// The two platform facts the frame itself needs: whether this process may
// watch and post keyboard events and read other applications' interface
// (the trust that "keys", "type", "key", "paste" and "context" test), and
// the system's human-readable version text.

#include <string>

namespace tolvo::helper {

// The hint of the "Accessibility permission is off" failure where the
// platform names nothing more precise.
inline constexpr const char* kNotTrustedHint = "System Settings > Privacy & Security > Accessibility";

struct SystemInfo {
  virtual ~SystemInfo() = default;
  // Answers at once and never prompts the user.
  virtual bool isProcessTrusted() = 0;
  // The hint of the failure line when isProcessTrusted() is false: what
  // this session lacks. Call after isProcessTrusted().
  virtual std::string notTrustedHint() { return kNotTrustedHint; }
  // Passed through unchanged to the "version" answer.
  virtual std::string operatingSystemVersionString() = 0;
};

// Linux: trusted when the X display named by DISPLAY opens and offers the
// XTEST extension and XInput 2; the version is PRETTY_NAME of os-release
// and the kernel release.
class LinuxSystemInfo final : public SystemInfo {
 public:
  bool isProcessTrusted() override;
  std::string operatingSystemVersionString() override;
};

}  // namespace tolvo::helper
