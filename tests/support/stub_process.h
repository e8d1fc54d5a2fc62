#pragma once
// A stub server written in Python for the tests (tests/llm/stub_server.py,
// tests/stt/whisper_stub.py): started on a free loopback port with
// --port-file and --log in a temporary folder, stopped by its pid on
// destruction. Throws std::runtime_error with the reason when it cannot
// start.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvo::test {

class StubProcess {
 public:
  // `script`: the stub's path under the source tree; `args`: its options.
  StubProcess(const std::string& script, const std::vector<std::string>& args);
  ~StubProcess();
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  int port() const { return port_; }
  // A folder that lives as long as the stub (for scripts and inputs).
  const std::string& folder() const { return dir_.path(); }
  // Every logged entry so far, in order.
  std::vector<nlohmann::json> log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// `env` with every proxy variable removed (unless it sets one), for a
// program aimed at a stub: what the program sends must not depend on the
// test machine's proxies.
EnvChanges withoutProxies(EnvChanges env);

// A loopback TCP port that nothing listens on (bound once, then released).
int unusedLoopbackPort();

}  // namespace tolvo::test
