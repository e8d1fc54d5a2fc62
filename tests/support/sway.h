#pragma once
// A private headless sway for the Wayland tests, stopped on destruction.
//
// sway refuses to run as root: tests run as root start it as the
// unprivileged user 65534 (setpriv), tests run as any other user start it
// as themselves. Either way it gets a private XDG_RUNTIME_DIR owned by its
// user (mode 0700; clients running as root still reach its sockets), the
// headless backend, no input devices and the pixman renderer. The
// constructor waits for the Wayland socket and the IPC socket and throws
// with sway's log when they do not come.
//
// A headless seat has no keyboard: clients get one only while some virtual
// keyboard exists, so a test keeps one of its own alive for the session
// (see tests/helper/tools/wayland_desktop.h).

#include "tests/support/process.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvo::test {

class HeadlessSway {
 public:
  struct Options {
    // XKB_DEFAULT_LAYOUT of the session ("us", "de", ...).
    std::string layout = "us";
    // Start XWayland at once, giving an X display too.
    bool xwayland = false;
  };

  HeadlessSway() : HeadlessSway(Options{}) {}
  explicit HeadlessSway(const Options& options);
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // The environment of a client of this session: XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY and SWAYSOCK set; DISPLAY set to XWayland's display
  // when it runs, else removed.
  EnvChanges clientEnv() const;
  // Sets the same variables in this process, for backends tested in it.
  void enterSession() const;

  const std::string& runtimeDir() const { return dir_; }
  const std::string& waylandDisplay() const { return wayland_; }
  const std::string& swaySock() const { return swaySock_; }
  // ":N" when XWayland runs, else empty.
  const std::string& xDisplay() const { return xDisplay_; }
  pid_t pid() const { return pid_; }
  std::string log() const;

  // Runs a sway command through swaymsg; throws when it fails.
  std::string command(const std::string& command) const;

  // `argv` run as sway's own user (XWayland admits no other): under
  // setpriv as user 65534 when the tests run as root, else as it is.
  std::vector<std::string> asSessionUser(std::vector<std::string> argv) const;
  // A copy of the file at `path` in the runtime folder that sway's user
  // can read (a checkout under a 0700 home is closed to user 65534);
  // throws when it cannot be made.
  std::string readableCopy(const std::string& path) const;

 private:
  std::string dir_, wayland_, swaySock_, xDisplay_;
  pid_t pid_ = -1;
};

}  // namespace tolvo::test
