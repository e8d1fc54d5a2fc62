#include "speech/hub/hub_http.h"

#include "common/about.h"
#include "speech/hub/shared_library.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tolvo::speech::hub {

namespace {

// libcurl is opened at run time rather than linked: linking it makes the
// dynamic loader map and initialise some thirty libraries at every start
// of every program, although only a download needs it. The header still
// gives the types, constants and, through decltype, the checked signatures.
constexpr const char* kCurlLibrary = "libcurl.so.4";
// CURLOPT_PROTOCOLS_STR, the newest option used, came with 7.85.0.
constexpr unsigned kCurlMinimumVersion = 0x075500;
constexpr const char* kCurlMinimumVersionText = "7.85.0";
// Large receive buffers: a model of 150 MB moves in fewer, larger pieces.
constexpr long kBufferBytes = 512 * 1024;

#define TOLVO_HUB_CURL_FUNCTIONS(F)                                                         \
  F(global_init) F(version_info) F(easy_init) F(easy_cleanup) F(easy_reset) F(easy_setopt)  \
  F(easy_getinfo) F(easy_strerror) F(slist_append) F(slist_free_all) F(multi_init)          \
  F(multi_cleanup) F(multi_add_handle) F(multi_remove_handle) F(multi_perform)              \
  F(multi_poll) F(multi_info_read) F(multi_strerror) F(url) F(url_set) F(url_get)           \
  F(url_cleanup) F(free)

struct Curl {
#define TOLVO_HUB_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  TOLVO_HUB_CURL_FUNCTIONS(TOLVO_HUB_CURL_POINTER)
#undef TOLVO_HUB_CURL_POINTER
  std::optional<std::string> problem;
};

Curl loadCurl() {
  Curl api;
  void* library = openLibrary(kCurlLibrary, api.problem);
  if (!library) return api;
#define TOLVO_HUB_CURL_LOOKUP(name) \
  &&lookUp(library, kCurlLibrary, "curl_" #name, api.name, api.problem)
  const bool complete = true TOLVO_HUB_CURL_FUNCTIONS(TOLVO_HUB_CURL_LOOKUP);
#undef TOLVO_HUB_CURL_LOOKUP
  if (!complete) {
    Curl unusable;
    unusable.problem = api.problem;
    return unusable;
  }
  const curl_version_info_data* version = api.version_info(CURLVERSION_NOW);
  if (!version || version->version_num < kCurlMinimumVersion) {
    api.problem = std::string(kCurlLibrary) + " is version " +
                  (version && version->version ? version->version : "unknown") + "; " +
                  kCurlMinimumVersionText + " or newer is needed";
    return api;
  }
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    api.problem = std::string("cannot initialise ") + kCurlLibrary + ": " + api.easy_strerror(code);
  return api;
}

const Curl& curl() {
  static const Curl api = loadCurl();
  return api;
}

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  HttpAnswer answer;
  bool begun = false;     // the first body piece (or the end) was seen
  bool accepted = false;  // the sink takes this answer's body
  bool refused = false;
  Clock::time_point lastActivity = Clock::now();

  // Asks the sink whether it takes the answer; false stops the transfer.
  bool begin() {
    begun = true;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    if (!sink || answer.status < 200 || answer.status > 299) return true;
    accepted = sink->begin ? sink->begin(answer) : true;
    refused = !accepted;
    return accepted;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  transfer->lastActivity = Clock::now();
  const size_t bytes = size * count;
  const std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after an interim 100 Continue, for instance).
    transfer->answer.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos)
    transfer->answer.headers[lower(trimmed(line.substr(0, colon)))] =
        trimmed(line.substr(colon + 1));
  return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  transfer->lastActivity = Clock::now();
  const size_t bytes = size * count;
  if (!transfer->begun && !transfer->begin()) return 0;
  if (!transfer->accepted) return bytes;
  if (transfer->sink->write && !transfer->sink->write(data, bytes)) {
    transfer->refused = true;
    return 0;
  }
  return bytes;
}

HttpFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK: return HttpFailure::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return HttpFailure::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return HttpFailure::broken;
    default: return HttpFailure::other;
  }
}

long boundMs(const HttpRequest& request) {
  if (request.stallMs > 0 && request.timeoutMs > 0)
    return std::min(request.stallMs, request.timeoutMs);
  return std::max(request.stallMs, request.timeoutMs);
}

}  // namespace

const std::string* HttpAnswer::header(const std::string& lowerCaseName) const {
  const auto found = headers.find(lowerCaseName);
  return found == headers.end() ? nullptr : &found->second;
}

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handles() : easy(curl().easy_init()), multi(curl().multi_init()) {}
  ~Handles() {
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

HttpClient::HttpClient() {
  if (!curl().problem) handles_ = std::make_unique<Handles>();
}

HttpClient::~HttpClient() = default;

std::optional<std::string> HttpClient::problem() const {
  if (curl().problem) return curl().problem;
  if (!handles_ || !handles_->easy || !handles_->multi) return "could not start an HTTP transfer";
  return std::nullopt;
}

HttpOutcome HttpClient::perform(const HttpRequest& request, const Cancellation* cancellation) {
  HttpOutcome outcome;
  if (const auto why = problem()) {
    outcome.failure = HttpFailure::other;
    outcome.error = *why;
    return outcome;
  }
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  const Curl& api = curl();
  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = request.sink;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  const std::string userAgent = "tolvo/" + std::string(projectVersion());

  api.easy_reset(easy);
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers)
    headers = api.slist_append(headers, header.c_str());
  if (request.bearerToken)
    headers = api.slist_append(headers, ("Authorization: Bearer " + *request.bearerToken).c_str());
  api.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
  api.easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
  if (request.headOnly) api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (const long bound = boundMs(request); bound > 0)
    api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, bound);
  if (request.timeoutMs > 0) api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  api.multi_add_handle(multi, easy);

  const auto stall = std::chrono::milliseconds(request.stallMs);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      outcome.failure = HttpFailure::other;
      outcome.error = api.multi_strerror(mc);
      break;
    }
    if (!running) {
      int queued = 0;
      while (CURLMsg* message = api.multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      if (transfer.refused) {
        outcome.failure = HttpFailure::refused;
      } else if (code != CURLE_OK) {
        outcome.failure = failureOf(code);
        outcome.error = errorBuffer[0] ? errorBuffer : api.easy_strerror(code);
      }
      break;
    }
    if (cancellation && cancellation->isCancelled()) {
      outcome.failure = HttpFailure::cancelled;
      break;
    }
    if (request.stallMs > 0 && Clock::now() - transfer.lastActivity > stall) {
      outcome.failure = HttpFailure::stalled;
      break;
    }
    api.multi_poll(multi, nullptr, 0, kHttpPollMs, nullptr);
  }

  if (outcome.ok()) {
    if (!transfer.begun && !transfer.begin()) outcome.failure = HttpFailure::refused;
    char* location = nullptr;
    if (api.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      outcome.answer.redirectUrl = std::string(location);
  }
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  api.multi_remove_handle(multi, easy);
  api.slist_free_all(headers);
  outcome.answer.status = transfer.answer.status;
  outcome.answer.headers = std::move(transfer.answer.headers);
  // A transfer stopped midway leaves its connection in an unknown state:
  // the next exchange must not reuse it.
  if (!outcome.ok()) handles_ = std::make_unique<Handles>();
  return outcome;
}

namespace {

// The parts of `url` as libcurl parses it; empty strings when it does not.
struct UrlParts {
  std::string scheme, host, port;
};

UrlParts partsOf(const std::string& url) {
  UrlParts parts;
  const Curl& api = curl();
  if (api.problem) return parts;
  CURLU* handle = api.url();
  if (!handle) return parts;
  if (api.url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (api.url_get(handle, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) parts.scheme = lower(value);
    api.free(value);
    value = nullptr;
    if (api.url_get(handle, CURLUPART_HOST, &value, 0) == CURLUE_OK) parts.host = lower(value);
    api.free(value);
    value = nullptr;
    if (api.url_get(handle, CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) == CURLUE_OK)
      parts.port = value;
    api.free(value);
  }
  api.url_cleanup(handle);
  return parts;
}

}  // namespace

std::optional<std::string> originOf(const std::string& url) {
  const UrlParts parts = partsOf(url);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty())
    return std::nullopt;
  return parts.scheme + "://" + parts.host + ":" + parts.port;
}

std::string hostOf(const std::string& url) {
  const UrlParts parts = partsOf(url);
  return parts.host.empty() ? url : parts.host;
}

}  // namespace tolvo::speech::hub
