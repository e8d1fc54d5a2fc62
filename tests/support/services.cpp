#include "tests/support/services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tolvo::test {

namespace {
constexpr int kXvfbStartSeconds = 60;
constexpr auto kPulseStartLimit = std::chrono::seconds(30);
}

Xvfb::Xvfb(const std::vector<std::string>& extraArgs, bool resetWhenIdle) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("Xvfb: pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("Xvfb: fork failed");
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The read end may itself be fd 3: close it before fd 3 becomes the write end.
    close(fds[0]);
    if (fds[1] != 3) {
      dup2(fds[1], 3);
      close(fds[1]);
    }
    for (int fd = 4; fd < 256; ++fd) close(fd);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"};
    if (!resetWhenIdle) args.push_back("-noreset");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kXvfbStartSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[32];
    const ssize_t r = read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    number.append(buf, static_cast<size_t>(r));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    stopProcess(pid_, 200);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { stopProcess(pid_); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PulseServer::PulseServer(const std::string& dir) {
  socket_ = dir + "/native";
  pid_ = startDaemon(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disallow-exit=no", "--log-target=stderr",
       "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
       "-L", "module-null-sink sink_name=test_null", "-L", "module-always-sink"},
      {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PULSE_STATE_PATH=" + dir + "/state"});
  const auto deadline = std::chrono::steady_clock::now() + kPulseStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pactl({"info"}).status == 0) return;
    usleep(10000);
  }
  stopProcess(pid_);
  throw std::runtime_error(
      "pulseaudio did not start within 10 s (is the pulseaudio package installed?)");
}

PulseServer::~PulseServer() { stopProcess(pid_); }

RunResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", {{"PULSE_SERVER", server()}}, std::chrono::seconds(20));
}

pid_t startDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> a, envp;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvpe(a[0], a.data(), envp.data());
    const int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  close(errPipe[1]);
  int e = 0;
  const bool failed = read(errPipe[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e);
  close(errPipe[0]);
  if (failed) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(e));
  }
  return pid;
}

void stopProcess(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < graceMs; waited += 5) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace tolvo::test
