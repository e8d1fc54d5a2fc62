#pragma once
// HTTP for the model hub's downloads: HEAD and GET over http or https to
// any host (common/loopback_http.h is for loopback servers only), through
// libcurl opened on first use. Redirects are not followed here: the caller
// decides where each hop goes and whether it carries the token. Proxies
// named by the environment (https_proxy, no_proxy...) are used, as for any
// download a user makes.

#include "common/cancellation.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::speech::hub {

// One answer: its status, its headers (names in lower case, values
// trimmed; a repeated header keeps its last value) and, for a redirect,
// the absolute URL it leads to.
struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::string> redirectUrl;

  const std::string* header(const std::string& lowerCaseName) const;
};

// Where the body of a successful (2xx) answer goes. `begin` is called once
// before the first piece (also for an empty body) and may refuse the
// answer; `write` takes each piece and may stop the transfer. Both return
// false to stop it (HttpFailure::refused). Bodies of other answers are
// dropped.
struct BodySink {
  std::function<bool(const HttpAnswer&)> begin;
  std::function<bool(const char* data, size_t size)> write;
};

struct HttpRequest {
  std::string url;
  bool headOnly = false;
  std::vector<std::string> headers;  // e.g. "Range: bytes=100-"
  std::optional<std::string> bearerToken;
  long timeoutMs = 0;  // the whole exchange; 0: none
  long stallMs = 0;    // receiving nothing (connecting included) this long; 0: none
  BodySink* sink = nullptr;
};

enum class HttpFailure {
  none,           // an answer came, of any status
  cannotConnect,  // name resolution, connection or TLS set-up failed
  timedOut,       // timeoutMs passed
  stalled,        // stallMs passed without a byte
  broken,         // the connection broke or closed before the answer was whole
  refused,        // the sink stopped it
  cancelled,
  other,
};

struct HttpOutcome {
  HttpFailure failure = HttpFailure::none;
  std::string error;  // the transfer library's words, when it failed
  HttpAnswer answer;
  bool ok() const { return failure == HttpFailure::none; }
};

// How often a transfer looks at its cancellation and its stall clock.
inline constexpr int kHttpPollMs = 50;

// One kept-alive connection per host for the exchanges of one download,
// made one after the other from one thread.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Why no exchange can be made (libcurl missing or too old), or none.
  std::optional<std::string> problem() const;

  // Makes the exchange and blocks until it ends; stops within kHttpPollMs
  // once `cancellation` fires.
  HttpOutcome perform(const HttpRequest& request, const Cancellation* cancellation);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// "scheme://host:port" of `url` in lower case with the scheme's default
// port filled in, or none when it is not an absolute http(s) URL. Loads
// libcurl.
std::optional<std::string> originOf(const std::string& url);

// The host of `url`, or `url` itself when it has none. Loads libcurl.
std::string hostOf(const std::string& url);

}  // namespace tolvo::speech::hub
