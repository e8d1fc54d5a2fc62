#pragma once
// --help and --version: the two arguments a person types at a terminal and
// a host never passes.
//
// Only a command line of exactly one argument, "--help" or "--version",
// asks for them. Any other command line, these words among other
// arguments included, goes to the program's own dispatch unchanged, so
// every behaviour a host relies on stays as it was.

#include <span>
#include <string>
#include <string_view>

namespace tolvo {

// The project's version ("0.1.0"), set once by the build for all three
// programs.
std::string_view projectVersion();

enum class AboutRequest { none, help, version };

// What `args` (the arguments after the program's path) ask for.
AboutRequest aboutRequest(std::span<const std::string> args);

// The --version text: "tolvo-stt 0.1.0\n".
std::string versionText(std::string_view program);

}  // namespace tolvo
