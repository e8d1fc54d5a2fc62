#include "common/process_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace tolvo {

namespace {

// Room for an armed line: a JSON line with a model path in it (PATH_MAX
// bytes, six times over when every byte needs an escape) and its message.
constexpr size_t kMaxLastWords = 64 * 1024;

// The page the supervised child writes and the supervisor reads after the
// child has ended (MAP_SHARED survives the fork).
struct SharedState {
  std::atomic<int> armed;
  std::atomic<int> exitedInsideLibrary;
  int status;
  size_t length;
  char line[kMaxLastWords];
};

SharedState* shared = nullptr;
// In a supervised child, the write end of the pipe on which it tells the
// supervisor the status it ends with; -1 elsewhere.
int endingNotice = -1;
std::mutex armLock;
volatile sig_atomic_t childPid = 0;
volatile sig_atomic_t passedOn = 0;

constexpr int kPassedOnSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

void passOn(int signal) {
  passedOn = signal;
  if (childPid > 0) ::kill(childPid, signal);
}

// The program ends itself only through _exit; exit() in the child comes
// from a library (or the end of main, which the programs never reach).
void markLibraryExit() {
  if (shared != nullptr) shared->exitedInsideLibrary.store(1);
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void endLike(int waitStatus) {
  const bool armed = shared->armed.load() != 0;
  if (WIFEXITED(waitStatus)) {
    if (armed && shared->exitedInsideLibrary.load() != 0) {
      writeAll(STDOUT_FILENO, shared->line, shared->length);
      ::_exit(shared->status);
    }
    ::_exit(WEXITSTATUS(waitStatus));
  }
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : SIGKILL;
  if (armed && signal != passedOn) {
    writeAll(STDOUT_FILENO, shared->line, shared->length);
    ::_exit(shared->status);
  }
  // End by the same signal, so that whoever started the program sees what
  // ended the work.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// Kills the child when the thread that forked it ends; a parent that is
// already gone leaves nobody to answer to.
void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

void closePipes(ChildProcess& child) {
  if (child.input >= 0) ::close(child.input);
  if (child.output >= 0) ::close(child.output);
  child.input = child.output = -1;
}

std::string describeEnding(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    const char* name = ::strsignal(signal);
    return "it was ended by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  if (WIFEXITED(waitStatus)) return "it exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  return "it ended in an unknown way";
}

}  // namespace

void superviseProcess() {
  void* page = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  shared = new (page) SharedState{};
  int notice[2] = {-1, -1};
  if (::pipe2(notice, O_CLOEXEC) != 0) notice[0] = notice[1] = -1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::munmap(page, sizeof(SharedState));
    shared = nullptr;
    for (const int fd : notice)
      if (fd >= 0) ::close(fd);
    return;
  }
  if (child == 0) {
    dieWithParent(parent);
    std::atexit(markLibraryExit);
    if (notice[0] >= 0) ::close(notice[0]);
    endingNotice = notice[1];
    return;
  }
  childPid = child;
  struct sigaction action {};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  for (const int signal : kPassedOnSignals) ::sigaction(signal, &action, nullptr);
  // The child's notice of the status it ends with; the pipe's end (nothing
  // read) when the child ended in any other way, whose status waitpid then
  // gives.
  if (notice[0] >= 0) {
    ::close(notice[1]);
    int status = 0;
    size_t got = 0;
    while (got < sizeof status) {
      const ssize_t n = ::read(notice[0], reinterpret_cast<char*>(&status) + got, sizeof status - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof status) ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) ::_exit(1);
  endLike(status);
}

void endProgram(int status) {
  if (endingNotice >= 0) {
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
      ::dup2(nothing, STDOUT_FILENO);
      ::dup2(nothing, STDERR_FILENO);
    }
    writeAll(endingNotice, reinterpret_cast<const char*>(&status), sizeof status);
  }
  ::_exit(status);
}

void armLastWords(int status, std::string_view line) {
  if (shared == nullptr || line.size() > kMaxLastWords) return;
  std::lock_guard<std::mutex> held(armLock);
  shared->armed.store(0);
  std::memcpy(shared->line, line.data(), line.size());
  shared->length = line.size();
  shared->status = status;
  shared->armed.store(1);
}

void disarmLastWords() {
  if (shared == nullptr) return;
  std::lock_guard<std::mutex> held(armLock);
  shared->armed.store(0);
}

ChildProcess startChild(const std::function<void(int in, int out)>& work) {
  ChildProcess child;
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    child.error = std::string("no pipe to a child: ") + std::strerror(errno);
    return child;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    child.error = std::string("no pipe from a child: ") + std::strerror(errno);
    ::close(toChild[0]);
    ::close(toChild[1]);
    return child;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    dieWithParent(parent);
    work(toChild[0], fromChild[1]);
    // Everything is written: the reader sees the end now, not once the
    // kernel has given back this process's memory (10-20 ms for a model).
    ::close(fromChild[1]);
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    child.error = std::string("no child process: ") + std::strerror(errno);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return child;
  }
  child.pid = pid;
  child.input = toChild[1];
  child.output = fromChild[0];
  return child;
}

std::string readFromChild(const ChildProcess& child, size_t size) {
  std::string bytes(size, '\0');
  for (;;) {
    const ssize_t n = ::read(child.output, bytes.data(), size);
    if (n < 0 && errno == EINTR) continue;
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
}

std::string reapChild(ChildProcess& child) {
  closePipes(child);
  if (child.pid < 0) return child.error;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("the child was lost: ") + std::strerror(errno);
  }
  child.pid = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : describeEnding(status);
}

void releaseChild(ChildProcess& child) {
  closePipes(child);
  const pid_t pid = child.pid;
  child.pid = -1;
  if (pid < 0) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;
  try {
    std::thread([pid] {
      int ended = 0;
      while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until this process
    // ends.
  }
}

}  // namespace tolvo
