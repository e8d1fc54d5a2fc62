#include "stt/frame/linux_speech_engine.h"

#include "common/process_guard.h"
#include "stt/frame/output.h"

#include "speech/utterance_cuts.h"

#include <pocketsphinx.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/genrand.h>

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

Expected<std::shared_ptr<Decoder>> Decoder::load(const ModelPaths& model, speech::DecoderUse use) {
  if (debugTrace())
    Out::err("loading speech model " + model.locale.bcp47() + " from " + model.folder);
  const std::string failure = "cannot load the speech model in " + model.folder;
  // pocketsphinx exits or crashes on some damaged model files; the
  // supervisor then writes the mode's line (process_guard.h).
  const auto [code, line] = Out::loadFailureLine(failure);
  const LastWords lastWords(code, line);
  speech::LoadedDecoder loaded = speech::loadDecoder(model, use);
  if (loaded.decoder == nullptr) {
    if (debugTrace()) Out::err("speech model " + model.folder + ": " + loaded.error);
    return EngineError{failure};
  }
  return std::shared_ptr<Decoder>(new Decoder(loaded.decoder, loaded.frameRate));
}

Decoder::~Decoder() {
  if (wholeUtteranceFrontEnd_ != nullptr) fe_free(wholeUtteranceFrontEnd_);
  ps_free(ps_);
}

fe_t* Decoder::wholeUtteranceFrontEnd() {
  if (wholeUtteranceFrontEnd_ != nullptr) return wholeUtteranceFrontEnd_;
  // The decoder's configuration holds the model's front-end parameters; the
  // flag is put back at once, as only a front end made now reads it.
  cmd_ln_t* config = ps_get_config(ps_);
  const long removeSilence = cmd_ln_int_r(config, "-remove_silence");
  cmd_ln_set_int_r(config, "-remove_silence", FALSE);
  wholeUtteranceFrontEnd_ = fe_init_auto_r(config);
  cmd_ln_set_int_r(config, "-remove_silence", removeSilence);
  return wholeUtteranceFrontEnd_;
}

AttributedText Decoder::hypothesis(const AttributeOptions& attributes, double offsetFrames) const {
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
      const double start = (offsetFrames + startFrame) / frameRate_;
      const double end = (offsetFrames + endFrame + 1) / frameRate_;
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

namespace {

// Decodes `samples` as one utterance with the feature normalisation of the
// utterance itself, on a new decoder stream so that frames count from its
// start; the words' times are shifted by `offsetFrames`.
Expected<AttributedText> decodeUtterance(Decoder& decoder, const std::vector<int16_t>& samples,
                                         const AttributeOptions& attributes,
                                         double offsetFrames) {
  ps_decoder_t* ps = decoder.ps();
  fe_t* fe = decoder.wholeUtteranceFrontEnd();
  if (fe == nullptr) return EngineError{"the decoder cannot make its front end"};
  mfcc_t** cepstra = nullptr;
  int32 frames = 0;
  // A new stream of the front end, so that its noise estimate starts
  // again for every utterance, as it does in the decoder's stream.
  fe_start_stream(fe);
  if (fe_start_utt(fe) < 0 ||
      fe_process_utt(fe, samples.data(), samples.size(), &cepstra, &frames) < 0)
    return EngineError{"the decoder cannot process the audio"};
  // The samples past the last whole frame make at most one more frame,
  // which the utterance can do without.
  std::vector<mfcc_t> rest(static_cast<size_t>(fe_get_output_size(fe)));
  int32 restFrames = 0;
  fe_end_utt(fe, rest.data(), &restFrames);
  Status failure;
  if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
    failure = EngineError{"the decoder cannot start an utterance"};
  else if (ps_process_cep(ps, cepstra, frames, FALSE, TRUE) < 0)
    failure = EngineError{"the decoder cannot process the audio"};
  if (cepstra != nullptr) fe_free_2d(cepstra);
  if (failure) {
    ps_end_utt(ps);
    return *failure;
  }
  if (ps_end_utt(ps) < 0) return EngineError{"the decoder cannot finish the utterance"};
  return decoder.hypothesis(attributes, offsetFrames);
}

}  // namespace

void Decoder::resetForAnalysis() { genrand_seed(kDitherSeed); }

Expected<std::optional<double>> FileTranscriberModule::analyzeFile(AudioFile& file,
                                                                  Decoder& decoder) {
  DecoderSampleReader reader(file);
  if (Status error = reader.start()) return *error;
  std::lock_guard<std::mutex> lock(decoder.busy());
  // Making the front end seeds the dither's generator itself: it is made
  // first, so that the seed set next holds for the first file as for later.
  if (decoder.wholeUtteranceFrontEnd() == nullptr)
    return EngineError{"the decoder cannot make its front end"};
  decoder.resetForAnalysis();

  speech::UtteranceCutter cutter(static_cast<size_t>(kMinCutSeconds * kDecoderRate),
                         static_cast<size_t>(kMaxFileUtteranceSeconds * kDecoderRate),
                         static_cast<size_t>(kQuietWindowSeconds * kDecoderRate));
  bool anyWords = false;
  // Each utterance with words is one final result; the ones after the first
  // begin with the space that separates them from the words before.
  auto decode = [&](const speech::UtteranceCutter::Utterance& utterance) -> Status {
    if (utterance.samples.empty()) return std::nullopt;
    const double start = static_cast<double>(utterance.start) / kDecoderRate;
    const double offsetFrames =
        static_cast<double>(utterance.start) * decoder.frameRate() / kDecoderRate;
    auto words =
        decodeUtterance(decoder, utterance.samples, settings().attributeOptions, offsetFrames);
    if (!words) return words.error();
    if (words.value().runs.empty()) return std::nullopt;
    TranscriptionResult result;
    result.isFinal = true;
    if (anyWords) result.text.runs.push_back(Run{" ", std::nullopt, std::nullopt});
    result.text.append(words.value());
    result.range = TimeRange{start, static_cast<double>(utterance.samples.size()) / kDecoderRate};
    results().push(std::move(result));
    anyWords = true;
    return std::nullopt;
  };

  std::vector<int16_t> piece;
  size_t total = 0;
  for (;;) {
    if (Status error = reader.next(piece)) return *error;
    if (piece.empty()) break;
    total += piece.size();
    for (const auto& utterance : cutter.append(piece.data(), piece.size()))
      if (Status error = decode(utterance)) return *error;
  }
  if (Status error = decode(cutter.finish())) return *error;
  if (total == 0) return std::optional<double>();
  return std::optional<double>(static_cast<double>(total) / kDecoderRate);
}

// ---- analyzer ------------------------------------------------------------

namespace {

class LinuxAnalyzer : public Analyzer {
 public:
  LinuxAnalyzer(LinuxSpeechEngine& engine, std::vector<LinuxTranscriber*> modules,
                ModelRetention retention)
      : engine_(engine), modules_(std::move(modules)), retention_(retention) {}
  ~LinuxAnalyzer() override {
    disarm();
    for (auto& [folder, decoder] : decoders_) engine_.setAside(std::move(decoder));
  }
  LinuxAnalyzer(const LinuxAnalyzer&) = delete;
  LinuxAnalyzer& operator=(const LinuxAnalyzer&) = delete;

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
      armFor(*module);
      auto analysed = module->analyzeFile(file, *decoder.value());
      disarm();
      if (!analysed) return analysed.error();
      if (analysed.value()) last = std::max(last.value_or(0.0), *analysed.value());
    }
    return last;
  }

  Status finalizeAndFinish(double through) override {
    Status first;
    for (auto* module : modules_)
      if (Status error = module->finalizeFile(through); error && !first) first = error;
    disarm();
    return first;
  }

  void cancelAndFinishNow() override {
    for (auto* module : modules_) module->cancel();
  }

  Status analyzeSequence(InputSequence& input) override {
    if (modules_.size() != 1) return EngineError{"a stream takes exactly one transcriber"};
    auto decoder = decoderOf(*modules_.front());
    if (!decoder) return decoder.error();
    // The stream's utterances are decoded until its end is finalized.
    armFor(*modules_.front());
    return modules_.front()->analyzeSequence(input, *decoder.value());
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    Status first;
    for (auto* module : modules_)
      if (Status error = module->finalizeSequence(); error && !first) first = error;
    disarm();
    return first;
  }

 private:
  // While the library decodes, a crash inside it (a model damaged in a way
  // that its load did not show) still gets the job's line (Out::
  // decodeFailureLine) from the supervisor.
  void armFor(const LinuxTranscriber& module) {
    const std::string folder = module.model() ? module.model()->folder : std::string();
    const auto [code, line] = Out::decodeFailureLine(
        "the speech decoder crashed on this audio; the speech model in " + folder +
        " may be damaged");
    armLastWords(code, line);
    armed_ = true;
  }
  void disarm() {
    if (armed_) disarmLastWords();
    armed_ = false;
  }

  // The modules of one model share its decoder: one made for live
  // streams when they all decode streams, else one for whole files (which
  // serves streams too).
  Expected<std::shared_ptr<Decoder>> decoderOf(LinuxTranscriber& module) {
    if (!module.model())
      return EngineError{"no speech model installed for " + module.settings().locale.bcp47()};
    const std::string key = module.model()->folder;
    if (auto it = decoders_.find(key); it != decoders_.end()) return it->second;
    const bool streamsOnly = std::all_of(modules_.begin(), modules_.end(), [&](LinuxTranscriber* m) {
      return !m->model() || m->model()->folder != key ||
             m->decoderUse() == speech::DecoderUse::liveStreams;
    });
    auto decoder = engine_.decoderFor(
        *module.model(), streamsOnly ? speech::DecoderUse::liveStreams : speech::DecoderUse::wholeFiles,
        retention_);
    if (decoder) decoders_[key] = decoder.value();
    return decoder;
  }

  LinuxSpeechEngine& engine_;
  std::vector<LinuxTranscriber*> modules_;
  ModelRetention retention_;
  std::map<std::string, std::shared_ptr<Decoder>> decoders_;
  bool armed_ = false;
};

}  // namespace

// ---- engine --------------------------------------------------------------

LinuxSpeechEngine::LinuxSpeechEngine(std::string folder, ModelCheck check)
    : models_(findModels(folder)), check_(check) {}

std::optional<std::string> LinuxSpeechEngine::damageOf(const ModelPaths& model) {
  if (check_ != ModelCheck::loads) return std::nullopt;
  std::lock_guard<std::mutex> lock(checkedMutex_);
  if (auto it = checked_.find(model.folder); it != checked_.end()) return it->second;
  auto damage = speech::whyModelDoesNotLoad(model, kModelCheckWait);
  if (damage && debugTrace()) Out::err("speech model " + model.folder + ": " + *damage);
  checked_[model.folder] = damage;
  return damage;
}

std::vector<Locale> LinuxSpeechEngine::installedLocales() {
  std::vector<Locale> locales;
  for (const auto& model : models_)
    if (!damageOf(model)) locales.push_back(model.locale);
  return locales;
}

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

// A model that does not load is one that its package can provide again:
// supported, not installed.
AssetStatus LinuxSpeechEngine::assetStatus(const Modules& modules) {
  bool loads = true;
  for (const auto* module : modules) {
    const auto* native = dynamic_cast<const LinuxTranscriber*>(module);
    if (native == nullptr || !native->model()) return AssetStatus::unsupported;
    if (damageOf(*native->model())) loads = false;
  }
  return loads ? AssetStatus::installed : AssetStatus::supported;
}

Expected<std::unique_ptr<InstallationRequest>> LinuxSpeechEngine::assetInstallationRequest(
    const Modules& modules) {
  // Models come with the system's packages; there is nothing to download,
  // and a damaged one is mended by installing its package again.
  for (const auto* module : modules) {
    const auto* native = dynamic_cast<const LinuxTranscriber*>(module);
    if (native == nullptr || !native->model()) continue;
    const ModelPaths& model = *native->model();
    const auto damage = damageOf(model);
    if (!damage) continue;
    const auto package = speech::packageOwning(
        {model.acousticModel + "/mdef", model.languageModel, model.dictionary});
    if (package)
      return EngineError{"the packaged speech model in " + model.folder + " is damaged (" +
                         *damage + "); reinstall the package " + *package +
                         " (apt-get install --reinstall " + *package + ")"};
    return EngineError{"the speech model in " + model.folder + " is damaged (" + *damage +
                       "); replace its files"};
  }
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

void LinuxSpeechEngine::setAside(std::shared_ptr<Decoder> decoder) {
  {
    std::lock_guard<std::mutex> lock(setAsideMutex_);
    std::swap(setAside_, decoder);
  }
  // The one set aside before, freed here, outside the lock.
  decoder.reset();
}

Expected<std::shared_ptr<Decoder>> LinuxSpeechEngine::decoderFor(const ModelPaths& model,
                                                                 speech::DecoderUse use,
                                                                 ModelRetention retention) {
  std::lock_guard<std::mutex> lock(retainedMutex_);
  const auto key = std::make_pair(model.folder, use);
  if (auto it = retained_.find(key); it != retained_.end()) return it->second;
  auto decoder = Decoder::load(model, use);
  if (decoder && retention == ModelRetention::processLifetime)
    retained_[key] = decoder.value();
  return decoder;
}

}  // namespace tolvo::stt
