// pocketsphinx as the system speech recognizer: models found by locale in
// the model folder, audio read by the speech library's reader as the
// decoder's 16 kHz mono 16-bit, the whole file decoded as one utterance in
// the model's own process.

#include "common/process_guard.h"
#include "common/speech_decoder.h"
#include "common/speech_models.h"
#include "helper/frame/output.h"
#include "helper/speech/linux_audio_samples.h"
#include "helper/speech/linux_vocabulary.h"
#include "helper/speech/locale_language.h"
#include "helper/speech/recognition_task.h"
#include "helper/speech/speech_recognizer.h"

#include <pocketsphinx.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <variant>

namespace tolvo::helper {

namespace {

namespace fs = std::filesystem;

using namespace recognition;

constexpr const char* kModelNotLoadedText = "The speech model could not be loaded";
// A model loads in well under a second; one that takes this long is taken
// as one that does not load.
constexpr std::chrono::seconds kModelLoadWait{60};
constexpr const char* kDecodingFailedText = "The speech decoder failed on this audio";
constexpr const char* kTooLongText = "The audio file is too long to recognise";
const std::string kUnreadableText = "The audio file could not be read: ";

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

// The words that the decoder heard in `samples`, joined by single spaces.
std::variant<std::string, Failure> decode(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  // One utterance for the whole file, so that feature normalisation sees
  // all of it.
  if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0 ||
      ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0 || ps_end_utt(ps) < 0)
    return Failure{{kErrorDomain, kDecodingFailed, kDecodingFailedText}};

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

// What the model process writes, in order: the load's verdict, then for
// the recognition the stage it enters and at last its answer (the text, or
// an error's code and description).
constexpr char kLoaded = 'Y';
constexpr char kNotLoaded = 'N';
constexpr char kReadingAudio = 'a';
constexpr char kDecoding = 'd';
constexpr char kText = 'T';
constexpr char kError = 'E';

void send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string receiveAll(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

// Where the stages that the model process entered end in its bytes.
size_t stagesEnd(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size() && (bytes[at] == kReadingAudio || bytes[at] == kDecoding)) ++at;
  return at;
}

// The answer in the model process's bytes (after the stages it entered):
// the text, to the end of the bytes, or an error's code and description;
// none when the bytes end before an answer.
std::optional<std::variant<std::string, SpeechError>> answerIn(const std::string& bytes) {
  const size_t at = stagesEnd(bytes);
  if (at < bytes.size() && bytes[at] == kText) return bytes.substr(at + 1);
  if (at < bytes.size() && bytes[at] == kError) {
    const size_t newline = bytes.find('\n', at);
    if (newline != std::string::npos)
      return SpeechError{kErrorDomain, std::atoll(bytes.c_str() + at + 1), bytes.substr(newline + 1)};
  }
  return std::nullopt;
}

void sendFailure(int out, const SpeechError& error) {
  send(out, std::string(1, kError) + std::to_string(error.code) + "\n" + error.localizedDescription);
}

// The model process: loads the model, says whether it did, then
// recognises the one file whose path it is sent.
void serveModel(const ModelPaths& model, int in, int out) {
  const speech::LoadedDecoder loaded = speech::loadDecoder(model);
  if (loaded.decoder == nullptr) {
    send(out, std::string(1, kNotLoaded));
    return;
  }
  send(out, std::string(1, kLoaded));
  // The path, then the vocabulary entries, each ended by a zero byte.
  std::vector<std::string> request;
  {
    const std::string bytes = receiveAll(in);
    for (size_t at = 0; at < bytes.size();) {
      const size_t end = std::min(bytes.find('\0', at), bytes.size());
      request.push_back(bytes.substr(at, end - at));
      at = end + 1;
    }
  }
  if (request.empty() || request.front().empty()) return;
  const std::string path = request.front();
  const std::vector<std::string> vocabulary(request.begin() + 1, request.end());
  try {
    send(out, std::string(1, kReadingAudio));
    const auto samples = fileSamples(path);
    if (!samples)
      return sendFailure(out, SpeechError{kErrorDomain, kUnreadableAudio,
                                          kUnreadableText + samples.error().text});
    const auto& audio = samples.value();
    if (audio.empty()) return send(out, std::string(1, kText));
    send(out, std::string(1, kDecoding));
    const char* plainSearch = ps_get_search(loaded.decoder);
    const std::string plain = plainSearch != nullptr ? plainSearch : "";
    const bool biased = !vocabulary.empty() && applyVocabulary(loaded.decoder, model, vocabulary);
    auto text = decode(loaded.decoder, audio);
    // The vocabulary only biases the recognition: when the decoder fails
    // with it (seen now and then for words that got a new pronunciation),
    // the file is decoded again with the model's own search.
    if (std::holds_alternative<Failure>(text) && biased && !plain.empty() &&
        ps_set_search(loaded.decoder, plain.c_str()) >= 0)
      text = decode(loaded.decoder, audio);
    if (auto* failure = std::get_if<Failure>(&text)) return sendFailure(out, failure->error);
    send(out, std::string(1, kText) + std::get<std::string>(text));
  } catch (const std::bad_alloc&) {
    sendFailure(out, SpeechError{kErrorDomain, kTooLong, kTooLongText});
  } catch (const std::exception& e) {
    sendFailure(out, SpeechError{kErrorDomain, kInternal, std::string("Speech recognition failed: ") + e.what()});
  }
}

}  // namespace

// The model of one recognizer in a process of its own, so that a model
// that makes the library crash or exit gives an answer instead of ending
// the helper (process_guard.h). Started by the first question; one
// recognition; killed when cancelled or dropped.
class ModelProcess {
 public:
  explicit ModelProcess(ModelPaths model) : model_(std::move(model)) {}
  ~ModelProcess() {
    kill();
    std::lock_guard<std::mutex> held(lock_);
    if (child_.pid > 0 || child_.input >= 0) reapChild(child_);
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;

  // Whether the model loaded; waits for the load the first time, at most
  // kModelLoadWait (a load that takes longer counts as failed: nothing
  // else bounds the wait of probe-speech).
  bool loaded() {
    std::lock_guard<std::mutex> held(lock_);
    if (!verdict_) {
      dbg([] { return std::string("speech: loading the model in its own process"); });
      child_ = startChild([this](int in, int out) { serveModel(model_, in, out); });
      pollfd ready{child_.output, POLLIN, 0};
      int polled = -1;
      if (child_.pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kModelLoadWait;
        do {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        } while (polled < 0 && errno == EINTR);
      }
      verdict_ = polled > 0 && readFromChild(child_, 1) == std::string(1, kLoaded);
      if (!*verdict_ && child_.pid > 0) ::kill(child_.pid, SIGKILL);
    }
    return *verdict_;
  }

  // Recognises `path` in the loaded model's process: the text, or the
  // error that ended the recognition. One call per process.
  std::variant<std::string, SpeechError> recognize(const std::string& path,
                                                   const std::vector<std::string>& vocabulary) {
    if (!loaded()) return SpeechError{kErrorDomain, kModelNotLoaded, kModelNotLoadedText};
    std::string answer;
    std::string ending;
    {
      std::unique_lock<std::mutex> held(lock_);
      const ChildProcess child = child_;
      held.unlock();
      std::string request = path + '\0';
      for (const auto& entry : vocabulary) request += entry + '\0';
      send(child.input, request);
      ::close(child.input);
      answer = receiveAll(child.output);
      held.lock();
      child_.input = -1;
      // With its answer given, the process is let go without waiting for
      // the kernel to take back its memory.
      if (auto given = answerIn(answer)) {
        releaseChild(child_);
        return std::move(*given);
      }
      ending = reapChild(child_);
    }
    // The process ended without an answer: the library crashed or exited,
    // in the last stage it entered.
    const size_t stages = stagesEnd(answer);
    if (stages > 0 && answer[stages - 1] == kReadingAudio)
      return SpeechError{kErrorDomain, kUnreadableAudio, kUnreadableText + "the reader stopped: " + ending};
    return SpeechError{kErrorDomain, kDecodingFailed, kDecodingFailedText};
  }

  // Ends the process at once (a cancelled recognition).
  void kill() {
    std::lock_guard<std::mutex> held(lock_);
    if (child_.pid > 0) ::kill(child_.pid, SIGKILL);
  }

 private:
  ModelPaths model_;
  std::mutex lock_;
  ChildProcess child_;
  std::optional<bool> verdict_;
};

namespace {

void recognize(const std::shared_ptr<RecognitionState>& state, const std::shared_ptr<ModelProcess>& model,
               const std::string& path, const std::vector<std::string>& vocabulary) {
  try {
    auto answer = model->recognize(path, vocabulary);
    if (auto* error = std::get_if<SpeechError>(&answer)) {
      state->deliver(std::nullopt, *error);
      return;
    }
    state->deliver(SpeechResult{std::get<std::string>(answer), true}, std::nullopt);
  } catch (const std::exception& e) {
    state->deliver(std::nullopt, SpeechError{kErrorDomain, kInternal,
                                             std::string("Speech recognition failed: ") + e.what()});
  }
}

class PocketsphinxTask final : public SpeechTask {
 public:
  PocketsphinxTask(std::shared_ptr<RecognitionState> state, std::shared_ptr<ModelProcess> model)
      : state_(std::move(state)), model_(std::move(model)) {}
  void cancel() override {
    state_->stop();
    model_->kill();
  }

 private:
  std::shared_ptr<RecognitionState> state_;
  std::shared_ptr<ModelProcess> model_;
};

class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  PocketsphinxRecognizer(ModelPaths paths, std::shared_ptr<ModelProcess> model)
      : paths_(std::move(paths)), model_(std::move(model)) {}

  // Available when the model files are readable and the model loads: a
  // model whose very files made a decoder before (by any of the speech
  // programs) is known to, without loading it again; any other is loaded
  // in the model process to find out.
  bool isAvailable() override {
    return ::access(paths_.languageModel.c_str(), R_OK) == 0 &&
           ::access(paths_.dictionary.c_str(), R_OK) == 0 &&
           ::access((paths_.acousticModel + "/mdef").c_str(), R_OK) == 0 &&
           (speech::loadedBefore(paths_) || model_->loaded());
  }

  bool supportsOnDeviceRecognition() override { return true; }

  // Contextual strings make their words likelier (linux_vocabulary.h);
  // punctuation the decoder has none of: it writes words only.
  std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                              SpeechResultHandler handler) override {
    auto state = std::make_shared<RecognitionState>(std::move(handler));
    startRecognition(state, [state, model = model_, file = request.file,
                             vocabulary = request.contextualStrings.value_or(
                                 std::vector<std::string>())] {
      recognize(state, model, file, vocabulary);
    });
    return std::make_unique<PocketsphinxTask>(state, model_);
  }

 private:
  ModelPaths paths_;
  std::shared_ptr<ModelProcess> model_;
};

}  // namespace

std::unique_ptr<SpeechRecognizer> LinuxSpeechServices::recognizerFor(const std::string& localeId) {
  auto model = modelFor(localeId);
  if (!model) return nullptr;
  std::lock_guard<std::mutex> held(modelsLock_);
  auto& process = models_[model->folder];
  if (!process) process = std::make_shared<ModelProcess>(*model);
  return std::make_unique<PocketsphinxRecognizer>(std::move(*model), process);
}

LinuxSpeechServices::LinuxSpeechServices() = default;
LinuxSpeechServices::~LinuxSpeechServices() = default;

}  // namespace tolvo::helper
