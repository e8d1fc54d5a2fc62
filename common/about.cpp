#include "common/about.h"

namespace tolvo {

std::string_view projectVersion() { return TOLVO_VERSION; }

AboutRequest aboutRequest(std::span<const std::string> args) {
  if (args.size() != 1) return AboutRequest::none;
  if (args[0] == "--help") return AboutRequest::help;
  if (args[0] == "--version") return AboutRequest::version;
  return AboutRequest::none;
}

std::string versionText(std::string_view program) {
  std::string text(program);
  text += ' ';
  text += projectVersion();
  text += '\n';
  return text;
}

}  // namespace tolvo
