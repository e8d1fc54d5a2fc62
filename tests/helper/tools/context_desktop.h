#pragma once
// Test desktop for the context commands: a private Xvfb, a private D-Bus
// session bus (which starts the AT-SPI bus on demand) in a private runtime
// folder, and focused GTK fields (tests/helper/tools/context_gtk_field.py)
// whose text and caret a test sets. Every step that cannot run throws, so
// the test fails with the reason.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {

class ContextDesktop {
 public:
  ContextDesktop() {
    const std::string bus = runtime_.path() + "/bus";
    ::chmod(runtime_.path().c_str(), 0700);
    dbus_ = startDaemon({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + bus},
                        {"XDG_RUNTIME_DIR=" + runtime_.path(), "DISPLAY=" + x_.display()});
    for (int i = 0; i < 1500 && ::access(bus.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::access(bus.c_str(), F_OK) != 0) throw std::runtime_error("dbus-daemon did not start");
    env_ = {{"DISPLAY", x_.display()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
            {"XDG_RUNTIME_DIR", runtime_.path()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", std::nullopt},
            {"AT_SPI_BUS_ADDRESS", std::nullopt},
            {"TOLVO_DEBUG", std::nullopt}};
  }
  ~ContextDesktop() {
    // The AT-SPI bus launcher ends with the session bus it was started by.
    stopProcess(dbus_);
  }
  ContextDesktop(const ContextDesktop&) = delete;
  ContextDesktop& operator=(const ContextDesktop&) = delete;

  // The environment of a program on this desktop.
  const EnvChanges& env() const { return env_; }

  // `tolvo-helper <command>` on this desktop.
  RunResult helper(const std::string& command) const {
    return run({binary("tolvo-helper"), command}, "", env_, std::chrono::seconds(30));
  }

 private:
  Xvfb x_;
  TempDir runtime_;
  pid_t dbus_ = -1;
  EnvChanges env_;
};

// One focused GTK field: "entry", "password" or "view".
class ContextField {
 public:
  ContextField(const ContextDesktop& desktop, const std::string& kind)
      : ContextField(desktop.env(), kind) {}
  // On any desktop whose environment `env` gives.
  ContextField(const EnvChanges& env, const std::string& kind) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     sourcePath("tests/helper/tools/context_gtk_field.py")};
    if (kind != "entry") argv.push_back("--" + kind);
    child_ = std::make_unique<Child>(argv, env);
    const auto line = child_->readLine(std::chrono::seconds(30));
    if (line != "ready") {
      throw std::runtime_error("context_gtk_field did not start: " + line.value_or("(nothing)") +
                               " " + child_->errSoFar());
    }
  }

  pid_t pid() const { return child_->pid(); }

  // Sets the text and the caret (or selection), in code points.
  void set(const nlohmann::json& request) {
    child_->write(request.dump() + "\n");
    const auto line = child_->readLine(std::chrono::seconds(10));
    if (line != "ok") {
      throw std::runtime_error("context_gtk_field did not apply " + request.dump() + ": " +
                               line.value_or("(nothing)") + " " + child_->errSoFar());
    }
  }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace tolvo::test
