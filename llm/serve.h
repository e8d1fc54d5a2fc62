#pragma once
// tolvo-llm's modes: the probe, the serve loop and the argument dispatch.
//
// Serve protocol: after a warm-up request the program writes
// {"type":"ready"}, then answers one JSON request per input line, strictly
// in order, with {"id"?,"text"} or {"id"?,"error","code"}; each request
// that reached the model also gets a line "request I took N ms (C)" on
// standard error, just before its reply.

#include "llm/language_model.h"
#include "llm/out.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::llm {

// Writes {"available":...,"reason":...} and exits with status 0.
[[noreturn]] void probe(LanguageModel& model);

// The serve loop; exits with status 0 at end of input, 3 when the model is
// unavailable at start, 5 when the warm-up fails. Called on the main
// thread; after a request's timeout the loop goes on on another thread.
[[noreturn]] void serve(LanguageModel& model);

// Dispatches on `args` (the arguments after the program's path): the one
// word "--help" or "--version" writes its text and exits with status 0;
// otherwise "--probe" wins, then "--serve", else the usage error line and
// status 2.
[[noreturn]] void dispatch(const std::vector<std::string>& args, LanguageModel& model);

// What one input line leads to: nothing (a blank line), a reply, and for a
// request that reached the model the diagnostic line before the reply.
struct LineResult {
  std::optional<Out::Object> reply;
  std::optional<std::string> diagnostic;
};

// Handles one input line completely (running the model when it holds a
// request, through complete()). The serve loop answers each line the same
// way, with the model called on the loop's own thread (completeHere).
LineResult handleLine(std::string_view line, LanguageModel& model);

// How an "id" value appears in the request line: a string without quotes, a
// number in decimal, anything else as compact JSON.
std::string idText(const nlohmann::json& id);

}  // namespace tolvo::llm
