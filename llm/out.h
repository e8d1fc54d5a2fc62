#pragma once
// tolvo-llm's output: every byte of standard output goes through Out::emit.
//
// Each output object is written as one compact JSON line (keys in insertion
// order; consumers look them up by name) with one fwrite and a flush, under
// Out::lock, so lines from different threads never interleave. When
// standard output is gone (the host went away) the first failed write or
// flush ends the process at once with status 0. Standard error carries
// plain lines for people and is not synchronised.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvo::llm::Out {

using Object = nlohmann::ordered_json;

// The process-wide lock around whole output lines. Created on first use and
// never destroyed, so a line written while the process exits still finds it.
std::mutex& lock();

// Writes `object` as one JSON line. An object that cannot be serialised is
// dropped without a trace. Any thread.
void emit(const Object& object);

// Writes `text` to standard output as it is, under Out::lock, and flushes:
// the plain texts of --help and --version, the only output that is not a
// JSON line.
void text(std::string_view text);

// Writes `message` and a line feed to standard error in one write.
void err(std::string_view message);

// Emits {"type":"error","message":message,"code":errorCode} and exits with
// `status`.
[[noreturn]] void fail(int32_t status, const std::string& message, const std::string& errorCode);

// Flushes the standard streams and ends the process with `status` without
// running exit handlers or static destructors: a model call abandoned after
// its time limit may still be winding down on another thread, and must not
// see the libraries it uses torn down under it.
[[noreturn]] void exitProcess(int32_t status);

}  // namespace tolvo::llm::Out
