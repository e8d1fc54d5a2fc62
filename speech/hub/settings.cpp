// The hub's settings from the environment and the model names.

#include "speech/hub/hub.h"

#include "common/regular_file.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tolvo::speech::hub {

namespace {

constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// A variable that is set and not empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string homeFolder() {
  if (auto home = variable("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// "~" and "~/..." as the shell reads them; other paths unchanged.
std::string expandHome(const std::string& path) {
  if (path == "~") return homeFolder();
  if (path.rfind("~/", 0) == 0) return homeFolder() + path.substr(1);
  return path;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool isTrue(const std::string& value) {
  std::string word = trimmed(value);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

// A positive number of seconds, or `fallback`.
double seconds(const char* name, double fallback) {
  const auto value = variable(name);
  if (!value) return fallback;
  char* end = nullptr;
  const double parsed = std::strtod(value->c_str(), &end);
  if (end == value->c_str() || !std::isfinite(parsed) || parsed <= 0) return fallback;
  return parsed;
}

// $HF_HOME, else $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface.
std::string hubHome() {
  if (auto home = variable("HF_HOME")) return expandHome(*home);
  if (auto cache = variable("XDG_CACHE_HOME")) return expandHome(*cache) + "/huggingface";
  return homeFolder() + "/.cache/huggingface";
}

std::optional<std::string> storedToken() {
  const std::string path =
      variable("HF_TOKEN_PATH") ? expandHome(*variable("HF_TOKEN_PATH")) : hubHome() + "/token";
  // Only a regular file: reading a FIFO would block every program start.
  const OpenedFile file = openRegularFile(path);
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(file.fd);
  std::string token = trimmed(text);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.endpoint = variable("HF_ENDPOINT").value_or(kDefaultEndpoint);
  while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/')
    settings.endpoint.pop_back();
  if (auto cache = variable("HF_HUB_CACHE"))
    settings.cacheDir = expandHome(*cache);
  else
    settings.cacheDir = hubHome() + "/hub";
  if (auto token = variable("HF_TOKEN"))
    settings.token = trimmed(*token);
  else
    settings.token = storedToken();
  if (settings.token && settings.token->empty()) settings.token.reset();
  if (auto offline = variable("HF_HUB_OFFLINE")) settings.offline = isTrue(*offline);
  settings.metadataTimeoutSeconds = seconds("HF_HUB_ETAG_TIMEOUT", settings.metadataTimeoutSeconds);
  settings.stallTimeoutSeconds = seconds("HF_HUB_DOWNLOAD_TIMEOUT", settings.stallTimeoutSeconds);
  return settings;
}

ModelName ModelName::parse(const std::string& name) {
  ModelName model;
  const bool path = name == "." || name == ".." || name == "~" || name.rfind('/', 0) == 0 ||
                    name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 ||
                    name.rfind("~/", 0) == 0;
  if (path) {
    model.folder = expandHome(name);
    return model;
  }
  const auto at = name.find('@');
  model.repo = name.substr(0, at);
  if (at != std::string::npos) model.revision = name.substr(at + 1);
  return model;
}

}  // namespace tolvo::speech::hub
