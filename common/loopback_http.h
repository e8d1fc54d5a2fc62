#pragma once
// HTTP to servers on this machine only, for the programs that hand user
// text or speech to a local server (tolvo-llm's model server, tolvo-stt's
// speech server).
//
// Dictated text and audio must stay on the device: a base URL is accepted
// only when its host is 127.0.0.0/8, ::1 or localhost; every socket opened
// is checked to go to a loopback address, whatever the name resolved to;
// proxies named by the environment are ignored and redirects are not
// followed.
//
// The transfer library (libcurl.so.4) is opened on first use, not linked,
// so that a program that talks to no server never loads it. When it cannot
// be loaded, nothing crashes: checkBaseUrl gives no base, every exchange
// fails with Failure::other, and transferLibraryProblem says why.

#include "common/cancellation.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::http {

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8 and the
// IPv6 loopback (bracketed or not, also as an IPv4-mapped 127.x address).
bool isLoopbackHost(std::string_view host);

enum class BaseUrlProblem { invalid, notLoopback };

// The API base without query, fragment or trailing slashes when `url` is an
// http or https URL on a loopback host.
struct BaseUrl {
  std::optional<std::string> base;
  BaseUrlProblem problem = BaseUrlProblem::invalid;
};
BaseUrl checkBaseUrl(const std::string& url);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> fileName;     // present: sent as a file
  std::optional<std::string> contentType;  // e.g. audio/wav
};

// A multipart/form-data body and its Content-Type (with the boundary).
struct Multipart {
  std::string contentType;
  std::string body;
};
// Encodes `parts` with a boundary that occurs in none of them.
Multipart encodeMultipart(const std::vector<FormPart>& parts);

struct Request {
  std::string url;
  // A POST with this body; absent: GET.
  std::optional<std::string> body;
  std::string contentType = "application/json";
  // The whole exchange's limit in milliseconds; 0: none (a caller then
  // bounds it through cancellation).
  long timeoutMs = 0;
};

struct Result {
  enum class Failure {
    none,         // an answer came (of any HTTP status)
    couldNotConnect,
    cancelled,
    tooLarge,     // the answer's body is over the limit
    timedOut,
    other,
  };
  Failure failure = Failure::none;
  long status = 0;
  std::string body;
  std::string error;  // the transfer library's words when it failed
  bool ok() const { return failure == Failure::none; }
};

// The longest answer body read; a larger one is a failure, not a memory hog.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Bounds each connect; the whole exchange is bounded by Request::timeoutMs
// or by the caller's cancellation.
inline constexpr long kConnectTimeoutMs = 2000;

// Loads and initialises the transfer library ahead of its first use. Any
// thread may call it; the first call does the work, later ones return at
// once. checkBaseUrl and the first exchange of a Connection load it
// themselves, so a program that sends nothing never does.
void initialise();

// Why the transfer library cannot be used (e.g. "cannot load libcurl.so.4:
// libcurl.so.4: cannot open shared object file: ..."), or none when it can.
// Loads it if that was not tried yet. Any thread.
std::optional<std::string> transferLibraryProblem();

// One kept-alive connection to one server: exchanges made one after the
// other reuse it. A cancelled, timed-out or failed exchange closes it, so
// that a late answer can never be read as the next exchange's. A request
// is never sent twice: when a kept connection breaks after the body went
// out, the exchange fails instead of being retried on a new connection. Thread-safe:
// while one exchange runs, a concurrent one takes a connection of its own
// for that exchange (so an abandoned exchange never holds up the next).
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the exchange and blocks until it ends. Once `cancellation` (if
  // given) fires, the exchange stops at once with Failure::cancelled.
  Result perform(const Request& request, Cancellation* cancellation = nullptr);

 private:
  struct Handles;
  std::mutex mutex_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace tolvo::http
