// pocketsphinx as the system speech recognizer: models found by locale in
// the model folder, audio read with libsndfile and brought to the decoder's
// 16 kHz mono 16-bit with libsoxr, the whole file decoded as one utterance
// on a thread of its own.

#include "common/speech_models.h"
#include "helper/speech/speech_recognizer.h"

#include <pocketsphinx.h>
#include <sndfile.h>
#include <soxr.h>
#include <unicode/locid.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <variant>

namespace tolvo::helper {

namespace {

namespace fs = std::filesystem;

// The decoder's input format.
constexpr double kDecoderRate = 16000.0;
// Frames read from the file per step, and converted samples taken from
// the converter per call.
constexpr sf_count_t kReadFrames = 4096;
constexpr size_t kConvertedChunk = 16384;
// The longest recording kept in memory for decoding (one hour at 16 kHz,
// 115 MB); far longer than one recognition can decode within its time
// limit, and a bound on what a file's header can make this process hold.
constexpr size_t kMaxDecoderSamples = 3600 * 16000;

// Decoder settings measured on the LibriVox recordings of
// pocketsphinx-testdata: -maxhmmpf 3000 keeps the default's accuracy at
// about 60 % of its CPU; -bestpath gives meaningful word posteriors;
// -dither avoids numerical trouble on digital silence.
constexpr const char* kMaxHmmPerFrame = "3000";

// Errors of this backend carry its own domain.
constexpr const char* kErrorDomain = "app.tolvo.helper.speech";
constexpr int64_t kUnreadableAudio = 1;
constexpr int64_t kModelNotLoaded = 2;
constexpr int64_t kDecodingFailed = 3;
constexpr int64_t kTooLong = 4;
constexpr int64_t kInternal = 5;
constexpr const char* kTooLongText = "The audio file is too long to recognise";

struct LanguageRegion {
  std::string language;
  std::string region;
};

// Language and region of an identifier such as "en-US", "en_US" or "en-us".
LanguageRegion languageRegion(const std::string& identifier) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = identifier.find('_') != std::string::npos
                                 ? icu::Locale(identifier.c_str())
                                 : icu::Locale::forLanguageTag(identifier, status);
  if (U_FAILURE(status) || locale.isBogus()) return {};
  return {locale.getLanguage(), locale.getCountry()};
}

using ModelPaths = speech::ModelFiles;

// The installed model for the identifier: same language and region first,
// else the first (by folder name) with the same language.
std::optional<ModelPaths> modelFor(const std::string& identifier) {
  const LanguageRegion wanted = languageRegion(identifier);
  if (wanted.language.empty()) return std::nullopt;
  std::optional<ModelPaths> sameLanguage;
  for (auto& model : speech::findModels(speech::modelsFolder())) {
    const LanguageRegion installed = languageRegion(fs::path(model.folder).filename().string());
    if (installed.language != wanted.language) continue;
    if (!wanted.region.empty() && installed.region == wanted.region) return model;
    if (!sameLanguage) sameLanguage = std::move(model);
  }
  return sameLanguage;
}

struct Failure {
  SpeechError error;
};

// The file as 16 kHz mono 16-bit samples, or the reason it cannot be read.
std::variant<std::vector<int16_t>, Failure> decoderSamples(const std::string& path,
                                                            const std::atomic<bool>& cancelled) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr)
    return Failure{{kErrorDomain, kUnreadableAudio,
                    std::string("The audio file could not be read: ") + sf_strerror(nullptr)}};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
  if (info.channels <= 0 || info.samplerate <= 0)
    return Failure{{kErrorDomain, kUnreadableAudio, "The audio file holds no audio"}};

  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t soxrError = nullptr;
  soxr_t soxr = soxr_create(info.samplerate, kDecoderRate, 1, &soxrError, &io, &quality, nullptr);
  if (soxrError != nullptr || soxr == nullptr) {
    if (soxr != nullptr) soxr_delete(soxr);
    return Failure{{kErrorDomain, kUnreadableAudio, "The audio file's rate cannot be converted"}};
  }
  std::unique_ptr<struct soxr, void (*)(soxr_t)> soxrCloser(soxr, soxr_delete);

  const size_t channels = static_cast<size_t>(info.channels);
  std::vector<float> frames(static_cast<size_t>(kReadFrames) * channels);
  std::vector<float> mono(static_cast<size_t>(kReadFrames));
  std::vector<int16_t> converted(kConvertedChunk);
  std::vector<int16_t> samples;
  bool tooLong = false;

  // Pushes `count` mono frames (none: the flush) through the converter until
  // it has taken them all (a full output buffer makes it take less).
  auto convert = [&](const float* input, size_t count) -> bool {
    for (;;) {
      size_t taken = 0, made = 0;
      if (soxr_process(soxr, input, count, &taken, converted.data(), converted.size(), &made) !=
          nullptr)
        return false;
      if (samples.size() + made > kMaxDecoderSamples) {
        tooLong = true;
        return true;
      }
      samples.insert(samples.end(), converted.begin(), converted.begin() + made);
      if (input != nullptr) {
        input += taken;
        count -= taken;
        if (count == 0) return true;
      } else if (made == 0) {
        return true;
      }
    }
  };

  for (;;) {
    if (cancelled.load()) return samples;
    const sf_count_t read = sf_readf_float(file, frames.data(), kReadFrames);
    if (read <= 0) break;
    for (sf_count_t i = 0; i < read; ++i) {
      double sum = 0.0;
      for (size_t c = 0; c < channels; ++c) sum += frames[static_cast<size_t>(i) * channels + c];
      const double value = sum / static_cast<double>(channels);
      // A damaged float file may hold NaN or infinities; they are no sound.
      mono[static_cast<size_t>(i)] =
          std::isfinite(value) ? static_cast<float>(std::clamp(value, -1.0, 1.0)) : 0.0f;
    }
    if (!convert(mono.data(), static_cast<size_t>(read)))
      return Failure{{kErrorDomain, kUnreadableAudio, "The audio file's rate cannot be converted"}};
    if (tooLong) return Failure{{kErrorDomain, kTooLong, kTooLongText}};
  }
  if (sf_error(file) != SF_ERR_NO_ERROR)
    return Failure{{kErrorDomain, kUnreadableAudio,
                    std::string("The audio file could not be read: ") + sf_strerror(file)}};
  if (!convert(nullptr, 0))
    return Failure{{kErrorDomain, kUnreadableAudio, "The audio file's rate cannot be converted"}};
  if (tooLong) return Failure{{kErrorDomain, kTooLong, kTooLongText}};
  return samples;
}

// The words that the decoder heard in `samples`, joined by single spaces.
std::variant<std::string, Failure> decode(const ModelPaths& model,
                                          const std::vector<int16_t>& samples) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(),
                                 "-lm", model.languageModel.c_str(), "-dict",
                                 model.dictionary.c_str(), "-maxhmmpf", kMaxHmmPerFrame,
                                 "-dither", "yes", "-bestpath", "yes", "-logfn", "/dev/null",
                                 nullptr);
  if (config == nullptr)
    return Failure{{kErrorDomain, kModelNotLoaded, "The speech model could not be loaded"}};
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (ps == nullptr)
    return Failure{{kErrorDomain, kModelNotLoaded, "The speech model could not be loaded"}};
  std::unique_ptr<ps_decoder_t, int (*)(ps_decoder_t*)> closer(ps, ps_free);

  // One utterance for the whole file, so that feature normalisation sees
  // all of it.
  if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0 ||
      ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0 || ps_end_utt(ps) < 0)
    return Failure{{kErrorDomain, kDecodingFailed, "The speech decoder failed on this audio"}};

  std::string text;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* raw = ps_seg_word(seg);
    const std::string word = speech::spokenWord(raw != nullptr ? raw : "");
    if (word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// One recognition, shared between the task handle and its thread.
struct TaskState {
  std::atomic<bool> cancelled{false};
  std::mutex deliveryLock;
  SpeechResultHandler handler;

  // Hands one delivery to the handler unless the task was cancelled.
  void deliver(const std::optional<SpeechResult>& result, const std::optional<SpeechError>& error) {
    std::lock_guard<std::mutex> held(deliveryLock);
    if (cancelled.load()) return;
    handler(result, error);
  }
};

void recognize(const std::shared_ptr<TaskState>& state, const ModelPaths& model,
               const std::string& path) {
  try {
    auto samples = decoderSamples(path, state->cancelled);
    if (auto* failure = std::get_if<Failure>(&samples)) {
      state->deliver(std::nullopt, failure->error);
      return;
    }
    const auto& audio = std::get<std::vector<int16_t>>(samples);
    if (state->cancelled.load()) return;
    if (audio.empty()) {
      state->deliver(SpeechResult{"", true}, std::nullopt);
      return;
    }
    auto text = decode(model, audio);
    if (auto* failure = std::get_if<Failure>(&text)) {
      state->deliver(std::nullopt, failure->error);
      return;
    }
    state->deliver(SpeechResult{std::get<std::string>(text), true}, std::nullopt);
  } catch (const std::bad_alloc&) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kTooLong, kTooLongText});
  } catch (const std::exception& e) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kInternal,
                                             std::string("Speech recognition failed: ") + e.what()});
  }
}

class PocketsphinxTask final : public SpeechTask {
 public:
  explicit PocketsphinxTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    // Taking the delivery lock waits out a delivery in progress, so nothing
    // reaches the handler after this returns.
    std::lock_guard<std::mutex> held(state_->deliveryLock);
    state_->cancelled.store(true);
  }

 private:
  std::shared_ptr<TaskState> state_;
};

class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(ModelPaths model) : model_(std::move(model)) {}

  bool isAvailable() override {
    return ::access(model_.languageModel.c_str(), R_OK) == 0 &&
           ::access(model_.dictionary.c_str(), R_OK) == 0 &&
           ::access((model_.acousticModel + "/mdef").c_str(), R_OK) == 0;
  }

  bool supportsOnDeviceRecognition() override { return true; }

  // The decoder has no use for contextual strings or punctuation: its
  // vocabulary is its dictionary and language model, and it writes words
  // only. The thread is detached: a recognition that outlives its caller
  // ends with the process.
  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    auto state = std::make_shared<TaskState>();
    state->handler = std::move(handler);
    try {
      std::thread(recognize, state, model_, request.file).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the recognition ends at once with an error, so
      // the command answers with a failure line instead of aborting.
      state->deliver(std::nullopt, SpeechError{kErrorDomain, kInternal,
                                               std::string("Speech recognition failed: ") + e.what()});
    }
    return std::make_unique<PocketsphinxTask>(state);
  }

 private:
  ModelPaths model_;
};

}  // namespace

SpeechAuthorization LinuxSpeechServices::authorizationStatus() { return kSpeechAuthorized; }

void LinuxSpeechServices::requestAuthorization(std::function<void(SpeechAuthorization)> handler) {
  handler(kSpeechAuthorized);
}

std::unique_ptr<SpeechRecognizer> LinuxSpeechServices::recognizerFor(const std::string& localeId) {
  auto model = modelFor(localeId);
  if (!model) return nullptr;
  return std::make_unique<PocketsphinxRecognizer>(std::move(*model));
}

bool LinuxSpeechServices::fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace tolvo::helper
