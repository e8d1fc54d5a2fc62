#pragma once
// tolvo-stt's output: every byte of standard output goes through Out.
//
// Lines are compact JSON objects with sorted keys (common/json_writer.h: the
// forward slash escaped, doubles in their shortest round-trip form, a
// non-finite number makes the whole line fail and nothing is written),
// followed by one line feed, each handed to the kernel whole with no
// buffering and no lock, so lines from several threads never mix.
//
// Out::fail writes the fatal error line {"code":"N","message":...,
// "type":"error"} and ends the process with status N. Standard error
// carries only notices for people (Out::err).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::stt {

// One timed span of a transcript.
struct Segment {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
};

// The result of one file transcription; "type" is always "result".
struct FileResult {
  FileResult(std::string engine, std::string locale, std::string text,
             std::vector<Segment> segments, double audioSeconds, double wallSeconds,
             std::optional<std::string> path = std::nullopt)
      : engine(std::move(engine)),
        locale(std::move(locale)),
        text(std::move(text)),
        segments(std::move(segments)),
        audioSeconds(audioSeconds),
        wallSeconds(wallSeconds),
        path(std::move(path)) {}

  std::string type = "result";
  std::string engine;
  std::string locale;
  std::string text;
  std::vector<Segment> segments;
  double audioSeconds = 0;
  double wallSeconds = 0;
  std::optional<std::string> path;
};

// One event of a live stream: "partial", "final", "error" or "done".
struct StreamEvent {
  std::string type;
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
};

// Lines whose values are all strings (errors, ready, progress, status).
using StringMap = std::map<std::string, std::string>;

namespace Out {

// The exact bytes of a line (with its line feed), or std::nullopt when the
// value cannot be encoded (a non-finite number). Pure, any thread.
std::optional<std::string> line(const FileResult& value);
std::optional<std::string> line(const StreamEvent& value);
std::optional<std::string> line(const StringMap& value);

// Writes line(value) to standard output in one write; writes nothing when
// the value cannot be encoded. Any thread.
void emit(const FileResult& value);
void emit(const StreamEvent& value);
void emit(const StringMap& value);

// Writes `message` and a line feed to standard error in one write.
void err(std::string_view message);

// Writes `text` to standard output as it is: the plain texts of --help
// and --version, the only output that is not a JSON line.
void text(std::string_view text);

// Writes the fatal error line and ends the process with status `code`.
[[noreturn]] void fail(int32_t code, const std::string& message);

// The fatal line of the running mode for a model that cannot be loaded:
// each mode names its code and message prefix ("transcription failed: "
// and 7 in file mode) before the engine may load a model, so that a load
// ended by the library itself (a crash, or its exit()) gets the same line
// as a load that fails as a value. Default: 5 and no prefix. Any thread.
void setLoadFailure(int32_t code, std::string prefix);
// {code, the fatal line with the mode's prefix before `message`}.
std::pair<int32_t, std::string> loadFailureLine(const std::string& message);

// The line of the running job for a decode that the speech library ends
// (a crash inside it, with a model damaged in a way that no check found):
// each mode names its code and prefix before it decodes, serve mode also
// the path of the file in hand, whose per-file error line it then is (the
// process ends after it with `code`). Default: 7 and no prefix. Any
// thread.
void setDecodeFailure(int32_t code, std::string prefix,
                      std::optional<std::string> path = std::nullopt);
// {code, the line for `message`}.
std::pair<int32_t, std::string> decodeFailureLine(const std::string& message);

// Ends the process at once with `status`, without running static
// destructors (other threads may still be using the engine). Every line
// has already been written whole, so nothing is lost.
[[noreturn]] void exit(int status);

}  // namespace Out

}  // namespace tolvo::stt
