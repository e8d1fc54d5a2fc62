#pragma once
// The Linux backend of the language model: a local OpenAI-compatible
// chat-completions server (llama.cpp's server, Ollama, ...) reached with
// libcurl.
//
// Dictated text must stay on the device, so only loopback servers are
// used, with the rules of common/loopback_http.h. Any other URL makes the
// model unavailable and nothing is sent. Every request goes over one
// kept-alive connection, shared by the sessions.

#include "common/loopback_http.h"
#include "llm/language_model.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::llm {

// The API base used when TOLVO_LLM_URL is unset or empty.
inline constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8080/v1";

struct ServerConfig {
  std::string url = kDefaultServerUrl;  // the API base, e.g. http://127.0.0.1:8080/v1
  std::optional<std::string> model;     // absent: the first model the server lists

  // From TOLVO_LLM_URL and TOLVO_LLM_MODEL (empty counts as unset).
  static ServerConfig fromEnvironment();
};

// What a server's failed answer means: `status` is the HTTP status (not
// 200), `body` what came with it.
GenerationError errorFromHttp(long status, std::string_view body);

// What a server's 200 answer to a chat completion means: the content of
// the first choice, or the error it stands for.
// Taken as a string so that the parser can read it in place when it has
// room past its end.
Response responseFromBody(const std::string& body);

class ModelServer final : public LanguageModel {
 public:
  // Sends nothing and loads no transfer library yet: the first
  // availability check or request does.
  explicit ModelServer(ServerConfig config);

  // Asks GET {base}/models (2 s limit) and remembers the model to use.
  Availability availability() override;
  std::unique_ptr<LanguageModelSession> makeSession(
      std::optional<std::string> instructions) override;

 private:
  ServerConfig config_;
  std::shared_ptr<http::Connection> connection_;
  std::mutex mutex_;
  std::optional<std::string> resolvedModel_;
};

}  // namespace tolvo::llm
