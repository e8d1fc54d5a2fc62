#include "stt/frame/linux_speech_engine.h"

#include "common/process_guard.h"
#include "stt/frame/output.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace tolvo::stt {

namespace {

bool debugTrace() { return std::getenv("TOLVO_DEBUG") != nullptr; }

}  // namespace

std::vector<ModelPaths> findModels(const std::string& folder) {
  std::vector<ModelPaths> models;
  for (auto& files : speech::findModels(folder)) {
    ModelPaths model;
    static_cast<speech::ModelFiles&>(model) = std::move(files);
    model.locale = Locale(std::filesystem::path(model.folder).filename().string());
    models.push_back(std::move(model));
  }
  return models;
}

std::optional<size_t> matchLocale(const std::vector<Locale>& supported, const Locale& request) {
  for (size_t i = 0; i < supported.size(); ++i)
    if (supported[i].bcp47() == request.bcp47()) return i;
  if (request.language().empty()) return std::nullopt;
  std::optional<size_t> sameLanguage;
  for (size_t i = 0; i < supported.size(); ++i) {
    if (supported[i].language() != request.language()) continue;
    if (!request.region().empty() && supported[i].region() == request.region()) return i;
    if (!sameLanguage) sameLanguage = i;
  }
  return sameLanguage;
}

// ---- decoder -------------------------------------------------------------

Expected<std::shared_ptr<Decoder>> Decoder::load(const ModelPaths& model) {
  if (debugTrace())
    Out::err("loading speech model " + model.locale.bcp47() + " from " + model.folder);
  const std::string failure = "cannot load the speech model in " + model.folder;
  // pocketsphinx exits or crashes on some damaged model files; the
  // supervisor then writes the mode's line (process_guard.h).
  const auto [code, line] = Out::loadFailureLine(failure);
  const LastWords lastWords(code, line);
  speech::LoadedDecoder loaded = speech::loadDecoder(model);
  if (loaded.decoder == nullptr) {
    if (debugTrace()) Out::err("speech model " + model.folder + ": " + loaded.error);
    return EngineError{failure};
  }
  return std::shared_ptr<Decoder>(new Decoder(loaded.decoder, loaded.frameRate));
}

Decoder::~Decoder() { ps_free(ps_); }

AttributedText Decoder::hypothesis(const AttributeOptions& attributes, double offset) const {
  AttributedText text;
  logmath_t* logmath = ps_get_logmath(ps_);
  for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* raw = ps_seg_word(seg);
    const std::string word = speech::spokenWord(raw != nullptr ? raw : "");
    if (word.empty()) continue;
    int startFrame = 0;
    int endFrame = 0;
    ps_seg_frames(seg, &startFrame, &endFrame);
    int32 acoustic = 0, language = 0, backoff = 0;
    const int32 logPosterior = ps_seg_prob(seg, &acoustic, &language, &backoff);
    Run run{word, std::nullopt, std::nullopt};
    if (attributes.audioTimeRange) {
      const double start = offset + startFrame / frameRate_;
      const double end = offset + (endFrame + 1) / frameRate_;
      run.audioTimeRange = TimeRange{start, std::max(0.0, end - start)};
    }
    if (attributes.transcriptionConfidence) {
      const double confidence = logmath_exp(logmath, logPosterior);
      if (std::isfinite(confidence)) run.confidence = std::clamp(confidence, 0.0, 1.0);
    }
    if (!text.runs.empty()) text.runs.push_back(Run{" ", std::nullopt, std::nullopt});
    text.runs.push_back(std::move(run));
  }
  return text;
}

// ---- modules -------------------------------------------------------------

Expected<std::optional<double>> LinuxTranscriber::analyzeFile(AudioFile&, Decoder&) {
  return EngineError{"this transcriber does not take audio files"};
}

Status LinuxTranscriber::finalizeFile(double) {
  results().finish();
  return std::nullopt;
}

Status LinuxTranscriber::analyzeSequence(InputSequence&, Decoder&) {
  return EngineError{"this transcriber does not take audio streams"};
}

Status LinuxTranscriber::finalizeSequence() {
  results().finish();
  return std::nullopt;
}

void LinuxTranscriber::cancel() { results().finish(); }

Expected<std::optional<double>> FileTranscriberModule::analyzeFile(AudioFile& file,
                                                                  Decoder& decoder) {
  auto samples = decoderSamples(file);
  if (!samples) return samples.error();
  const std::vector<int16_t>& audio = samples.value();
  if (audio.empty()) return std::optional<double>();

  std::lock_guard<std::mutex> lock(decoder.busy());
  ps_decoder_t* ps = decoder.ps();
  // A new stream per file, so that times start again at zero; the whole file
  // is one utterance so that feature normalisation sees all of it.
  if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
    return EngineError{"the decoder cannot start an utterance"};
  if (ps_process_raw(ps, audio.data(), audio.size(), FALSE, TRUE) < 0) {
    ps_end_utt(ps);
    return EngineError{"the decoder cannot process the audio"};
  }
  if (ps_end_utt(ps) < 0) return EngineError{"the decoder cannot finish the utterance"};

  TranscriptionResult result;
  result.isFinal = true;
  result.text = decoder.hypothesis(settings().attributeOptions, 0.0);
  const double seconds = static_cast<double>(audio.size()) / kDecoderRate;
  result.range = TimeRange{0.0, seconds};
  results().push(std::move(result));
  return std::optional<double>(seconds);
}

// ---- analyzer ------------------------------------------------------------

namespace {

class LinuxAnalyzer : public Analyzer {
 public:
  LinuxAnalyzer(LinuxSpeechEngine& engine, std::vector<LinuxTranscriber*> modules,
                ModelRetention retention)
      : engine_(engine), modules_(std::move(modules)), retention_(retention) {}

  Status prepareToAnalyze(const std::optional<AudioFormat>&) override {
    for (auto* module : modules_) {
      auto decoder = decoderOf(*module);
      if (!decoder) return decoder.error();
    }
    return std::nullopt;
  }

  Expected<std::optional<double>> analyzeFile(AudioFile& file) override {
    std::optional<double> last;
    for (auto* module : modules_) {
      auto decoder = decoderOf(*module);
      if (!decoder) return decoder.error();
      auto analysed = module->analyzeFile(file, *decoder.value());
      if (!analysed) return analysed.error();
      if (analysed.value()) last = std::max(last.value_or(0.0), *analysed.value());
    }
    return last;
  }

  Status finalizeAndFinish(double through) override {
    Status first;
    for (auto* module : modules_)
      if (Status error = module->finalizeFile(through); error && !first) first = error;
    return first;
  }

  void cancelAndFinishNow() override {
    for (auto* module : modules_) module->cancel();
  }

  Status analyzeSequence(InputSequence& input) override {
    if (modules_.size() != 1) return EngineError{"a stream takes exactly one transcriber"};
    auto decoder = decoderOf(*modules_.front());
    if (!decoder) return decoder.error();
    return modules_.front()->analyzeSequence(input, *decoder.value());
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    Status first;
    for (auto* module : modules_)
      if (Status error = module->finalizeSequence(); error && !first) first = error;
    return first;
  }

 private:
  Expected<std::shared_ptr<Decoder>> decoderOf(LinuxTranscriber& module) {
    if (!module.model())
      return EngineError{"no speech model installed for " + module.settings().locale.bcp47()};
    const std::string key = module.model()->folder;
    if (auto it = decoders_.find(key); it != decoders_.end()) return it->second;
    auto decoder = engine_.decoderFor(*module.model(), retention_);
    if (decoder) decoders_[key] = decoder.value();
    return decoder;
  }

  LinuxSpeechEngine& engine_;
  std::vector<LinuxTranscriber*> modules_;
  ModelRetention retention_;
  std::map<std::string, std::shared_ptr<Decoder>> decoders_;
};

}  // namespace

// ---- engine --------------------------------------------------------------

LinuxSpeechEngine::LinuxSpeechEngine(std::string folder) : models_(findModels(folder)) {}

// A transcriber of a locale the engine deems equivalent to a supported one
// (en-GB for en-US) uses that locale's model, as the modes do after
// resolving the locale; so the status report says installed for it too.
std::optional<ModelPaths> LinuxSpeechEngine::modelFor(const Locale& locale) const {
  std::vector<Locale> locales;
  for (const auto& model : models_) locales.push_back(model.locale);
  if (auto index = matchLocale(locales, locale)) return models_[*index];
  return std::nullopt;
}

std::optional<Locale> LinuxSpeechEngine::supportedLocale(const Locale& equivalentTo) {
  const auto supported = supportedLocales();
  if (auto index = matchLocale(supported, equivalentTo)) return supported[*index];
  return std::nullopt;
}

std::vector<Locale> LinuxSpeechEngine::supportedLocales() {
  std::vector<Locale> locales;
  for (const auto& model : models_) locales.push_back(model.locale);
  return locales;
}

std::unique_ptr<Transcriber> LinuxSpeechEngine::makeTranscriber(
    const TranscriberSettings& settings) {
  auto model = modelFor(settings.locale);
  if (settings.reportingOptions.volatileResults)
    return makeProgressiveTranscriber(settings, std::move(model));
  return std::make_unique<FileTranscriberModule>(settings, std::move(model));
}

AssetStatus LinuxSpeechEngine::assetStatus(const Modules& modules) {
  for (const auto* module : modules) {
    const auto* native = dynamic_cast<const LinuxTranscriber*>(module);
    if (native == nullptr || !native->model()) return AssetStatus::unsupported;
  }
  return AssetStatus::installed;
}

Expected<std::unique_ptr<InstallationRequest>> LinuxSpeechEngine::assetInstallationRequest(
    const Modules&) {
  // Models come with the system's packages; there is nothing to download.
  return std::unique_ptr<InstallationRequest>();
}

std::optional<AudioFormat> LinuxSpeechEngine::bestAvailableAudioFormat(const Modules& modules) {
  if (modules.empty() || assetStatus(modules) != AssetStatus::installed) return std::nullopt;
  return AudioFormat{kDecoderRate, kDecoderChannels};
}

std::unique_ptr<Analyzer> LinuxSpeechEngine::makeAnalyzer(
    const Modules& modules, const std::optional<AnalyzerOptions>& options) {
  std::vector<LinuxTranscriber*> native;
  for (auto* module : modules)
    if (auto* m = dynamic_cast<LinuxTranscriber*>(module)) native.push_back(m);
  return std::make_unique<LinuxAnalyzer>(
      *this, std::move(native), options ? options->modelRetention : ModelRetention::whileInUse);
}

Expected<std::unique_ptr<AudioFile>> LinuxSpeechEngine::openAudioFile(const std::string& path) {
  return openSndfile(path);
}

Expected<std::shared_ptr<Decoder>> LinuxSpeechEngine::decoderFor(const ModelPaths& model,
                                                                 ModelRetention retention) {
  std::lock_guard<std::mutex> lock(retainedMutex_);
  if (auto it = retained_.find(model.folder); it != retained_.end()) return it->second;
  auto decoder = Decoder::load(model);
  if (decoder && retention == ModelRetention::processLifetime)
    retained_[model.folder] = decoder.value();
  return decoder;
}

}  // namespace tolvo::stt
