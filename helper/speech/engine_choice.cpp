#include "helper/speech/engine_choice.h"

namespace tolvo::helper {

namespace {

constexpr const char* kEngineVariable = "TOLVO_STT_ENGINE";
constexpr const char* kServerVariable = "TOLVO_STT_URL";

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

SpeechEngineChoice chooseSpeechEngine(const std::function<const char*(const char*)>& environment,
                                      const std::function<bool()>& neuralInstalled) {
  const char* named = environment(kEngineVariable);
  if (isSet(named)) {
    const std::string name = named;
    if (name == "whisper") return {SpeechEngineKind::whisper, ""};
    if (name == "pocketsphinx") return {SpeechEngineKind::pocketsphinx, ""};
    if (name == "server") return {SpeechEngineKind::server, ""};
    return {SpeechEngineKind::unknown, name};
  }
  if (isSet(environment(kServerVariable))) return {SpeechEngineKind::server, ""};
  if (neuralInstalled()) return {SpeechEngineKind::whisper, ""};
  return {SpeechEngineKind::pocketsphinx, ""};
}

}  // namespace tolvo::helper
