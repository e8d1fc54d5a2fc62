#include "helper/inject/wayland_client_backlog.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <algorithm>
#include <string>

namespace tolvo::helper {

namespace {

// The states of a connected stream socket, as sock_diag numbers them.
constexpr uint32_t kConnectedStates = 1u << 1;  // TCP_ESTABLISHED
constexpr uint32_t kNoCookie = ~0u;

}  // namespace

std::unique_ptr<ClientBacklog> ClientBacklog::open(pid_t pid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ClientBacklog>(new ClientBacklog(pid, fd));
}

ClientBacklog::~ClientBacklog() { ::close(netlink_); }

std::optional<ClientBacklog::Queue> ClientBacklog::queueOf(unsigned long inode) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = kConnectedStates;
  message.request.udiag_ino = static_cast<uint32_t>(inode);
  message.request.udiag_show = UDIAG_SHOW_RQLEN | UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = kNoCookie;
  message.request.udiag_cookie[1] = kNoCookie;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  size_t left = static_cast<size_t>(n);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
    auto attributesLeft =
        static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    std::optional<Queue> found;
    uint32_t peer = 0;
    for (auto* a = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(a, attributesLeft);
         a = RTA_NEXT(a, attributesLeft)) {
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof peer) {
        std::memcpy(&peer, RTA_DATA(a), sizeof peer);
      } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen queue;
        std::memcpy(&queue, RTA_DATA(a), sizeof queue);
        found = Queue{queue.udiag_rqueue, 0};
      }
    }
    if (found) found->peer = peer;
    return found;
  }
  return std::nullopt;
}

std::optional<size_t> ClientBacklog::unreadBytes() {
  const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::set<unsigned long> sockets;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets.insert(inode);
  }
  ::closedir(dir);
  std::optional<size_t> most;
  for (const unsigned long inode : sockets) {
    // Other families' sockets, and Unix sockets that are not connected
    // streams, give no answer; a pair within the process (its own wake-up
    // channels) is no reader of keys.
    const auto queue = queueOf(inode);
    if (!queue || sockets.count(queue->peer)) continue;
    most = std::max(most.value_or(0), queue->unread);
  }
  return most;
}

}  // namespace tolvo::helper
