#include "speech/neural_engine.h"

#include "speech/audio_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace tolvo::speech {

namespace {

constexpr const char* kModelVariable = "TOLVO_STT_MODEL";
constexpr const char* kEnglishOnlySuffix = ".en";
constexpr const char* kGenerationConfig = "generation_config.json";
// A download that receives nothing this long fails, unless
// HF_HUB_DOWNLOAD_TIMEOUT says otherwise: tolvo-stt's serve mode has no
// watchdog, and a stalled download must not hold it for ever.
constexpr double kStallSeconds = 30;
constexpr const char* kStallVariable = "HF_HUB_DOWNLOAD_TIMEOUT";

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last part of a repository or folder name, without trailing slashes.
std::string baseName(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Word times are multiples of the model's 0.02 s steps; written to the
// hundredth they read as such (4.6, not 4.6000000000000005) and lose
// nothing.
constexpr double kTimeResolution = 100;

double roundedTime(double seconds) {
  return std::round(seconds * kTimeResolution) / kTimeResolution;
}

Transcription transcriptionOf(whisper::Transcript transcript) {
  Transcription out;
  out.language = std::move(transcript.language);
  out.text = std::move(transcript.text);
  out.words.reserve(transcript.words.size());
  for (auto& word : transcript.words)
    out.words.push_back(TimedWord{std::move(word.text), roundedTime(word.start),
                                  roundedTime(word.end), std::clamp(word.probability, 0.0, 1.0)});
  return out;
}

// The recognizer's options every kind of request shares.
whisper::Options optionsFor(const std::string& language, const std::string& prompt, double offset,
                            Cancellation* cancellation) {
  whisper::Options options;
  options.language = language;
  options.prompt = prompt;
  options.offset = offset;
  options.cancellation = cancellation;
  return options;
}

}  // namespace

const std::vector<std::string>& neuralModelFiles() {
  static const std::vector<std::string> files = {
      "config.json",      "generation_config.json", "preprocessor_config.json", "vocab.json",
      "merges.txt",       "added_tokens.json",      "model.safetensors",
  };
  return files;
}

NeuralModel NeuralModel::fromEnvironment() {
  const char* value = std::getenv(kModelVariable);
  hub::Settings settings = hub::Settings::fromEnvironment();
  const char* stall = std::getenv(kStallVariable);
  if (stall == nullptr || *stall == '\0') settings.stallTimeoutSeconds = kStallSeconds;
  return named(value != nullptr && *value != '\0' ? value : kDefaultModel, std::move(settings));
}

NeuralModel NeuralModel::named(const std::string& name, hub::Settings settings) {
  return NeuralModel{name, hub::ModelName::parse(name), std::move(settings)};
}

bool NeuralModel::englishOnly() const {
  return endsWith(baseName(model.isFolder() ? model.folder : model.repo), kEnglishOnlySuffix);
}

std::optional<std::string> NeuralModel::installedFolder() const {
  return hub::installedFolder(settings, model, neuralModelFiles());
}

Result<std::string> NeuralModel::install(const hub::ProgressHandler& progress,
                                         Cancellation* cancellation) const {
  return hub::download(settings, model, neuralModelFiles(), progress, cancellation);
}

Result<std::vector<std::string>> modelLanguages(const std::string& folder) {
  const std::string path = folder + "/" + kGenerationConfig;
  std::ifstream in(path);
  if (!in) return Error{"cannot read " + path};
  std::stringstream text;
  text << in.rdbuf();
  const auto root = nlohmann::json::parse(text.str(), nullptr, false);
  if (!root.is_object()) return Error{path + " is not JSON"};
  const auto multilingual = root.find("is_multilingual");
  const auto table = root.find("lang_to_id");
  if ((multilingual != root.end() && multilingual->is_boolean() && !multilingual->get<bool>()) ||
      table == root.end())
    return std::vector<std::string>{"en"};
  if (!table->is_object()) return Error{path + ": lang_to_id is not an object"};
  std::vector<std::pair<int64_t, std::string>> tokens;
  for (const auto& [written, id] : table->items()) {
    // "<|en|>" -> "en".
    if (!id.is_number_integer() || written.size() < 5 || written.rfind("<|", 0) != 0 ||
        !endsWith(written, "|>"))
      return Error{path + ": lang_to_id entry " + written + " is not a language token"};
    tokens.emplace_back(id.get<int64_t>(), written.substr(2, written.size() - 4));
  }
  std::sort(tokens.begin(), tokens.end());
  std::vector<std::string> codes;
  for (auto& [id, code] : tokens) codes.push_back(std::move(code));
  return codes;
}

NeuralEngine::NeuralEngine(NeuralModel model, int threads)
    : model_(std::move(model)), threads_(std::max(1, threads)) {}

Result<Empty> NeuralEngine::loadLocked() {
  if (recognizer_) return Empty{};
  const auto folder = model_.installedFolder();
  if (!folder) return Error{"the speech model " + model_.name + " is not installed"};
  auto loaded = whisper::Recognizer::load(*folder, threads_);
  if (!loaded) return loaded.error();
  recognizer_ = std::move(loaded.value());
  return Empty{};
}

Result<Empty> NeuralEngine::check() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadLocked();
}

Result<std::vector<std::string>> NeuralEngine::languages() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto loaded = loadLocked(); !loaded) return loaded.error();
  return recognizer_->languages();
}

Result<Transcription> NeuralEngine::transcribe(const std::vector<int16_t>& samples,
                                               const std::string& language,
                                               const std::string& prompt, double offset,
                                               Cancellation* cancellation) {
  whisper::Options options = optionsFor(language, prompt, offset, cancellation);
  return run(samples, std::move(options), nullptr);
}

Result<Transcription> NeuralEngine::transcribeLive(const std::vector<int16_t>& samples,
                                                   const std::string& language,
                                                   const std::string& prompt, double offset,
                                                   Cancellation* cancellation,
                                                   const std::vector<int>& draft,
                                                   std::vector<int>* next) {
  whisper::Options options = optionsFor(language, prompt, offset, cancellation);
  options.draft = draft;
  // The stream's lines show no word times.
  options.wordTimes = false;
  return run(samples, std::move(options), next);
}

Result<Transcription> NeuralEngine::run(const std::vector<int16_t>& samples,
                                        whisper::Options options, std::vector<int>* next) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto loaded = loadLocked(); !loaded) return loaded.error();
  auto transcript = recognizer_->transcribe(floatSamples(samples), options);
  if (!transcript) return transcript.error();
  if (next != nullptr) *next = transcript.value().tokens;
  return transcriptionOf(std::move(transcript.value()));
}

Result<Transcription> NeuralEngine::transcribeFile(AudioFile& file, const std::string& language,
                                                   const std::string& prompt, double offset,
                                                   Cancellation* cancellation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto loaded = loadLocked(); !loaded) return loaded.error();
  whisper::Options options = optionsFor(language, prompt, offset, cancellation);
  FileAudioSource source(file);
  auto transcript = recognizer_->transcribe(source, options);
  if (!transcript) return transcript.error();
  return transcriptionOf(std::move(transcript.value()));
}

}  // namespace tolvo::speech
