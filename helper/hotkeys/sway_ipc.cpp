#include "helper/hotkeys/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvo::helper {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeaderSize = sizeof kMagic + 2 * sizeof(uint32_t);
// Far above any tree sway sends; a length beyond it means a broken stream.
constexpr uint32_t kMaxPayload = 64u << 20;

}  // namespace

std::unique_ptr<SwayIpc> SwayIpc::connect() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return nullptr;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SwayIpc>(new SwayIpc(fd));
}

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) ::close(fd_);
}

bool SwayIpc::send(uint32_t type, const std::string& payload) {
  if (failed_) return false;
  std::string message(kMagic, sizeof kMagic);
  const auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(reinterpret_cast<const char*>(&type), sizeof type);
  message += payload;
  for (size_t done = 0; done < message.size();) {
    const ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SwayIpc::readExactly(char* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A message cut in the middle cannot be resynchronised.
      if (done > 0) failed_ = true;
      return false;
    }
    const ssize_t n = ready < 0 ? -1 : ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<SwayMessage> SwayIpc::next(std::chrono::milliseconds timeout) {
  if (failed_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[kHeaderSize];
  if (!readExactly(header, sizeof header, deadline)) return std::nullopt;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    failed_ = true;
    return std::nullopt;
  }
  uint32_t length = 0;
  SwayMessage message;
  std::memcpy(&length, header + sizeof kMagic, sizeof length);
  std::memcpy(&message.type, header + sizeof kMagic + sizeof length, sizeof message.type);
  if (length > kMaxPayload) {
    failed_ = true;
    return std::nullopt;
  }
  std::vector<char> payload(length);
  // The rest of a message whose header came is read whatever the timeout.
  const auto rest = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (length && !readExactly(payload.data(), length, rest)) {
    failed_ = true;
    return std::nullopt;
  }
  message.payload = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (message.payload.is_discarded()) message.payload = nullptr;
  return message;
}

std::optional<nlohmann::json> SwayIpc::request(uint32_t type, const std::string& payload,
                                               std::chrono::milliseconds timeout) {
  if (!send(type, payload)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->type == type) return std::move(message->payload);
  }
}

}  // namespace tolvo::helper
