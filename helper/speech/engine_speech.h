#pragma once
// The speech checks on an utterance engine (speech/engine.h): the neural
// recognizer on the device, or a local whisper server, standing in for
// the system recognizer.
//
// - No permission exists: the status is authorized at once; files are
//   looked up in the file system.
// - A recognizer exists for a locale whose language the engine knows:
//   the locale's ISO 639 language (ICU reads "en-US", "en_GB", "EN") in
//   the engine's own spelling (speech/languages.h: "nb" is "no") among its
//   languages. An engine that cannot say which languages it knows (a
//   server, or a model that does not load) has a recognizer for every
//   locale.
// - A recognizer is available when the engine's check() succeeds, asked
//   once per process (the neural engine loads its model there, once, for
//   the check and the recognition); recognition always runs on the
//   device.
// - A recognition, on a thread of its own, reads the file as 16 kHz mono
//   samples, hands the engine the locale's language and the contextual
//   strings as the decoder's prompt (promptOf; whisper decoders take it as
//   the text before, which steers the spelling of names and terms),
//   and delivers the transcription's text, without the white space around
//   it, as the one final result. A file without samples gives an empty
//   text at once.
//
// Threads: recognizerFor() and the recognizers' calls on the command's
// thread; a recognition runs on its own thread and may outlive the
// services (what it uses is shared).

#include "helper/speech/speech_recognizer.h"
#include "speech/engine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper {

// What the speech checks need of one engine. Any thread, one call at a
// time (EngineSpeechServices serialises them).
class EngineSource {
 public:
  virtual ~EngineSource() = default;
  // The engine; it is checked before its first transcription.
  virtual speech::UtteranceEngine& engine() = 0;
  // Whether the engine takes every language (a server cannot say which
  // it knows); languages() is then never asked.
  virtual bool takesEveryLanguage() const = 0;
  // The codes of the languages the engine knows; asked only after a
  // successful check().
  virtual std::vector<std::string> languages() = 0;
  // The file's audio as 16 kHz mono 16-bit samples, or why it cannot be
  // read.
  virtual speech::Result<std::vector<int16_t>> readAudio(const std::string& path) = 0;
  // Names the engine in the trace ("whisper openai/whisper-tiny").
  virtual std::string name() const = 0;
};

// A source whose engine cannot be used, for `reason` (a model that is not
// installed, a server that is not named, an engine name that names
// none): every locale has a recognizer, none is available.
std::shared_ptr<EngineSource> unusableSource(std::string name, std::string reason);

// The prompt made of a request's contextual strings: the non-empty ones
// joined by ", ", ended by "." unless the last ends in ".", "!" or "?";
// "" when there are none.
std::string promptOf(const SpeechRequest& request);

class EngineSpeechServices final : public PermissionFreeSpeechServices {
 public:
  explicit EngineSpeechServices(std::shared_ptr<EngineSource> source);
  ~EngineSpeechServices() override;
  std::unique_ptr<SpeechRecognizer> recognizerFor(const std::string& localeId) override;

  // Shared by the services and their recognizers and tasks.
  class Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::helper
