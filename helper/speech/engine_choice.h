#pragma once
// Which engine stands in for the system recognizer, chosen as tolvo-stt
// chooses its engine: TOLVO_STT_ENGINE names it ("whisper", the neural
// recognizer on the device; "pocketsphinx"; "server", the local whisper
// server of TOLVO_STT_URL). Unset or empty: the server when TOLVO_STT_URL
// is set, else the neural recognizer when its model is installed, else
// pocketsphinx. Nothing is ever downloaded to decide.
//
// Pure; any thread.

#include <functional>
#include <string>

namespace tolvo::helper {

enum class SpeechEngineKind { whisper, pocketsphinx, server, unknown };

struct SpeechEngineChoice {
  SpeechEngineKind kind = SpeechEngineKind::pocketsphinx;
  // The value of TOLVO_STT_ENGINE when it names no engine.
  std::string unknownName;
  bool operator==(const SpeechEngineChoice&) const = default;
};

// `environment` reads a variable (nullptr when unset); `neuralInstalled`
// says whether the neural model is complete on this machine, asked only
// when the choice depends on it.
SpeechEngineChoice chooseSpeechEngine(const std::function<const char*(const char*)>& environment,
                                      const std::function<bool()>& neuralInstalled);

}  // namespace tolvo::helper
