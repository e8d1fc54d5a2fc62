#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tolvo::test {

std::string binary(const std::string& name) { return std::string(TOLVO_BIN_DIR) + "/" + name; }
std::string sourcePath(const std::string& relative) {
  return std::string(TOLVO_SOURCE_DIR) + "/" + relative;
}

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> buildEnv(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& changes, int& in, int& out,
            int& err) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings = buildEnv(changes);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    dprintf(2, "exec %s failed: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  signal(SIGPIPE, SIG_IGN);
  return pid;
}

// Feeds `input` to a child's standard input, gathers its standard output
// and error until both close (killing it after `timeout`), and reaps it.
RunResult collect(pid_t pid, int in, int out, int err, const std::string& input,
                  std::chrono::milliseconds timeout) {
  RunResult result;
  size_t written = 0;
  if (input.empty()) {
    close(in);
    in = -1;
  } else {
    fcntl(in, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = Clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out, POLLIN, 0};
    if (errOpen) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in) {
        const ssize_t w = ::write(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in);
          in = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == out) outOpen = false; else errOpen = false;
      } else {
        (fds[i].fd == out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in >= 0) close(in);
  close(out);
  close(err);
  int raw = 0;
  // The streams are closed; the child may still be exiting.
  const auto waitDeadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t w = waitpid(pid, &raw, WNOHANG);
    if (w == pid) break;
    if (Clock::now() > waitDeadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      break;
    }
    usleep(1000);
  }
  result.status = decodeStatus(raw);
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const EnvChanges& env, std::chrono::milliseconds timeout) {
  int in, out, err;
  const pid_t pid = spawn(argv, env, in, out, err);
  return collect(pid, in, out, err, input, timeout);
}

RunResult inChild(const std::function<void()>& body, const std::string& input,
                  std::chrono::milliseconds timeout) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // No exec follows to close them: the child must not hold its own pipes'
    // other ends, or its standard input never ends.
    for (const int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
    setpgid(0, 0);
    int status = 0;
    try {
      body();
    } catch (const std::exception& e) {
      dprintf(2, "uncaught exception in the child: %s\n", e.what());
      status = kChildThrew;
    } catch (...) {
      dprintf(2, "uncaught exception in the child\n");
      status = kChildThrew;
    }
    std::fflush(stdout);
    _exit(status);
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  signal(SIGPIPE, SIG_IGN);
  return collect(pid, pin[1], pout[0], perr[0], input, timeout);
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  pid_ = spawn(argv, env, in_, out_, err_);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  if (in_ >= 0) close(in_);
  close(out_);
  close(err_);
}

void Child::write(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(w);
  }
}

void Child::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::pumpErr() {
  char buf[4096];
  for (;;) {
    const ssize_t r = read(err_, buf, sizeof buf);
    if (r <= 0) return;
    errBuf_.append(buf, static_cast<size_t>(r));
  }
}

std::string Child::errSoFar() {
  pumpErr();
  return errBuf_;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (outEof_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0) outEof_ = true; else outBuf_.append(buf, static_cast<size_t>(r));
    pumpErr();
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decodeStatus(raw);
      return status_;
    }
    if (Clock::now() > deadline) return std::nullopt;
    pumpErr();
    usleep(1000);
  }
}

EnvChanges withoutVariables(const std::vector<std::string>& names) {
  EnvChanges changes;
  for (const auto& n : names) changes[n] = std::nullopt;
  return changes;
}

}  // namespace tolvo::test
