#include "tests/support/stub_process.h"
#include "tests/support/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

namespace {
// How long a stub may take to start listening.
constexpr auto kStartLimit = std::chrono::seconds(30);
}  // namespace

StubProcess::StubProcess(const std::string& script, const std::vector<std::string>& args) {
  const std::string portFile = dir_.path() + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3", sourcePath(script), "--port-file",
                                   portFile, "--log", dir_.path() + "/log"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = startDaemon(argv);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile);
    if (in >> port_ && port_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopProcess(pid_);
  throw std::runtime_error(script + " did not start within 30 s");
}

StubProcess::~StubProcess() { stopProcess(pid_, 500); }

std::vector<nlohmann::json> StubProcess::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(dir_.path() + "/log");
  std::string line;
  while (std::getline(in, line)) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

EnvChanges withoutProxies(EnvChanges env) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.try_emplace(name, std::nullopt);
  return env;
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

}  // namespace tolvo::test
