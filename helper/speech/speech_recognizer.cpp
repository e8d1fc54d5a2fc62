#include "helper/speech/speech_recognizer.h"

#include <filesystem>
#include <system_error>

namespace tolvo::helper {

bool PermissionFreeSpeechServices::fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace tolvo::helper
