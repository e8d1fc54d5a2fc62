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
#include <condition_variable>
#include <memory>
#include <mutex>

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

namespace {

// A request line read and checked, waiting for its outcome.
struct PendingReply {
  Out::Object reply;  // the "id" copied in
  std::string shownId;
  Clock::time_point started;
};

// What a line leads to before the model is asked: the result when it needs
// no model (blank, not an object, no prompt), else the request and its
// reply begun.
struct PreparedLine {
  std::optional<LineResult> done;
  std::optional<Request> request;
  PendingReply pending;
};

PreparedLine prepareLine(std::string_view line) {
  PreparedLine prepared;
  const std::string_view trimmed = trimWhitespaceAndNewlines(line);
  if (trimmed.empty()) {
    prepared.done = LineResult{};
    return prepared;
  }

  auto parsed = json::read(trimmed);
  if (!parsed || !parsed->is_object()) {
    Out::Object reply;
    reply["error"] = kNotAnObject;
    reply["code"] = "bad-request";
    prepared.done = LineResult{std::move(reply), std::nullopt};
    return prepared;
  }

  Out::Object& reply = prepared.pending.reply;
  const auto id = parsed->find("id");
  const bool hasId = id != parsed->end();
  if (hasId) reply["id"] = Out::Object(*id);
  prepared.pending.shownId = hasId ? idText(*id) : "?";

  prepared.request = Request::fromJson(std::move(*parsed));
  if (!prepared.request) {
    reply["error"] = kNeedsPrompt;
    reply["code"] = "bad-request";
    prepared.done = LineResult{std::move(reply), std::nullopt};
  }
  return prepared;
}

LineResult finishLine(PendingReply pending, Outcome outcome) {
  LineResult result;
  Out::Object& reply = pending.reply;
  std::string code = "ok";
  if (auto* text = std::get_if<OutcomeText>(&outcome)) {
    reply["text"] = std::move(text->text);
  } else {
    const auto& failure = std::get<OutcomeFailure>(outcome);
    reply["error"] = failure.message;
    reply["code"] = failure.code;
    code = failure.code;
  }
  result.diagnostic = "request " + pending.shownId + " took " +
                      std::to_string(elapsedMs(pending.started)) + " ms (" + code + ")";
  result.reply = std::move(reply);
  return result;
}

void write(const LineResult& result) {
  if (result.diagnostic) Out::err(*result.diagnostic);
  if (result.reply) Out::emit(*result.reply);
}

// A thread whose loop went on elsewhere after a timeout waits here for the
// process to end.
[[noreturn]] void parkForever() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) never.wait(lock);
}

// Answers the lines of `lines` in order until they end, then exits with
// status 0. Each request runs on the thread that runs the loop; when one
// runs into its limit, the watchdog's thread writes the timeout reply and
// carries on with the loop, and this thread parks once the abandoned call
// has ended.
[[noreturn]] void answerLines(std::shared_ptr<LineStream> lines, LanguageModel& model) {
  while (auto line = lines->next()) {
    PreparedLine prepared = prepareLine(*line);
    if (prepared.done) {
      write(*prepared.done);
      continue;
    }
    auto pending = std::make_shared<PendingReply>(std::move(prepared.pending));
    pending->started = Clock::now();
    std::optional<Outcome> outcome = completeHere(
        model, std::move(*prepared.request), std::chrono::duration<double>(requestTimeout),
        [pending, lines, &model](Outcome timeout) {
          write(finishLine(std::move(*pending), std::move(timeout)));
          answerLines(lines, model);
        });
    if (!outcome) parkForever();
    write(finishLine(std::move(*pending), std::move(*outcome)));
  }
  Out::exitProcess(0);
}

}  // namespace

LineResult handleLine(std::string_view line, LanguageModel& model) {
  PreparedLine prepared = prepareLine(line);
  if (prepared.done) return std::move(*prepared.done);
  prepared.pending.started = Clock::now();
  Outcome outcome = complete(model, std::move(*prepared.request));
  return finishLine(std::move(prepared.pending), std::move(outcome));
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
  answerLines(stdinLines(), model);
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
