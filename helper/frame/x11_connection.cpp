#include "helper/frame/x11_connection.h"

#include "helper/frame/output.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvo::helper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstOpenPause{10};
// A try with less time left than this is not worth starting: a healthy
// server could not answer it in time, and its timing out would count the
// server as hung.
constexpr milliseconds kShortestTry{100};
// How long the check whether a server listens may take for a TCP display.
constexpr milliseconds kListenCheckLimit{100};
// X over TCP listens on port 6000 + the display number.
constexpr int kX11TcpBasePort = 6000;

constexpr char kLostDisplayNotice[] = "lost the connection to the X display\n";

// Set once a set-up or a bounded piece of work went unanswered.
std::atomic<bool> serverHung{false};

// A piece of work on a thread of its own, shared by it and the waiter.
struct BoundedRun {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool lost = false;
};

// The bounded run of the calling thread, if it is one.
thread_local BoundedRun* currentRun = nullptr;

[[noreturn]] int onConnectionLost(Display*) {
  if (BoundedRun* run = currentRun) {
    {
      std::lock_guard<std::mutex> guard(run->lock);
      run->done = true;
      run->lost = true;
    }
    run->finished.notify_all();
    // Xlib's IO error handler must not return; the waiter has its answer.
    for (;;) ::pause();
  }
  failLostDisplay();
}

enum class Outcome { done, lost, timedOut };

Outcome runBounded(std::function<void()> work, Clock::time_point deadline) {
  auto run = std::make_shared<BoundedRun>();
  try {
    std::thread([run, work = std::move(work)] {
      currentRun = run.get();
      work();
      currentRun = nullptr;
      {
        std::lock_guard<std::mutex> guard(run->lock);
        run->done = true;
      }
      run->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the work goes unbounded rather than not at all.
    work();
    return Outcome::done;
  }
  std::unique_lock<std::mutex> guard(run->lock);
  if (!run->finished.wait_until(guard, deadline, [&] { return run->done; })) {
    return Outcome::timedOut;
  }
  return run->lost ? Outcome::lost : Outcome::done;
}

bool connects(int family, const sockaddr* address, socklen_t length, milliseconds limit) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, address, length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

bool unixSocketListens(const std::string& path, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                             (abstract ? 0 : 1));
  return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&a), length, kListenCheckLimit);
}

// Whether something takes connections at the address of `name` (nullptr:
// DISPLAY): the server is there, if perhaps resetting. A connection made
// and closed before its set-up is no client to the server (it cannot make
// it reset).
bool serverListens(const char* name) {
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(name, &host, &number, nullptr)) return false;
  const std::string h = host ? host : "";
  std::free(host);
  if (h.empty() || h == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return unixSocketListens(path, true) || unixSocketListens(path, false);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(h.c_str(), std::to_string(kX11TcpBasePort + number).c_str(), &hints, &found) != 0)
    return false;
  bool listens = false;
  for (addrinfo* a = found; a && !listens; a = a->ai_next) {
    listens = connects(a->ai_family, a->ai_addr, a->ai_addrlen, kListenCheckLimit);
  }
  ::freeaddrinfo(found);
  return listens;
}

// Opens a connection with `open`, which answers one when the server took
// it whole; bounded and tried again as the header says.
template <typename Connection>
Connection* openBounded(const char* name, std::function<Connection*()> open) {
  const auto deadline = Clock::now() + kX11AnswerLimit;
  auto pause = kFirstOpenPause;
  for (;;) {
    if (serverHung) return nullptr;
    auto opened = std::make_shared<std::atomic<Connection*>>(nullptr);
    Outcome outcome = Outcome::done;
    if (currentRun) {
      // Inside a bounded piece of work, which bounds this wait already: no
      // thread of its own (each hand-over to one costs a turn of the
      // scheduler on a busy machine).
      opened->store(open());
    } else {
      outcome = runBounded([opened, open] { opened->store(open()); }, deadline);
    }
    if (outcome == Outcome::timedOut) {
      serverHung = true;
      return nullptr;
    }
    if (outcome == Outcome::done && opened->load()) return opened->load();
    if (Clock::now() + pause + kShortestTry > deadline || !serverListens(name)) return nullptr;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// ---- The watch ------------------------------------------------------------

struct Watched {
  int fd;
  dev_t device;
  ino_t inode;
  // Still the same socket: a closed descriptor's number may be taken by a
  // new file since.
  bool open() const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
  }
};

struct ServerWatch {
  std::string display;
  std::vector<Watched> fds;  // under watchesLock
};

std::mutex watchesLock;
std::map<std::string, std::shared_ptr<ServerWatch>>& watches() {
  static auto* all = new std::map<std::string, std::shared_ptr<ServerWatch>>;
  return *all;
}

// Shuts the watched connections down for reading: a read blocked on one
// returns at once, as at the end of the connection, and so does the next.
void cutWatched(ServerWatch& watch) {
  serverHung = true;
  std::lock_guard<std::mutex> guard(watchesLock);
  for (const auto& w : watch.fds) {
    if (w.open()) ::shutdown(w.fd, SHUT_RD);
  }
  watch.fds.clear();
}

// Whether the watch has connections left; forgets those that closed, and
// the watch itself once none is left.
bool stillWatching(const std::shared_ptr<ServerWatch>& watch) {
  std::lock_guard<std::mutex> guard(watchesLock);
  std::erase_if(watch->fds, [](const Watched& w) { return !w.open(); });
  if (!watch->fds.empty()) return true;
  watches().erase(watch->display);
  return false;
}

enum class Probe { answered, lost, unanswered };

Probe probe(xcb_connection_t* c) {
  const auto sent = Clock::now();
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  xcb_flush(c);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
      std::free(reply);
      std::free(error);
      return Probe::answered;
    }
    if (xcb_connection_has_error(c)) return Probe::lost;
    const auto left = std::chrono::duration_cast<milliseconds>(sent + kX11AnswerLimit - Clock::now());
    if (left.count() <= 0) return Probe::unanswered;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)) + 1);
  }
}

void watchLoop(std::shared_ptr<ServerWatch> watch) {
  xcb_connection_t* c = nullptr;
  while (stillWatching(watch)) {
    if (!c) {
      c = connectX11(watch->display.empty() ? nullptr : watch->display.c_str());
      if (!c && serverHung) {
        cutWatched(*watch);
        return;
      }
    }
    if (c) {
      switch (probe(c)) {
        case Probe::answered:
          break;
        case Probe::lost:
          // The server went away or reset: the watched connections meet
          // that themselves.
          xcb_disconnect(c);
          c = nullptr;
          break;
        case Probe::unanswered:
          // Left open: the server may still read from it.
          cutWatched(*watch);
          return;
      }
    }
    std::this_thread::sleep_for(kX11ProbeInterval);
  }
  if (c) xcb_disconnect(c);
}

}  // namespace

void failLostDisplay() {
  (void)!::write(STDERR_FILENO, kLostDisplayNotice, sizeof kLostDisplayNotice - 1);
  failNow(kLostDisplayError);
}

Display* openX11Display() {
  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, installX11ConnectionLostHandler);
  return openBounded<Display>(nullptr, [] { return XOpenDisplay(nullptr); });
}

xcb_connection_t* connectX11(const char* display) {
  std::string name = display ? display : "";
  return openBounded<xcb_connection_t>(display, [name]() -> xcb_connection_t* {
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    if (c && !xcb_connection_has_error(c)) return c;
    if (c) xcb_disconnect(c);
    return nullptr;
  });
}

bool withinX11AnswerLimit(std::function<void()> work) {
  if (serverHung) return false;
  const Outcome outcome = runBounded(std::move(work), Clock::now() + kX11AnswerLimit);
  if (outcome == Outcome::timedOut) serverHung = true;
  return outcome == Outcome::done;
}

void watchX11Connection(int fd, const std::string& display) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> guard(watchesLock);
  auto& watch = watches()[display];
  const bool start = !watch;
  if (start) {
    watch = std::make_shared<ServerWatch>();
    watch->display = display;
  }
  watch->fds.push_back({fd, st.st_dev, st.st_ino});
  if (!start) return;
  try {
    std::thread(watchLoop, watch).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the connection goes unwatched.
  }
}

void installX11ConnectionLostHandler() { XSetIOErrorHandler(onConnectionLost); }

}  // namespace tolvo::helper
