#include "helper/speech/linux_neural_speech.h"

#include "helper/speech/linux_audio_samples.h"

namespace tolvo::helper {

namespace {

class NeuralSource final : public EngineSource {
 public:
  explicit NeuralSource(speech::NeuralModel model)
      : name_("whisper " + model.name), engine_(std::move(model)) {}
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
