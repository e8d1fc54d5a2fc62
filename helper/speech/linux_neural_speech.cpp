#include "helper/speech/linux_neural_speech.h"

#include "helper/speech/linux_audio_samples.h"

#include <algorithm>

namespace tolvo::helper {

namespace {

// The recognizer's matrix threads for one short file: beyond a few, the
// threads mostly wait for each other, and on a busy machine they cost far
// more than they give (a 2 s clip on whisper-tiny with 15 cores at a load
// of 50: 1.1-1.2 s with 2 or 4 threads, 3.2 s with 8, 7.2 s with 15).
constexpr int kMaxThreads = 4;

class NeuralSource final : public EngineSource {
 public:
  explicit NeuralSource(speech::NeuralModel model)
      : name_("whisper " + model.name),
        engine_(std::move(model), std::min(speech::whisper::defaultThreads(), kMaxThreads)) {}
  speech::UtteranceEngine& engine() override { return engine_; }
  bool takesEveryLanguage() const override { return false; }
  std::vector<std::string> languages() override {
    auto languages = engine_.languages();
    return languages ? std::move(languages.value()) : std::vector<std::string>{};
  }
  speech::Result<std::vector<int16_t>> readAudio(const std::string& path) override {
    return fileSamples(path);
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  speech::NeuralEngine engine_;
};

}  // namespace

std::shared_ptr<EngineSource> neuralSource(speech::NeuralModel model) {
  return std::make_shared<NeuralSource>(std::move(model));
}

}  // namespace tolvo::helper
