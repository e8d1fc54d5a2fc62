#pragma once
// The frontmost application as the accessibility bus (AT-SPI) tells it:
// the application whose window is in the ACTIVE state. For sessions whose
// compositor names no focused window to other programs (GNOME and KDE on
// Wayland): their applications still tell AT-SPI which window is active.
// The name and the identifier are the application's AT-SPI name (what
// GTK and Qt give as the program's name), the pid the bus's.
//
// FallbackWorkspace asks a first workspace, then a second when the first
// names none.

#include "helper/context/frontmost.h"

namespace tolvo::helper {

class AtspiWorkspace final : public Workspace {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
};

class FallbackWorkspace final : public Workspace {
 public:
  FallbackWorkspace(Workspace& first, Workspace& second) : first_(first), second_(second) {}
  std::optional<FrontmostApplication> frontmostApplication() override {
    if (auto app = first_.frontmostApplication()) return app;
    return second_.frontmostApplication();
  }

 private:
  Workspace& first_;
  Workspace& second_;
};

}  // namespace tolvo::helper
