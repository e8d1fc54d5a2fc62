#include "llm/serve.h"

#include "common/about.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "llm/availability.h"
#include "llm/request.h"
#include "llm/stdin_lines.h"

#include <algorithm>
#include <chrono>

namespace tolvo::llm {

namespace {

constexpr const char* kUsage = "usage: tolvo-llm --probe | --serve";
constexpr const char* kProgram = "tolvo-llm";

// The --help text: every mode and option, one line each.
constexpr const char* kHelp =
    "usage: tolvo-llm --probe | --serve\n"
    "  --probe     answer {\"available\":...,\"reason\":...} about the model server, status 0\n"
    "  --serve     warm the model up, write {\"type\":\"ready\"}, then answer one JSON request per input line\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "A request is {\"prompt\":...} with optional \"id\", \"system\", \"temperature\", \"maxTokens\".\n"
    "environment: TOLVO_LLM_URL (default http://127.0.0.1:8080/v1, loopback hosts only),\n"
    "  TOLVO_LLM_MODEL; see tolvo-llm(1)\n";

constexpr const char* kNotAnObject = "request is not a JSON object";
constexpr const char* kNeedsPrompt = "request needs a string \"prompt\"";

// The fixed warm-up request: a few tokens at temperature 0.
const nlohmann::json& warmUpRequest() {
  static const auto* request = new nlohmann::json{{"system", "Reply with the single word OK."},
                                                  {"prompt", "Ready?"},
                                                  {"temperature", 0.0},
                                                  {"maxTokens", 4}};
  return *request;
}

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

std::string idText(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_float()) {
    if (auto text = json::formatDouble(id.get<double>())) return *text;
  }
  if (auto text = json::write(id)) return *text;
  return "?";
}

LineResult handleLine(std::string_view line, LanguageModel& model) {
  LineResult result;
  const std::string_view trimmed = trimWhitespaceAndNewlines(line);
  if (trimmed.empty()) return result;

  auto parsed = json::read(trimmed);
  if (!parsed || !parsed->is_object()) {
    Out::Object reply;
    reply["error"] = kNotAnObject;
    reply["code"] = "bad-request";
    result.reply = std::move(reply);
    return result;
  }

  Out::Object reply;
  const auto id = parsed->find("id");
  const bool hasId = id != parsed->end();
  if (hasId) reply["id"] = Out::Object(*id);
  const std::string shownId = hasId ? idText(*id) : "?";

  auto request = Request::fromJson(std::move(*parsed));
  if (!request) {
    reply["error"] = kNeedsPrompt;
    reply["code"] = "bad-request";
    result.reply = std::move(reply);
    return result;
  }

  const auto started = Clock::now();
  Outcome outcome = complete(model, std::move(*request));
  std::string code = "ok";
  if (auto* text = std::get_if<OutcomeText>(&outcome)) {
    reply["text"] = std::move(text->text);
  } else {
    const auto& failure = std::get<OutcomeFailure>(outcome);
    reply["error"] = failure.message;
    reply["code"] = failure.code;
    code = failure.code;
  }
  result.diagnostic = "request " + shownId + " took " +
                      std::to_string(elapsedMs(started)) + " ms (" + code + ")";
  result.reply = std::move(reply);
  return result;
}

void probe(LanguageModel& model) {
  const AvailabilityAnswer answer = availabilityReason(model.availability());
  Out::Object line;
  line["available"] = answer.available;
  line["reason"] = answer.reason;
  Out::emit(line);
  Out::exitProcess(0);
}

void serve(LanguageModel& model) {
  const AvailabilityAnswer answer = availabilityReason(model.availability());
  if (!answer.available) Out::fail(3, answer.reason, "unavailable");

  const auto started = Clock::now();
  const Outcome warmUp = complete(model, *Request::fromJson(warmUpRequest()));
  if (const auto* failure = std::get_if<OutcomeFailure>(&warmUp))
    Out::fail(5, "warm-up failed: " + failure->message, failure->code);
  Out::err("warm-up took " + std::to_string(elapsedMs(started)) + " ms");

  Out::Object ready;
  ready["type"] = "ready";
  Out::emit(ready);

  // Read only now: lines the host sent early wait in the pipe, in order.
  const auto lines = stdinLines();
  while (auto line = lines->next()) {
    LineResult result = handleLine(*line, model);
    if (result.diagnostic) Out::err(*result.diagnostic);
    if (result.reply) Out::emit(*result.reply);
  }
  Out::exitProcess(0);
}

void dispatch(const std::vector<std::string>& args, LanguageModel& model) {
  const auto has = [&](const char* word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  switch (aboutRequest(args)) {
    case AboutRequest::help:
      Out::text(kHelp);
      Out::exitProcess(0);
    case AboutRequest::version:
      Out::text(versionText(kProgram));
      Out::exitProcess(0);
    case AboutRequest::none:
      break;
  }
  if (has("--probe")) probe(model);
  if (!has("--serve")) Out::fail(2, kUsage, "bad-request");
  serve(model);
}

}  // namespace tolvo::llm
