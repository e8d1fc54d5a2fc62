#include "common/loopback_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace tolvo::http {

namespace {

// libcurl is opened at run time rather than linked: linking it makes the
// dynamic loader map and initialise some thirty libraries (TLS, Kerberos,
// LDAP, SSH, ...) at every start of every program, about 8 ms, although
// only a configured local server needs it. The header still gives the
// types, constants and, through decltype, the checked signatures.
constexpr const char* kCurlLibrary = "libcurl.so.4";
// CURLOPT_PROTOCOLS_STR, the newest option used, came with 7.85.0.
constexpr unsigned kCurlMinimumVersion = 0x075500;
constexpr const char* kCurlMinimumVersionText = "7.85.0";

// Every libcurl function this file calls, named without its curl_ prefix.
#define TOLVO_CURL_FUNCTIONS(F)                                                              \
  F(global_init) F(version_info) F(easy_init) F(easy_cleanup) F(easy_reset) F(easy_setopt)   \
  F(easy_getinfo) F(easy_strerror) F(slist_append) F(slist_free_all) F(multi_init)           \
  F(multi_cleanup) F(multi_add_handle) F(multi_remove_handle) F(multi_perform) F(multi_poll) \
  F(multi_wakeup) F(multi_info_read) F(multi_strerror) F(url) F(url_set) F(url_get)          \
  F(url_cleanup) F(free)

struct Curl {
#define TOLVO_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  TOLVO_CURL_FUNCTIONS(TOLVO_CURL_POINTER)
#undef TOLVO_CURL_POINTER
  // Why the library cannot be used; absent once every function was found
  // and the library initialised.
  std::optional<std::string> problem;
};

// Sets `function` to the library's `name`; says why in `problem` when the
// library has no such function.
template <typename Function>
bool lookUp(void* library, const char* name, Function& function,
            std::optional<std::string>& problem) {
  ::dlerror();
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function) return true;
  const char* why = ::dlerror();
  problem = std::string("cannot load ") + kCurlLibrary + ": " +
            (why ? std::string(why) : std::string(name) + " is missing");
  return false;
}

Curl loadCurl() {
  Curl api;
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    api.problem = std::string("cannot load ") + kCurlLibrary + ": " + ::dlerror();
    return api;
  }
#define TOLVO_CURL_LOOKUP(name) &&lookUp(library, "curl_" #name, api.name, api.problem)
  const bool complete = true TOLVO_CURL_FUNCTIONS(TOLVO_CURL_LOOKUP);
#undef TOLVO_CURL_LOOKUP
  if (!complete) {
    ::dlclose(library);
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
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    api.problem = std::string("cannot initialise ") + kCurlLibrary + ": " + api.easy_strerror(code);
  }
  // The library stays loaded for the life of the process: handles and
  // callbacks may live until exit.
  return api;
}

// The library, loaded on the first call (by whichever thread comes first;
// the others wait for it). Every function pointer is set when `problem` is
// absent.
const Curl& curl() {
  static const Curl api = loadCurl();
  return api;
}

// How long one wait for socket activity lasts before the loop looks again;
// cancellation wakes it at once.
constexpr int kPollMs = 1000;
// The transfer library's receive and send buffers: a body of a megabyte
// moves in a few pieces instead of sixty-four.
constexpr long kBufferBytes = 256 * 1024;
// Room kept past the end of an answer's body, so that a JSON parser that
// reads in blocks (simdjson reads up to 64 bytes beyond the text) can read
// the body where it is instead of copying it first.
constexpr size_t kBodyReadAheadBytes = 64;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isLoopbackIpv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool isLoopbackIpv6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&address)) return address.s6_addr[12] == 127;
  return false;
}

// Refuses every connection that would leave the machine, whatever the
// name resolved to.
curl_socket_t openLoopbackSocket(void*, curlsocktype, curl_sockaddr* address) {
  bool loopback = false;
  if (address->family == AF_INET) {
    loopback = isLoopbackIpv4(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
  } else if (address->family == AF_INET6) {
    loopback = isLoopbackIpv6(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
  }
  if (!loopback) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Collected {
  CURL* easy;
  Result* result;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  auto* collected = static_cast<Collected*>(target);
  std::string& body = collected->result->body;
  const size_t bytes = size * count;
  if (body.size() + bytes > kMaxBodyBytes) {
    collected->tooLarge = true;
    return 0;
  }
  if (body.empty()) {
    // The announced length, when there is one, is made room for at once:
    // an answer of a megabyte is not copied over and over as it grows.
    curl_off_t length = -1;
    if (curl().easy_getinfo(collected->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0)
      body.reserve(std::min(static_cast<size_t>(length), kMaxBodyBytes) + kBodyReadAheadBytes);
  }
  body.append(data, bytes);
  return bytes;
}

// The request body, handed to the library in pieces.
struct Upload {
  const std::string* body;
  size_t offset = 0;
};

size_t readBody(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  const size_t n = std::min(size * count, upload->body->size() - upload->offset);
  std::memcpy(buffer, upload->body->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// The library rewinds the body to send it again on a fresh connection
// when a reused one broke. Once any of it went out, the server may have
// the request already: the exchange fails rather than sending it twice.
int rewindBody(void* source, curl_off_t offset, int origin) {
  auto* upload = static_cast<Upload*>(source);
  if (offset != 0 || origin != SEEK_SET || upload->offset != 0) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

Result::Failure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK: return Result::Failure::none;
    case CURLE_COULDNT_CONNECT: return Result::Failure::couldNotConnect;
    case CURLE_OPERATION_TIMEDOUT: return Result::Failure::timedOut;
    default: return Result::Failure::other;
  }
}

}  // namespace

struct Connection::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Handles() : easy(curl().easy_init()), multi(curl().multi_init()) {}
  ~Handles() {
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  bool usable() const { return easy && multi; }
};

namespace {

// One exchange on `handles`. Returns whether the connection may be kept
// for the next exchange.
bool exchange(CURL* easy, CURLM* multi, const Request& request, Cancellation* cancellation,
              Result& result) {
  Collected collected{easy, &result};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl().easy_reset(easy);
  curl_slist* headers = curl().slist_append(nullptr, "Accept: application/json");
  Upload upload{request.body ? &*request.body : nullptr};
  if (request.body) {
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl().slist_append(headers, "Expect:");
    headers = curl().slist_append(headers, ("Content-Type: " + request.contentType).c_str());
  }
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Never through a proxy named by the environment: the data stays here.
  curl().easy_setopt(easy, CURLOPT_PROXY, "");
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openLoopbackSocket);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl().easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferBytes);
  if (request.timeoutMs > 0) curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  if (request.body) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl().easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
    curl().easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl().easy_setopt(easy, CURLOPT_SEEKFUNCTION, rewindBody);
    curl().easy_setopt(easy, CURLOPT_SEEKDATA, &upload);
  }
  curl().multi_add_handle(multi, easy);
  if (cancellation) cancellation->onCancel([multi] { curl().multi_wakeup(multi); });

  CURLcode code = CURLE_OK;
  int running = 1;
  for (;;) {
    const CURLMcode mc = curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result.failure = Result::Failure::other;
      result.error = curl().multi_strerror(mc);
      break;
    }
    if (cancellation && cancellation->isCancelled()) {
      result.failure = Result::Failure::cancelled;
      break;
    }
    if (!running) {
      int queued = 0;
      while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      if (collected.tooLarge) {
        result.failure = Result::Failure::tooLarge;
      } else if (code != CURLE_OK) {
        result.failure = failureOf(code);
        result.error = errorBuffer[0] ? errorBuffer : curl().easy_strerror(code);
      }
      break;
    }
    curl().multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }

  if (cancellation) cancellation->onCancel({});
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl().multi_remove_handle(multi, easy);
  curl().slist_free_all(headers);
  return result.ok();
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string name = lower(host);
  if (name == "localhost") return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return isLoopbackIpv4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return isLoopbackIpv6(v6);
  return false;
}

BaseUrl checkBaseUrl(const std::string& url) {
  BaseUrl result;
  if (curl().problem) return result;
  CURLU* handle = curl().url();
  if (!handle) return result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  if (curl().url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl().url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl().url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = lower(scheme);
    if (s == "http" || s == "https") {
      if (!isLoopbackHost(host)) {
        result.problem = BaseUrlProblem::notLoopback;
      } else {
        curl().url_set(handle, CURLUPART_QUERY, nullptr, 0);
        curl().url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
        if (curl().url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK) {
          std::string base = full;
          while (!base.empty() && base.back() == '/') base.pop_back();
          result.base = base;
        }
      }
    }
  }
  curl().free(scheme);
  curl().free(host);
  curl().free(full);
  curl().url_cleanup(handle);
  return result;
}

Multipart encodeMultipart(const std::vector<FormPart>& parts) {
  std::string boundary = "tolvo-part-boundary";
  const auto occurs = [&] {
    for (const FormPart& part : parts)
      if (part.data.find(boundary) != std::string::npos) return true;
    return false;
  };
  for (int n = 0; occurs(); ++n) boundary = "tolvo-part-boundary-" + std::to_string(n);
  Multipart out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  for (const FormPart& part : parts) {
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.fileName) out.body += "; filename=\"" + *part.fileName + "\"";
    out.body += "\r\n";
    if (part.contentType) out.body += "Content-Type: " + *part.contentType + "\r\n";
    out.body += "\r\n";
    out.body += part.data;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

std::optional<std::string> transferLibraryProblem() { return curl().problem; }

void initialise() { curl(); }

Connection::Connection() = default;

Connection::~Connection() = default;

Result Connection::perform(const Request& request, Cancellation* cancellation) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  std::unique_ptr<Handles> spare;
  std::unique_ptr<Handles>* handles = &handles_;
  // Busy with an exchange that was abandoned and is still stopping: this
  // one goes on a connection of its own.
  if (!lock.owns_lock()) handles = &spare;
  Result result;
  if (const auto& problem = curl().problem) {
    result.failure = Result::Failure::other;
    result.error = *problem;
    return result;
  }
  if (!*handles || !(*handles)->usable()) *handles = std::make_unique<Handles>();
  if (!(*handles)->usable()) {
    handles->reset();
    result.failure = Result::Failure::other;
    result.error = "could not start an HTTP transfer";
    return result;
  }
  // A connection that did not end its exchange cleanly may still carry
  // the rest of that answer: it is closed, never reused.
  if (!exchange((*handles)->easy, (*handles)->multi, request, cancellation, result))
    handles->reset();
  return result;
}

}  // namespace tolvo::http
