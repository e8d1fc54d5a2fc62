// tolvo-fetch-model REPO CACHE_DIR [--link PATH] [FILE...]
//
// Puts the files of a hub model into CACHE_DIR (the hub's cache layout),
// downloading only what is missing, and prints the snapshot folder. The
// other settings (endpoint, token, timeouts) come from the environment as
// for the programs. With --link, PATH becomes a symbolic link to the
// snapshot folder, so that a build's tests can name the model by a path
// that does not contain the commit. Without FILEs: the files of a Whisper
// model. Progress goes to standard error as "progress 0.250" lines.
// Exit status 0 on success, 1 when the download failed, 2 on a wrong
// command line.

#include "speech/hub/hub.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace hub = tolvo::speech::hub;

const std::vector<std::string> kWhisperFiles = {
    "config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
    "merges.txt",  "added_tokens.json",      "normalizer.json",          "model.safetensors"};

int usage() {
  std::fprintf(stderr, "usage: tolvo-fetch-model REPO CACHE_DIR [--link PATH] [FILE...]\n");
  return 2;
}

// Points `link` at `target` through a temporary link and a rename, so that
// a reader never finds it missing.
bool replaceLink(const std::string& link, const std::string& target) {
  const std::string temporary = link + ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the link %s: %s\n", link.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string repo = argv[1];
  hub::Settings settings = hub::Settings::fromEnvironment();
  settings.cacheDir = argv[2];
  std::string link;
  std::vector<std::string> files;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--link") {
      if (++i >= argc) return usage();
      link = argv[i];
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) files = kWhisperFiles;

  auto folder = hub::download(settings, hub::ModelName::parse(repo), files, [](double fraction) {
    std::fprintf(stderr, "progress %.3f\n", fraction);
  });
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().text.c_str());
    return 1;
  }
  std::error_code error;
  const std::string absolute = std::filesystem::absolute(*folder, error).string();
  if (!link.empty() && !replaceLink(link, error ? *folder : absolute)) return 1;
  std::printf("%s\n", folder->c_str());
  return 0;
}
