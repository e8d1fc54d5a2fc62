#pragma once
// How many bytes an application has left unread in its sockets: the keys
// the compositor passed on that it has not read yet (and, for an X client
// of XWayland, the X events XWayland made of them). No Wayland client can
// ask another whether it has read its keys; the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, UNIX_DIAG_RQLEN) tell the receive queue of every
// Unix socket of a process this user may look into (/proc/PID/fd).
//
// One thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace tolvo::helper {

class ClientBacklog {
 public:
  // nullptr when the kernel answers no socket diagnostics.
  static std::unique_ptr<ClientBacklog> open(pid_t pid);
  ~ClientBacklog();
  ClientBacklog(const ClientBacklog&) = delete;
  ClientBacklog& operator=(const ClientBacklog&) = delete;

  // The largest receive queue, in bytes, of the process's connected Unix
  // sockets whose other end is in another process; absent when the
  // process is gone or its sockets cannot be read.
  std::optional<size_t> unreadBytes();

 private:
  ClientBacklog(pid_t pid, int netlink) : pid_(pid), netlink_(netlink) {}
  struct Queue {
    size_t unread;
    unsigned long peer;  // the inode of the socket at the other end
  };
  std::optional<Queue> queueOf(unsigned long inode);
  pid_t pid_;
  int netlink_;
};

}  // namespace tolvo::helper
