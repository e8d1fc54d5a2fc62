#include "llm/linux_model_server.h"

#include "common/json_writer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvo::llm {

namespace {

// How long the availability check (and a late model lookup) may take.
constexpr long kListModelsTimeoutMs = 2000;
// Bounds the connect of a completion; the whole call is bounded by the
// request time limit, through cancellation.
constexpr long kConnectTimeoutMs = 2000;
// The longest answer body read; a larger one is a failure, not a memory hog.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// How long one wait for socket activity lasts before the loop looks again;
// cancellation wakes it at once.
constexpr int kPollMs = 1000;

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

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  bool cancelled = false;
  bool tooLarge = false;
  std::string error;  // curl's words when the transfer failed
};

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  auto* result = static_cast<HttpResult*>(target);
  const size_t bytes = size * count;
  if (result->body.size() + bytes > kMaxBodyBytes) {
    result->tooLarge = true;
    return 0;
  }
  result->body.append(data, bytes);
  return bytes;
}

// One HTTP exchange on a connection of its own, closed when it ends: GET,
// or POST of a JSON `post` body. `timeoutMs` 0 means no overall limit.
// A fired `cancellation` aborts the transfer at once.
HttpResult perform(const std::string& url, const std::string* post, long timeoutMs,
                   Cancellation* cancellation) {
  HttpResult result;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    result.code = CURLE_FAILED_INIT;
    result.error = "could not start an HTTP transfer";
    return result;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Never through a proxy named by the environment: the text stays here.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openLoopbackSocket);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  curl_multi_add_handle(multi, easy);
  if (cancellation) cancellation->onCancel([multi] { curl_multi_wakeup(multi); });

  int running = 1;
  for (;;) {
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result.code = CURLE_FAILED_INIT;
      result.error = curl_multi_strerror(mc);
      break;
    }
    if (cancellation && cancellation->isCancelled()) {
      result.cancelled = true;
      break;
    }
    if (!running) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result.code = message->data.result;
      }
      if (result.code != CURLE_OK)
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result.code);
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }

  if (cancellation) cancellation->onCancel({});
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return result;
}

struct ModelList {
  HttpResult http;
  bool readable = false;
  std::vector<std::string> ids;
};

ModelList listModels(const std::string& base) {
  ModelList list;
  list.http = perform(base + "/models", nullptr, kListModelsTimeoutMs, nullptr);
  if (list.http.code != CURLE_OK || list.http.status != 200) return list;
  const auto body = nlohmann::json::parse(list.http.body, nullptr, false);
  if (!body.is_object()) return list;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return list;
  list.readable = true;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) list.ids.push_back(id->get<std::string>());
  }
  return list;
}

// The error message a server put in its body: {"error":{"message":..}},
// {"error":"..."} or {"message":"..."}; and the error's "type" if any.
struct ServerError {
  std::string message;
  std::string type;
};

ServerError serverError(const nlohmann::json& body) {
  ServerError found;
  if (!body.is_object()) return found;
  const auto error = body.find("error");
  if (error != body.end()) {
    if (error->is_string()) {
      found.message = error->get<std::string>();
    } else if (error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string())
        found.message = m->get<std::string>();
      if (auto t = error->find("type"); t != error->end() && t->is_string())
        found.type = t->get<std::string>();
    }
  }
  if (found.message.empty()) {
    if (auto m = body.find("message"); m != body.end() && m->is_string())
      found.message = m->get<std::string>();
  }
  return found;
}

bool speaksOfContextSize(const std::string& message) {
  const std::string text = lower(message);
  return text.find("context size") != std::string::npos ||
         text.find("context length") != std::string::npos ||
         text.find("context window") != std::string::npos;
}

bool speaksOfMissingModel(const std::string& message) {
  const std::string text = lower(message);
  return text.find("model") != std::string::npos &&
         (text.find("not found") != std::string::npos ||
          text.find("does not exist") != std::string::npos);
}

class ServerSession final : public LanguageModelSession {
 public:
  ServerSession(std::string base, std::optional<std::string> model,
                std::optional<std::string> instructions)
      : base_(std::move(base)), model_(std::move(model)), instructions_(std::move(instructions)) {}

  Response respond(const std::string& prompt, const GenerationOptions& options,
                   Cancellation& cancellation) override {
    using C = GenerationError::Case;
    if (!model_) {
      const ModelList list = listModels(base_);
      if (list.ids.empty())
        return ModelError{GenerationError{C::assetsUnavailable, "the model server lists no model"}};
      model_ = list.ids.front();
    }
    nlohmann::ordered_json body;
    body["model"] = *model_;
    body["messages"] = nlohmann::ordered_json::array();
    if (instructions_) body["messages"].push_back({{"role", "system"}, {"content", *instructions_}});
    body["messages"].push_back({{"role", "user"}, {"content", prompt}});
    if (options.temperature) body["temperature"] = *options.temperature;
    if (options.maximumResponseTokens) body["max_tokens"] = *options.maximumResponseTokens;
    body["stream"] = false;
    const auto text = json::write(body);
    if (!text) return ModelError{OtherError{"The request could not be encoded"}};

    const HttpResult http = perform(base_ + "/chat/completions", &*text, 0, &cancellation);
    if (http.cancelled) return ModelError{CancellationError{}};
    if (http.tooLarge) return ModelError{OtherError{"The model server's answer is too large"}};
    if (http.code != CURLE_OK)
      return ModelError{OtherError{"The model server could not be reached: " + http.error}};
    if (http.status != 200) return ModelError{errorFromHttp(http.status, http.body)};
    return responseFromBody(http.body);
  }

 private:
  std::string base_;
  std::optional<std::string> model_;
  std::optional<std::string> instructions_;
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

ServerConfig ServerConfig::fromEnvironment() {
  ServerConfig config;
  if (auto url = environment("TOLVO_LLM_URL")) config.url = *url;
  config.model = environment("TOLVO_LLM_MODEL");
  return config;
}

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
  CURLU* handle = curl_url();
  if (!handle) return result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = lower(scheme);
    if (s == "http" || s == "https") {
      if (!isLoopbackHost(host)) {
        result.problem = BaseUrlProblem::notLoopback;
      } else {
        curl_url_set(handle, CURLUPART_QUERY, nullptr, 0);
        curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
        if (curl_url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK) {
          std::string base = full;
          while (!base.empty() && base.back() == '/') base.pop_back();
          result.base = base;
        }
      }
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(full);
  curl_url_cleanup(handle);
  return result;
}

GenerationError errorFromHttp(long status, std::string_view body) {
  using C = GenerationError::Case;
  const ServerError error = serverError(nlohmann::json::parse(body, nullptr, false));
  const std::string description =
      error.message.empty() ? "HTTP status " + std::to_string(status) : error.message;
  if ((status == 400 || status == 500) &&
      (error.type == "exceed_context_size_error" || speaksOfContextSize(error.message)))
    return {C::exceededContextWindowSize, description};
  if (status == 429) return {C::rateLimited, description};
  if (status == 503) return {C::concurrentRequests, description};
  if (status == 404 || speaksOfMissingModel(error.message))
    return {C::assetsUnavailable, description};
  return {C::unknown, description};
}

Response responseFromBody(std::string_view body) {
  using C = GenerationError::Case;
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const auto unreadable = [] {
    return ModelError{GenerationError{C::decodingFailure, "The model server's answer has no text"}};
  };
  if (!parsed.is_object()) return unreadable();
  const auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    const ServerError error = serverError(parsed);
    if (!error.message.empty()) return ModelError{GenerationError{C::unknown, error.message}};
    return unreadable();
  }
  const auto& choice = (*choices)[0];
  if (auto f = choice.find("finish_reason");
      f != choice.end() && f->is_string() && f->get<std::string>() == "content_filter")
    return ModelError{GenerationError{C::guardrailViolation,
                                      "the model server's content filter stopped the answer"}};
  const auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return unreadable();
  if (auto r = message->find("refusal"); r != message->end() && r->is_string() &&
                                         !r->get<std::string>().empty())
    return ModelError{GenerationError{C::refusal, r->get<std::string>()}};
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return unreadable();
  return content->get<std::string>();
}

ModelServer::ModelServer(ServerConfig config) : config_(std::move(config)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

Availability ModelServer::availability() {
  const BaseUrl base = checkBaseUrl(config_.url);
  if (!base.base) {
    return base.problem == BaseUrlProblem::notLoopback ? Availability::deviceNotEligible
                                                       : Availability::otherReason;
  }
  const ModelList list = listModels(*base.base);
  if (list.http.code == CURLE_COULDNT_CONNECT) return Availability::appleIntelligenceNotEnabled;
  // A server still loading its model answers 503 (llama.cpp: "Loading model").
  if (list.http.code == CURLE_OK && list.http.status == 503) return Availability::modelNotReady;
  if (!list.readable) return Availability::otherReason;
  std::optional<std::string> chosen;
  if (config_.model) {
    if (std::find(list.ids.begin(), list.ids.end(), *config_.model) != list.ids.end())
      chosen = config_.model;
  } else if (!list.ids.empty()) {
    chosen = list.ids.front();
  }
  if (!chosen) return Availability::modelNotReady;
  std::lock_guard<std::mutex> lock(mutex_);
  resolvedModel_ = chosen;
  return Availability::available;
}

std::unique_ptr<LanguageModelSession> ModelServer::makeSession(
    std::optional<std::string> instructions) {
  const BaseUrl base = checkBaseUrl(config_.url);
  if (!base.base) {
    // Unreachable after a successful availability check; refuses without
    // sending anything otherwise.
    struct Refusing final : LanguageModelSession {
      Response respond(const std::string&, const GenerationOptions&, Cancellation&) override {
        return ModelError{GenerationError{GenerationError::Case::assetsUnavailable,
                                          "the model server is not on this machine"}};
      }
    };
    return std::make_unique<Refusing>();
  }
  std::optional<std::string> model = config_.model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resolvedModel_) model = resolvedModel_;
  }
  return std::make_unique<ServerSession>(*base.base, std::move(model), std::move(instructions));
}

}  // namespace tolvo::llm
