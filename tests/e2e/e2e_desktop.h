#pragma once
// The desktop of the push-to-talk road: a private X server with a window
// manager (openbox), a D-Bus session with the accessibility bus, a private
// PulseAudio server with a null sink, and a focused GTK entry that reports
// its text and every key event it receives. Every step that cannot run
// throws, so the test fails with the reason.

#include "tests/helper/tools/context_desktop.h"
#include "tests/helper/tools/logged_window.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {

// How long a service or a window may take to come up on a starved machine.
inline constexpr auto kServiceStartLimit = std::chrono::seconds(30);

class PushToTalkDesktop {
 public:
  PushToTalkDesktop() : pulse_(sound_.path()) {
    env_ = desktop_.env();
    env_["PULSE_SERVER"] = pulse_.server();
    env_["XDG_STATE_HOME"] = state_.path();
    wm_ = startDaemon({"openbox", "--sm-disable"}, {"DISPLAY=" + display()});
    if (!windowManagerRuns()) {
      stopProcess(wm_);
      throw std::runtime_error("openbox did not start on " + display());
    }
  }
  ~PushToTalkDesktop() { stopProcess(wm_); }
  PushToTalkDesktop(const PushToTalkDesktop&) = delete;
  PushToTalkDesktop& operator=(const PushToTalkDesktop&) = delete;

  std::string display() const { return *desktop_.env().at("DISPLAY"); }
  // The environment of a program on this desktop: display, session bus,
  // sound server and a private state folder (for the mute state file).
  const EnvChanges& env() const { return env_; }
  const PulseServer& pulse() const { return pulse_; }
  const std::string& stateHome() const { return state_.path(); }

 private:
  ContextDesktop desktop_;
  TempDir sound_, state_;
  PulseServer pulse_;
  pid_t wm_ = -1;
  EnvChanges env_;

  // Whether a window manager announces itself on the root window
  // (_NET_SUPPORTING_WM_CHECK) within the start limit.
  bool windowManagerRuns() const {
    Display* dpy = XOpenDisplay(display().c_str());
    if (!dpy) return false;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + kServiceStartLimit;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type,
                         &format, &n, &after, &data);
      found = data && n == 1;
      if (data) XFree(data);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(dpy);
    return found;
  }
};

// A key event the reporting field received.
struct ReportedKey {
  bool press;
  std::string keyval;
  int keycode;
};

// The focused GTK entry (tests/helper/tools/typing_gtk_entry.py --keys),
// readable over the accessibility bus.
class ReportingField : private LoggedWindow<ReportedKey> {
 public:
  using Key = ReportedKey;

  explicit ReportingField(const PushToTalkDesktop& desktop) {
    start({"/usr/bin/python3", sourcePath("tests/helper/tools/typing_gtk_entry.py"), "--keys"},
          desktop.env());
    // What the field reports before it is ready counts as well.
    awaitReady(kServiceStartLimit, "typing_gtk_entry did not start",
               [this](const std::string& line) {
                 if (line.empty() || line[0] != '{') return false;
                 take(line);
                 return true;
               });
  }

  // The field's text once it equals `expected` (then a little longer, to
  // catch doubled keys), or when nothing comes for `quiet`.
  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    return readTextUntil(expected, Enough::kEqual, quiet, std::chrono::milliseconds(300));
  }

  // Every key event the window received so far (and within `quiet` after).
  const std::vector<Key>& keysUntilQuiet(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    return readKeysUntilQuiet(quiet);
  }

 private:
  // {"text": ...} after a change, {"key": "press"|"release", "keyval", "keycode"}
  // after a key event.
  void take(const std::string& line) override {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("text")) text_ = j["text"].get<std::string>();
    if (j.contains("key")) {
      keys_.push_back({j["key"] == "press", j.value("keyval", std::string()),
                       j.value("keycode", 0)});
    }
  }
};

}  // namespace tolvo::test
