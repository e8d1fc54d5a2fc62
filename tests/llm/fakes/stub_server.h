#pragma once
// The stub OpenAI-compatible model server (tests/llm/stub_server.py) on a
// free loopback port, for process tests. Throws std::runtime_error with the
// reason when it cannot start; stopped by its pid on destruction.

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/stub_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvo::llm::test {

class StubServer {
 public:
  // `args`: the stub's options (--models, --models-status, --delay-ms, ...).
  explicit StubServer(const std::vector<std::string>& args = {});
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return stub_.port(); }
  // The API base, http://127.0.0.1:PORT/v1.
  std::string url() const;
  // Every logged entry so far, in order.
  std::vector<nlohmann::json> log() const { return stub_.log(); }
  // The bodies of the chat-completion requests received so far.
  std::vector<nlohmann::json> completions() const;

 private:
  tolvo::test::StubProcess stub_;
};

using tolvo::test::unusedLoopbackPort;

// The environment for tolvo-llm aimed at `url`: TOLVO_LLM_MODEL and every
// proxy variable removed, then `extra` applied.
tolvo::test::EnvChanges llmEnv(const std::string& url, const tolvo::test::EnvChanges& extra = {});

}  // namespace tolvo::llm::test
