#pragma once
// Which speech engine tolvo-stt runs: TOLVO_STT_ENGINE names it
// ("whisper", the neural recognizer on the device; "pocketsphinx"; or
// "server", a local whisper server at TOLVO_STT_URL). Unset or empty: the
// server when TOLVO_STT_URL is set and not empty (as before the neural
// recognizer), otherwise whisper. The legacy recognizer (--legacy) is
// pocketsphinx whatever the choice.
//
// Pure; any thread.

#include <optional>
#include <string>
#include <variant>

namespace tolvo::stt {

enum class EngineKind { whisper, pocketsphinx, server };

// The fatal line's code for a configuration the program cannot run with,
// the same as for a command line it cannot use.
inline constexpr int kConfigurationCode = 2;

// The engine for the two variables' values (absent when unset), or the
// message of the fatal line: an unknown name, or the server without a URL.
std::variant<EngineKind, std::string> chooseEngine(const std::optional<std::string>& engine,
                                                   const std::optional<std::string>& url);

}  // namespace tolvo::stt
