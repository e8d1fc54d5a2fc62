// The module of the progressive preset. Until live decoding lands it takes
// no stream: analyzeSequence reports that (the base class's answer).

#include "stt/frame/linux_speech_engine.h"

namespace tolvo::stt {

std::unique_ptr<LinuxTranscriber> makeProgressiveTranscriber(const TranscriberSettings& settings,
                                                             std::optional<ModelPaths> model) {
  return std::make_unique<LinuxTranscriber>(settings, std::move(model));
}

}  // namespace tolvo::stt
