#pragma once
// The speech checks on the neural recognizer on the device
// (speech/neural_engine.h): the model TOLVO_STT_MODEL names, a hub
// repository or a local folder (unset: tolvo-stt's default model). The
// helper never downloads one (tolvo-stt --ensure-model does): a model that
// is not complete on this machine is never available. The model loads in
// this process on the first question of a speech command (a damaged one
// is an error, never a crash), once for the probe's check and the
// recognition; its locales are those of the model's languages. It uses at
// most 4 threads (fewer when TOLVO_STT_THREADS says so).

#include "helper/speech/engine_speech.h"
#include "speech/neural_engine.h"

#include <memory>

namespace tolvo::helper {

std::shared_ptr<EngineSource> neuralSource(speech::NeuralModel model);

}  // namespace tolvo::helper
