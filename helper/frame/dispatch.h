#pragma once
// tolvo-helper's entry: the command table, the option lookup and the
// argument readers of the commands.

#include "helper/frame/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::helper {

using Args = std::vector<std::string>;

// Answers --help and --version (writeHelpOrVersion), else runs the
// command named by args[1] (args[0] is the program path). Returns
// when the command's operation returned; the caller then exits with 0.
// Failures and the commands that end the process themselves never return.
void dispatch(const Args& args, Platform& platform);

// Writes the --help or --version text when `args` is the program path and
// that one word, and returns true; returns false, having written nothing,
// for any other argument list.
bool writeHelpOrVersion(const Args& args);

// The value after the first element equal to `name` (scanning from
// element 0), whatever it looks like; absent when there is none or the name
// is the last element.
std::optional<std::string> arg(const Args& args, std::string_view name);

// The --vocabulary value split at every ",", each part trimmed of space
// separators and tabs (not line breaks), empty parts dropped.
std::vector<std::string> vocabularyList(std::string_view value);

// The "press" numbers: element 2 as an unsigned 16-bit code (default 61),
// element 3 as unsigned 32-bit milliseconds (default 600).
constexpr uint16_t kDefaultPressCode = 61;
constexpr uint32_t kDefaultPressMilliseconds = 600;
uint16_t pressCode(const Args& args);
uint32_t pressMilliseconds(const Args& args);

// Integer syntax of the command line: an optional sign and one or more
// ASCII digits, nothing else, within [0, max]. "-0" reads as 0.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max);

// The text of "type": elements 2 and later joined by single spaces.
std::string typedText(const Args& args);

}  // namespace tolvo::helper
