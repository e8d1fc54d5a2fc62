// Which session's backends tolvo-helper builds, from the environment.

#include "helper/frame/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using tolvo::helper::DesktopSession;

TEST(Session, ReadFromTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    DesktopSession session;
  } cases[] = {
      {{}, DesktopSession::none},
      {{{"DISPLAY", ":0"}}, DesktopSession::x11},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, DesktopSession::wayland},
      // XWayland's DISPLAY beside a Wayland socket: still Wayland.
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":1"}}, DesktopSession::wayland},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, DesktopSession::wayland},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, DesktopSession::x11},
      {{{"XDG_SESSION_TYPE", "tty"}}, DesktopSession::none},
      // The kernel's input devices when asked for, over any session.
      {{{"TOLVO_INPUT", "evdev"}}, DesktopSession::devices},
      {{{"TOLVO_INPUT", "evdev"}, {"WAYLAND_DISPLAY", "wayland-1"}}, DesktopSession::devices},
      {{{"TOLVO_INPUT", "evdev"}, {"DISPLAY", ":0"}}, DesktopSession::devices},
      // Any other value leaves the choice to the session.
      {{{"TOLVO_INPUT", "x11"}, {"DISPLAY", ":0"}}, DesktopSession::x11},
      {{{"TOLVO_INPUT", ""}, {"WAYLAND_DISPLAY", "wayland-1"}}, DesktopSession::wayland},
      // Set but empty counts as unset.
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, DesktopSession::x11},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, DesktopSession::none},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(tolvo::helper::desktopSession(lookup), c.session);
  }
}

}  // namespace
