#include "stt/frame/engine_choice.h"

namespace tolvo::stt {

std::variant<EngineKind, std::string> chooseEngine(const std::optional<std::string>& engine,
                                                   const std::optional<std::string>& url) {
  const bool hasUrl = url && !url->empty();
  if (!engine || engine->empty()) return hasUrl ? EngineKind::server : EngineKind::whisper;
  if (*engine == "whisper") return EngineKind::whisper;
  if (*engine == "pocketsphinx") return EngineKind::pocketsphinx;
  if (*engine == "server") {
    if (!hasUrl) return std::string("TOLVO_STT_ENGINE=server needs TOLVO_STT_URL, the server's API base");
    return EngineKind::server;
  }
  return "unknown TOLVO_STT_ENGINE " + *engine + " (whisper, pocketsphinx or server)";
}

}  // namespace tolvo::stt
