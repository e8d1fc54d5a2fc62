#pragma once
// Faulty X servers for tests.
//
// X11Relay: a faulty X server: a TCP listener on 127.0.0.1 (display
// "127.0.0.1:N" for a free N) that relays its clients to a real X server's
// unix socket and misbehaves as told:
//
//  - silent: takes every connection and never answers (a hung server);
//  - stallAfterSetup: relays each connection's set-up, then nothing more
//    (a server that hangs once a client is connected);
//  - cut: closes both sides of each connection once n bytes from
//    the client have been relayed (a connection lost part way);
//  - relay: relays everything until stall() is called, or until one
//    connection's client has sent stallAfter bytes (0: no such limit),
//    then nothing more on any connection, old or new (a server that hangs
//    while clients are at work).
//
// The relay runs on a thread of its own; every problem while it starts
// throws, so the test fails with the reason.
//
// ComingAndGoing: clients that connect to a display and leave at random
// moments, so that a server that resets whenever its last client leaves
// does so again and again.

#include "tests/support/services.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {

class X11Relay {
 public:
  enum class Mode { silent, stallAfterSetup, cut, relay };

  // `upstream` is the real server's display, ":N".
  // `bytes`: the n of cut, the stallAfter of relay.
  X11Relay(const std::string& upstream, Mode mode, size_t bytes = 0)
      : upstream_("/tmp/.X11-unix/X" + upstream.substr(upstream.find(':') + 1)),
        mode_(mode),
        bytes_(bytes) {
    if (::pipe(wake_) != 0) throw std::runtime_error("relay: pipe failed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("relay: socket failed");
    // Display numbers far above those of the test servers; X over TCP
    // listens on port 6000 + N.
    for (int n = 300 + static_cast<int>(::getpid() % 200); n < 1000; ++n) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        display_ = "127.0.0.1:" + std::to_string(n);
        break;
      }
    }
    if (display_.empty() || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("relay: no free port to listen on");
    }
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Relay() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : connections_) {
      closeFd(c.client);
      closeFd(c.server);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  X11Relay(const X11Relay&) = delete;
  X11Relay& operator=(const X11Relay&) = delete;

  // For DISPLAY.
  const std::string& display() const { return display_; }
  // From now on nothing more is relayed.
  void stall() { stalled_ = true; }
  // Connections taken so far.
  int accepted() const { return accepted_; }

 private:
  struct Connection {
    int client = -1, server = -1;
    size_t fromClient = 0, fromServer = 0;
    // Bytes of the server's set-up answer, once its header is known.
    size_t setupLength = 0;
    unsigned char header[8] = {};
    bool stalled = false;
  };

  std::string upstream_;
  Mode mode_;
  size_t bytes_;
  std::string display_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stalled_{false};
  std::atomic<int> accepted_{0};
  std::vector<Connection> connections_;
  std::thread thread_;

  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int connectUpstream() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, upstream_.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  bool quiet(const Connection& c) const {
    return mode_ == Mode::silent || c.stalled || (mode_ == Mode::relay && stalled_);
  }

  // Relays what `from` has for `to`; false when the connection is over.
  bool pass(Connection& c, bool clientSide) {
    char buffer[4096];
    size_t room = sizeof buffer;
    if (clientSide && mode_ == Mode::cut) room = std::min(room, bytes_ - c.fromClient);
    const int from = clientSide ? c.client : c.server, to = clientSide ? c.server : c.client;
    // Never blocks: poll may report a socket that has nothing to read yet.
    const ssize_t n = room == 0 ? 0 : ::recv(from, buffer, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    if (clientSide) {
      c.fromClient += static_cast<size_t>(n);
      if (mode_ == Mode::cut && c.fromClient >= bytes_) return false;
      if (mode_ == Mode::relay && bytes_ && c.fromClient >= bytes_) stalled_ = true;
    } else {
      // The set-up answer: 8 bytes, the last two of which give the length
      // of the rest in 4-byte units (in the client's byte order; Xlib and
      // xcb on this machine ask for little-endian).
      ssize_t i = 0;
      while (i < n && c.fromServer < 8) {
        c.header[c.fromServer++] = static_cast<unsigned char>(buffer[i++]);
        if (c.fromServer == 8) c.setupLength = 8 + 4 * (size_t{c.header[6]} | size_t{c.header[7]} << 8);
      }
      c.fromServer += static_cast<size_t>(n - i);
      if (mode_ == Mode::stallAfterSetup && c.setupLength && c.fromServer >= c.setupLength) {
        c.stalled = true;
      }
    }
    return true;
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& c : connections_) {
        // A quiet connection is only watched for its client leaving.
        const short events = quiet(c) ? POLLRDHUP : POLLIN;
        fds.push_back({c.client, events, 0});
        fds.push_back({c.server, events, 0});
      }
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted_;
          const int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          Connection c;
          c.client = client;
          if (mode_ != Mode::silent) c.server = connectUpstream();
          if (mode_ != Mode::silent && c.server < 0) {
            ::close(client);
          } else {
            connections_.push_back(c);
          }
        }
      }
      // Only the connections that were polled: one accepted just now has
      // no entries in fds yet.
      const size_t polled = (fds.size() - 2) / 2;
      for (size_t i = 0; i < polled; ++i) {
        Connection& c = connections_[i];
        const pollfd& client = fds[2 + 2 * i];
        const pollfd& server = fds[3 + 2 * i];
        if (client.fd != c.client) continue;
        bool open = true;
        if (quiet(c)) {
          if (client.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            closeFd(c.client);
            closeFd(c.server);
          }
          continue;
        }
        if (client.revents & (POLLIN | POLLHUP | POLLERR)) open = pass(c, true);
        if (open && !quiet(c) && (server.revents & (POLLIN | POLLHUP | POLLERR))) {
          open = pass(c, false);
        }
        if (!open) {
          closeFd(c.client);
          closeFd(c.server);
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.client < 0; });
    }
  }
};

class ComingAndGoing {
 public:
  // In a child process: clients of this process would share Xlib's locks
  // with the code under test, which waits on them while the server resets.
  explicit ComingAndGoing(const std::string& display) : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ > 0) return;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(0, 4000);
    for (;;) {
      if (Display* d = XOpenDisplay(display.c_str())) {
        ::usleep(static_cast<useconds_t>(pause(random)));
        XCloseDisplay(d);
      }
      ::usleep(static_cast<useconds_t>(pause(random)));
    }
  }
  ~ComingAndGoing() { stopProcess(pid_); }
  ComingAndGoing(const ComingAndGoing&) = delete;
  ComingAndGoing& operator=(const ComingAndGoing&) = delete;

 private:
  pid_t pid_;
};

}  // namespace tolvo::test
