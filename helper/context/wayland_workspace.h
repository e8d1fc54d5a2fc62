#pragma once
// The frontmost application on a Wayland session: sway's IPC tree when
// SWAYSOCK names a sway that answers (SwayWorkspace), else the activated
// window of the compositor's foreign toplevel list
// (zwlr_foreign_toplevel_manager_v1, offered by wlroots compositors), whose
// app_id gives the name and the identifier; that protocol tells no
// process, so the answer has no pid.
// Absent when neither answers or no window is activated.

#include "helper/context/frontmost.h"

namespace tolvo::helper {

// The activated window of the foreign toplevel list alone.
class ForeignToplevelWorkspace final : public Workspace {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
};

class WaylandWorkspace final : public Workspace {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
};

}  // namespace tolvo::helper
