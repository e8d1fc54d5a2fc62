#pragma once
// Real services that integration tests start for themselves. Each starter
// throws std::runtime_error with the reason when the service cannot start,
// so the test fails loudly instead of skipping.

#include "tests/support/process.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvo::test {

// A private X server (Xvfb) on a free display number, stopped on destruction.
// It keeps its state when its last client leaves (-noreset) unless
// `resetWhenIdle`, which is X's default: the server then resets itself at
// that moment, as a desktop's X server with no client left does.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extraArgs = {}, bool resetWhenIdle = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private PulseAudio server with one null sink ("test_null", the default
// sink) in `dir` (keep it short: socket paths are limited to 108 bytes),
// stopped on destruction. Clients reach it with PULSE_SERVER=server().
class PulseServer {
 public:
  explicit PulseServer(const std::string& dir);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  std::string server() const { return "unix:" + socket_; }
  pid_t pid() const { return pid_; }
  // pactl ARGS against this server.
  RunResult pactl(const std::vector<std::string>& args) const;

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Starts `argv` in the background with its standard streams on /dev/null
// (plus extra environment), returns its pid. Throws when it cannot start.
pid_t startDaemon(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extraEnv = {});
// Sends SIGTERM, then SIGKILL after `graceMs`, and reaps the process.
void stopProcess(pid_t pid, int graceMs = 2000);

}  // namespace tolvo::test
