#pragma once
// A client of sway's IPC socket ($SWAYSOCK), the i3 IPC protocol: each
// message is the magic "i3-ipc", a 32-bit payload length and a 32-bit type
// (both in the machine's byte order), then a JSON payload. Replies carry the
// type of their request; events (after SUBSCRIBE) have the high bit set.
//
// One connection per object; one thread at a time.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvo::helper {

namespace swayipc {
inline constexpr uint32_t kRunCommand = 0;
inline constexpr uint32_t kSubscribe = 2;
inline constexpr uint32_t kGetTree = 4;
inline constexpr uint32_t kGetBindingModes = 8;
inline constexpr uint32_t kEventFlag = 0x80000000u;
inline constexpr uint32_t kWorkspaceEvent = kEventFlag | 0;
inline constexpr uint32_t kModeEvent = kEventFlag | 2;
inline constexpr uint32_t kBindingEvent = kEventFlag | 5;
inline constexpr uint32_t kShutdownEvent = kEventFlag | 6;
}  // namespace swayipc

struct SwayMessage {
  uint32_t type = 0;
  nlohmann::json payload;  // discarded (null) when it is not JSON
};

class SwayIpc {
 public:
  // Connects to the socket named by SWAYSOCK; nullptr when it is unset or
  // nothing answers there.
  static std::unique_ptr<SwayIpc> connect();
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;

  // Sends one message; false when the connection failed.
  bool send(uint32_t type, const std::string& payload);
  // The next message, waiting at most `timeout`; absent on timeout or when
  // the connection failed (see failed()).
  std::optional<SwayMessage> next(std::chrono::milliseconds timeout);
  // Sends a request and returns its reply (events that arrive first are
  // skipped); absent when none comes within `timeout`.
  std::optional<nlohmann::json> request(uint32_t type, const std::string& payload,
                                        std::chrono::milliseconds timeout);
  bool failed() const { return failed_; }
  int fd() const { return fd_; }

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  bool readExactly(char* out, size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace tolvo::helper
