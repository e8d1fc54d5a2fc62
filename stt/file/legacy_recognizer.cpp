#include "stt/file/legacy_recognizer.h"

#include <thread>

namespace tolvo::stt {

void LegacyRecognizer::requestAuthorization(std::function<void(int)> handler) {
  const int status = authorizationStatus();
  std::thread([handler = std::move(handler), status] { handler(status); }).detach();
}

std::unique_ptr<LegacySpeechRecognizer> LegacyRecognizer::recognizer(const Locale&) {
  return nullptr;
}

}  // namespace tolvo::stt
