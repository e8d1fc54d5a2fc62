#pragma once
// "front": which application is frontmost, asked once, answered at once.
// No trust is needed and there is no time budget.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::helper {

struct FrontmostApplication {
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  std::optional<int32_t> processIdentifier;
};

struct Workspace {
  virtual ~Workspace() = default;
  // The application that owns the focused top-level window, or absent when
  // there is none (or no display).
  virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
};

// Linux: the window named by the window manager's _NET_ACTIVE_WINDOW (while
// the manager that set it still runs), else the top-level window holding the
// input focus. Its WM_CLASS gives the name (class) and the identifier
// (instance), _NET_WM_PID the process.
class X11Workspace final : public Workspace {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
};

// Writes {"name":...,"id":...,"pid":...}; with no frontmost application
// {"name":"","id":""}. Never fails.
void front(Workspace& workspace);

}  // namespace tolvo::helper
