#include "tests/llm/fakes/stub_server.h"

#include <stdexcept>

namespace tolvo::llm::test {

StubServer::StubServer(const std::vector<std::string>& args)
    : stub_("tests/llm/stub_server.py", args) {}

std::string StubServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

std::vector<nlohmann::json> StubServer::completions() const {
  std::vector<nlohmann::json> bodies;
  for (const auto& entry : log())
    if (entry.value("method", "") == "POST") bodies.push_back(entry["body"]);
  return bodies;
}

tolvo::test::EnvChanges llmEnv(const std::string& url, const tolvo::test::EnvChanges& extra) {
  tolvo::test::EnvChanges env = extra;
  env.try_emplace("TOLVO_LLM_URL", url);
  env.try_emplace("TOLVO_LLM_MODEL", std::nullopt);
  return tolvo::test::withoutProxies(std::move(env));
}

}  // namespace tolvo::llm::test
