#include "llm/linux_model_server.h"

#include "common/json_writer.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace tolvo::llm {

namespace {

// How long the availability check (and a late model lookup) may take.
constexpr long kListModelsTimeoutMs = 2000;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct ModelList {
  http::Result http;
  bool readable = false;
  std::vector<std::string> ids;
};

ModelList listModels(http::Connection& connection, const std::string& base) {
  ModelList list;
  http::Request request;
  request.url = base + "/models";
  request.timeoutMs = kListModelsTimeoutMs;
  list.http = connection.perform(request);
  if (!list.http.ok() || list.http.status != 200) return list;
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

// The body of a chat completion, written straight into one string: a prompt
// of a megabyte is copied once, not through a JSON tree and again out of
// it. std::nullopt when a number cannot be written (not finite).
std::optional<std::string> chatBody(const std::string& model,
                                    const std::optional<std::string>& instructions,
                                    const std::string& prompt, const GenerationOptions& options) {
  // The fixed keys and punctuation, with room to spare.
  constexpr size_t kFrameBytes = 192;
  std::string body;
  body.reserve(kFrameBytes + model.size() + prompt.size() +
               (instructions ? instructions->size() : 0));
  body += "{\"model\":";
  json::appendString(body, model);
  body += ",\"messages\":[";
  if (instructions) {
    body += "{\"role\":\"system\",\"content\":";
    json::appendString(body, *instructions);
    body += "},";
  }
  body += "{\"role\":\"user\",\"content\":";
  json::appendString(body, prompt);
  body += "}]";
  if (options.temperature) {
    const auto temperature = json::formatDouble(*options.temperature);
    if (!temperature) return std::nullopt;
    body += ",\"temperature\":";
    body += *temperature;
  }
  if (options.maximumResponseTokens) {
    body += ",\"max_tokens\":";
    body += std::to_string(*options.maximumResponseTokens);
  }
  body += ",\"stream\":false}";
  return body;
}

class ServerSession final : public LanguageModelSession {
 public:
  ServerSession(std::shared_ptr<http::Connection> connection, std::string base,
                std::optional<std::string> model, std::optional<std::string> instructions)
      : connection_(std::move(connection)),
        base_(std::move(base)),
        model_(std::move(model)),
        instructions_(std::move(instructions)) {}

  Response respond(const std::string& prompt, const GenerationOptions& options,
                   Cancellation& cancellation) override {
    using C = GenerationError::Case;
    if (!model_) {
      const ModelList list = listModels(*connection_, base_);
      if (list.ids.empty())
        return ModelError{GenerationError{C::assetsUnavailable, "the model server lists no model"}};
      model_ = list.ids.front();
    }
    http::Request request;
    request.url = base_ + "/chat/completions";
    request.body = chatBody(*model_, instructions_, prompt, options);
    if (!request.body) return ModelError{OtherError{"The request could not be encoded"}};

    const http::Result http = connection_->perform(request, &cancellation);
    using F = http::Result::Failure;
    if (http.failure == F::cancelled) return ModelError{CancellationError{}};
    if (http.failure == F::tooLarge)
      return ModelError{OtherError{"The model server's answer is too large"}};
    if (!http.ok())
      return ModelError{OtherError{"The model server could not be reached: " + http.error}};
    if (http.status != 200) return ModelError{errorFromHttp(http.status, http.body)};
    return responseFromBody(http.body);
  }

 private:
  std::shared_ptr<http::Connection> connection_;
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

Response responseFromBody(const std::string& body) {
  using C = GenerationError::Case;
  const auto unreadable = [] {
    return ModelError{GenerationError{C::decodingFailure, "The model server's answer has no text"}};
  };
  // simdjson, not nlohmann: an answer of a megabyte is read in well under
  // a millisecond instead of about ten. One parser per thread, its buffers
  // kept warm for the next answer.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element document;
  simdjson::dom::object root;
  if (parser.parse(body).get(document) || document.get_object().get(root))
    return unreadable();
  simdjson::dom::array choices;
  simdjson::dom::object choice;
  if (root["choices"].get_array().get(choices) || choices.size() == 0 ||
      choices.at(0).get_object().get(choice)) {
    const ServerError error = serverError(nlohmann::json::parse(body, nullptr, false));
    if (!error.message.empty()) return ModelError{GenerationError{C::unknown, error.message}};
    return unreadable();
  }
  std::string_view text;
  if (!choice["finish_reason"].get_string().get(text) && text == "content_filter")
    return ModelError{GenerationError{C::guardrailViolation,
                                      "the model server's content filter stopped the answer"}};
  simdjson::dom::object message;
  if (choice["message"].get_object().get(message)) return unreadable();
  if (!message["refusal"].get_string().get(text) && !text.empty())
    return ModelError{GenerationError{C::refusal, std::string(text)}};
  if (message["content"].get_string().get(text)) return unreadable();
  return std::string(text);
}

ModelServer::ModelServer(ServerConfig config)
    : config_(std::move(config)), connection_(std::make_shared<http::Connection>()) {}

Availability ModelServer::availability() {
  const http::BaseUrl base = http::checkBaseUrl(config_.url);
  if (!base.base) {
    return base.problem == http::BaseUrlProblem::notLoopback ? Availability::deviceNotEligible
                                                       : Availability::otherReason;
  }
  const ModelList list = listModels(*connection_, *base.base);
  if (list.http.failure == http::Result::Failure::couldNotConnect)
    return Availability::appleIntelligenceNotEnabled;
  // A server still loading its model answers 503 (llama.cpp: "Loading model").
  if (list.http.ok() && list.http.status == 503) return Availability::modelNotReady;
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
  const http::BaseUrl base = http::checkBaseUrl(config_.url);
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
  return std::make_unique<ServerSession>(connection_, *base.base, std::move(model), std::move(instructions));
}

}  // namespace tolvo::llm
