#pragma once
// The system speech recognizer as "probe-speech" and "speech" rely on it:
// the speech-recognition permission (four states, a request whose decision
// arrives on a thread of the platform's choosing), a recognizer for a
// locale or none, its availability and on-device support, and a
// recognition task for an audio file that delivers results and errors to a
// handler on a platform thread.
//
// The Linux backends stand in for the recognizer with the engine that
// linux_speech_services.h chooses: pocketsphinx (below) or an utterance
// engine, the neural recognizer or a whisper server (engine_speech.h);
// test builds use a scripted fake.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper {

// Authorization status values as the host protocol numbers them. A status
// is a plain integer because a platform may answer a value outside these.
using SpeechAuthorization = int64_t;
constexpr SpeechAuthorization kSpeechNotDetermined = 0;
constexpr SpeechAuthorization kSpeechDenied = 1;
constexpr SpeechAuthorization kSpeechRestricted = 2;
constexpr SpeechAuthorization kSpeechAuthorized = 3;

// Task hints of a recognition request.
constexpr int kTaskHintDictation = 1;

// One recognition of an audio file.
struct SpeechRequest {
  std::string file;
  bool shouldReportPartialResults = false;
  bool requiresOnDeviceRecognition = false;
  int taskHint = kTaskHintDictation;
  bool addsPunctuation = true;
  // Phrases the recognizer should expect; absent when none were given.
  std::optional<std::vector<std::string>> contextualStrings;
};

struct SpeechResult {
  // The best transcription's formatted text.
  std::string formattedString;
  bool isFinal = false;
};

struct SpeechError {
  std::string domain;
  int64_t code = 0;
  // The error's text for people.
  std::string localizedDescription;
};

// Called once per delivery with a result, an error, or both; may be called
// on any thread, also after the caller stopped waiting.
using SpeechResultHandler =
    std::function<void(const std::optional<SpeechResult>&, const std::optional<SpeechError>&)>;

struct SpeechTask {
  virtual ~SpeechTask() = default;
  // Asks the task to stop; it delivers nothing more after this returns.
  // Destroying the task does not cancel it: a running task finishes on its
  // own.
  virtual void cancel() = 0;
};

struct SpeechRecognizer {
  virtual ~SpeechRecognizer() = default;
  // Whether the recognizer can be used at this moment.
  virtual bool isAvailable() = 0;
  // Whether recognition for this locale runs on the device.
  virtual bool supportsOnDeviceRecognition() = 0;
  // Starts recognising request.file and returns at once; results and errors
  // go to `handler` on another thread (when no thread can be started, the
  // error saying so goes to it before this returns).
  virtual std::unique_ptr<SpeechTask> recognitionTask(const SpeechRequest& request,
                                                      SpeechResultHandler handler) = 0;
};

struct SpeechServices {
  virtual ~SpeechServices() = default;
  // The current permission, without asking.
  virtual SpeechAuthorization authorizationStatus() = 0;
  // Asks the user; `handler` receives the decision on any thread, or never.
  virtual void requestAuthorization(std::function<void(SpeechAuthorization)> handler) = 0;
  // A recognizer for the locale identifier, or nullptr when the locale is
  // not supported.
  virtual std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) = 0;
  // Whether anything (file or folder) exists at the path.
  virtual bool fileExists(const std::string& path) = 0;
};

// Linux: no speech permission exists, so the status is authorized at once.
// A recognizer exists for a locale when a pocketsphinx model for it is in
// the model folder ($TOLVO_STT_MODELS, default Debian's
// /usr/share/pocketsphinx/model): subfolders named by locale ("en-us"),
// each with an acoustic model folder, a word language model (.lm.bin) and a
// dictionary (.dict or .dic). A requested locale matches an installed one
// with the same language, preferring the same region. Recognition runs on
// the device. The model is loaded, in a process of its own so that a
// damaged one cannot end the helper, when availability is first asked (a
// recognizer is available only when its model loads); the recognition
// then runs in that process.
class ModelProcess;
// The services of a platform that has no speech permission (Linux): the
// status is authorized at once, and files are looked up in the file
// system.
class PermissionFreeSpeechServices : public SpeechServices {
 public:
  SpeechAuthorization authorizationStatus() override { return kSpeechAuthorized; }
  void requestAuthorization(std::function<void(SpeechAuthorization)> handler) override {
    handler(kSpeechAuthorized);
  }
  bool fileExists(const std::string& path) override;
};

class LinuxSpeechServices final : public PermissionFreeSpeechServices {
 public:
  LinuxSpeechServices();
  ~LinuxSpeechServices() override;
  std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) override;

 private:
  // One model process per model folder, shared by its recognizers, so that
  // the model is loaded once for the availability check and the
  // recognition.
  std::mutex modelsLock_;
  std::map<std::string, std::shared_ptr<ModelProcess>> models_;
};

}  // namespace tolvo::helper
