#pragma once
// A private D-Bus message bus (dbus-daemon) in a folder of its own, and
// the scripted desktop services of tests/helper/tools/fake_bus_service.py
// on it. The bus stands for the session bus or the system bus alike (a
// client picks it by DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS).
// Every step that cannot run throws, so the test fails with the reason.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {

class PrivateBus {
 public:
  PrivateBus() {
    const std::string socket = dir_.path() + "/bus";
    pid_ = startDaemon({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--address=unix:path=" + socket});
    for (int i = 0; i < 1500 && ::access(socket.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::access(socket.c_str(), F_OK) != 0) throw std::runtime_error("dbus-daemon did not start");
    address_ = "unix:path=" + socket;
  }
  ~PrivateBus() { stopProcess(pid_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// One fake service (`args`: "kde ..." or "login1 ..." as the script says)
// on `bus`, as the session bus (kde) or the system bus (login1); ready
// when constructed.
class FakeBusService {
 public:
  FakeBusService(const PrivateBus& bus, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  sourcePath("tests/helper/tools/fake_bus_service.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                      {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    const auto line = child_->readLine(std::chrono::seconds(20));
    if (line != "ready") {
      throw std::runtime_error("fake bus service did not start: " + line.value_or("(nothing)") +
                               " " + child_->errSoFar());
    }
  }

  // Sends one command and waits for its "ok" (lines before it are
  // returned).
  std::vector<std::string> command(const std::string& line) {
    child_->write(line + "\n");
    std::vector<std::string> before;
    for (;;) {
      const auto l = child_->readLine(std::chrono::seconds(20));
      if (!l) throw std::runtime_error("fake bus service stopped: " + child_->errSoFar());
      if (*l == "ok") return before;
      before.push_back(*l);
    }
  }

  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace tolvo::test
