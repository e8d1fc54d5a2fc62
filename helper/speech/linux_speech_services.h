#pragma once
// The speech services of the engine chosen for this process
// (engine_choice.h): the neural recognizer, pocketsphinx, or a local
// whisper server. The choice is made when a speech command first asks (so
// other commands never look at models), on the command's thread; nothing
// is ever downloaded.

#include "helper/speech/speech_recognizer.h"

#include <memory>

namespace tolvo::helper {

std::unique_ptr<SpeechServices> linuxSpeechServices();

}  // namespace tolvo::helper
