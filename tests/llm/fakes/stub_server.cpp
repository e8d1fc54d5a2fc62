#include "tests/llm/fakes/stub_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvo::llm::test {

namespace {
// How long the stub may take to start listening.
constexpr auto kStartLimit = std::chrono::seconds(30);
}  // namespace

StubServer::StubServer(const std::vector<std::string>& args) {
  const std::string portFile = dir_.path() + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   tolvo::test::sourcePath("tests/llm/stub_server.py"),
                                   "--port-file", portFile, "--log", dir_.path() + "/log"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = tolvo::test::startDaemon(argv);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile);
    if (in >> port_ && port_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tolvo::test::stopProcess(pid_);
  throw std::runtime_error("the stub model server did not start within 10 s");
}

StubServer::~StubServer() { tolvo::test::stopProcess(pid_, 500); }

std::string StubServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

std::vector<nlohmann::json> StubServer::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(dir_.path() + "/log");
  std::string line;
  while (std::getline(in, line)) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

std::vector<nlohmann::json> StubServer::completions() const {
  std::vector<nlohmann::json> bodies;
  for (const auto& entry : log())
    if (entry.value("method", "") == "POST") bodies.push_back(entry["body"]);
  return bodies;
}

int unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(address.sin_port);
}

tolvo::test::EnvChanges llmEnv(const std::string& url, const tolvo::test::EnvChanges& extra) {
  tolvo::test::EnvChanges env = {{"TOLVO_LLM_URL", url}, {"TOLVO_LLM_MODEL", std::nullopt}};
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env[name] = std::nullopt;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

}  // namespace tolvo::llm::test
