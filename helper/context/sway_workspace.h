#pragma once
// The frontmost application on sway: the focused window of the IPC's tree
// (GET_TREE). A native window gives its app_id as name and identifier; an
// XWayland window its WM_CLASS class (name) and instance (identifier); the
// process from the node's pid. No focused window (an empty workspace), or
// no sway answering at SWAYSOCK: absent.
//
// swayFrontmost() tells the two apart, for callers that ask elsewhere when
// no sway answers (a SWAYSOCK left from an ended session).

#include "helper/context/frontmost.h"

#include <nlohmann/json.hpp>

namespace tolvo::helper {

// The frontmost application that a GET_TREE reply names, if any.
std::optional<FrontmostApplication> swayFocusedApplication(const nlohmann::json& tree);

struct SwayFront {
  bool answered = false;  // a sway answered the tree request at SWAYSOCK
  std::optional<FrontmostApplication> application;
};
SwayFront swayFrontmost();

class SwayWorkspace final : public Workspace {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
};

}  // namespace tolvo::helper
