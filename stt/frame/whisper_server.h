#pragma once
// The pure parts of the whisper-server engine now live in the speech
// library (speech/whisper_server_client.h, speech/utterance_cuts.h); these
// names stay for the helper's tests until they include those.

#include "speech/whisper_server_client.h"

namespace tolvo::stt {

inline constexpr double kServerRate = speech::kEngineRate;
using speech::confidenceOfLogprob;
using speech::wavFile;

}  // namespace tolvo::stt
