#include "helper/speech/linux_whisper_server_speech.h"

#include "helper/speech/linux_audio_samples.h"

namespace tolvo::helper {

namespace {

class ServerSource final : public EngineSource {
 public:
  explicit ServerSource(speech::WhisperServerConfig config)
      : name_("the whisper server at " + config.url), engine_(std::move(config)) {}
  speech::UtteranceEngine& engine() override { return engine_; }
  bool takesEveryLanguage() const override { return true; }
  std::vector<std::string> languages() override { return {}; }
  speech::Result<std::vector<int16_t>> readAudio(const std::string& path) override {
    return fileSamples(path);
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  speech::WhisperServerClient engine_;
};

}  // namespace

std::shared_ptr<EngineSource> whisperServerSource(std::optional<speech::WhisperServerConfig> config) {
  if (!config) return unusableSource("the whisper server", "TOLVO_STT_URL names no server");
  return std::make_shared<ServerSource>(std::move(*config));
}

}  // namespace tolvo::helper
