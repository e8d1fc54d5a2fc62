#pragma once
// The neural utterance engine: a Whisper-family model of the model hub
// (speech/whisper/recognizer.h) behind speech/engine.h.
//
// The model is named by TOLVO_STT_MODEL: a hub repository
// ("openai/whisper-base", the default; "openai/whisper-tiny.en") or a
// local folder holding the same files (a path starting with "/", "./",
// "../" or "~/"; never written to). A repository's files live in the hub's
// cache (speech/hub/hub.h): a model downloaded once is used without the
// network from then on. The engine loads the model once, on its first
// use, with whisper::defaultThreads() threads (TOLVO_STT_THREADS bounds
// them).
//
// Threads: the engine may be called from any thread; calls run one at a
// time (a transcription holds the model's scratch memory).

#include "speech/engine.h"
#include "speech/hub/hub.h"
#include "speech/whisper/recognizer.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::speech {

// The model when TOLVO_STT_MODEL is unset or empty.
inline constexpr const char* kDefaultModel = "openai/whisper-base";

// The files a model is made of, as the hub names them.
const std::vector<std::string>& neuralModelFiles();

// A model by its name and where its files come from.
struct NeuralModel {
  std::string name;  // as given: the repository or the folder
  hub::ModelName model;
  hub::Settings settings;

  // TOLVO_STT_MODEL (else kDefaultModel) and the hub's settings from the
  // environment; a download that receives nothing for 30 s fails unless
  // HF_HUB_DOWNLOAD_TIMEOUT names another limit.
  static NeuralModel fromEnvironment();
  static NeuralModel named(const std::string& name, hub::Settings settings);

  // Whether the model knows English only (its name ends in ".en").
  bool englishOnly() const;
  // The folder with every file of the model when it is complete on this
  // machine; never touches the network.
  std::optional<std::string> installedFolder() const;
  // Downloads what is missing (a local folder cannot be: an error naming
  // the missing file). `progress` gets the fraction of all bytes.
  Result<std::string> install(const hub::ProgressHandler& progress,
                              Cancellation* cancellation = nullptr) const;
};

// The language codes a model folder's own files name (generation_config's
// language tokens, in token order); {"en"} for an English-only model.
// Error when the file cannot be read.
Result<std::vector<std::string>> modelLanguages(const std::string& folder);

class NeuralEngine : public UtteranceEngine {
 public:
  explicit NeuralEngine(NeuralModel model, int threads = whisper::defaultThreads());

  const NeuralModel& model() const { return model_; }
  // Loads the model (once; a failed load is tried again on the next call).
  // Fails with "the speech model NAME is not installed" when its files are
  // not all here, else with the recognizer's reason.
  Result<Empty> check() override;
  // The languages of the loaded model; loads it.
  Result<std::vector<std::string>> languages();
  Result<Transcription> transcribe(const std::vector<int16_t>& samples, const std::string& language,
                                   const std::string& prompt, double offset,
                                   Cancellation* cancellation) override;
  Result<Transcription> transcribeLive(const std::vector<int16_t>& samples,
                                            const std::string& language, const std::string& prompt,
                                            double offset, Cancellation* cancellation,
                                            const std::vector<int>& draft,
                                            std::vector<int>* next) override;

  // Reads the file window by window (whisper::Recognizer's source).
  Result<Transcription> transcribeFile(AudioFile& file, const std::string& language,
                                       const std::string& prompt, double offset,
                                       Cancellation* cancellation) override;

 private:
  Result<Empty> loadLocked();
  Result<Transcription> run(const std::vector<int16_t>& samples, whisper::Options options,
                            std::vector<int>* next);

  NeuralModel model_;
  int threads_;
  std::mutex mutex_;
  std::unique_ptr<whisper::Recognizer> recognizer_;
};

}  // namespace tolvo::speech
