#pragma once
// The one interface of the speech engines that recognise an utterance or a
// file whole (the neural recognizer on the device, a local whisper
// server): 16 kHz mono samples in, words with times and confidences out.
// tolvo-stt's engine adapters (file, serve and live modes) and the helper's
// speech checks both sit on it.
//
// Threads: an engine may be used by one thread at a time unless its own
// header says more; cancel a call from another thread through the
// Cancellation passed to it.

#include "common/cancellation.h"
#include "speech/audio_file.h"
#include "speech/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::speech {

// The sample rate every engine of this interface takes.
inline constexpr double kEngineRate = 16000.0;

struct TimedWord {
  std::string text;  // as the engine wrote it, leading space and punctuation kept
  double start = 0;  // seconds from the start of the audio, plus the call's offset
  double end = 0;
  std::optional<double> confidence;  // 0..1 where the engine has one
};

struct Transcription {
  std::string language;  // ISO 639-1 code of the language decoded, "" when unknown
  std::string text;      // the words joined as written
  std::vector<TimedWord> words;
};

struct Empty {};

class UtteranceEngine {
 public:
  virtual ~UtteranceEngine() = default;
  // Whether the engine can be used now (its model loads, its server
  // answers); the error says why not.
  virtual Result<Empty> check() = 0;
  // Recognises `samples` (kEngineRate, mono). `language`: ISO 639-1, empty
  // to let the engine decide; `prompt`: text the decoder should expect
  // (names, terms), may be empty; every time is shifted by `offset`
  // seconds. `cancellation` (may be null) abandons the call with an error.
  virtual Result<Transcription> transcribe(const std::vector<int16_t>& samples,
                                           const std::string& language,
                                           const std::string& prompt, double offset,
                                           Cancellation* cancellation) = 0;
  // The same for a live stream's partials and finals, whose word times are
  // not shown: an engine may give rough ones (its segments' times shared
  // out) to save work. `draft` is what an earlier call left for audio that
  // this audio begins with (empty for none): an engine that can saves work
  // with it, and its words are those transcribe() gives. Sets `*next` (when
  // not null) to this call's draft for the same audio grown longer, empty
  // where the engine keeps none. Default: transcribe(), no draft.
  virtual Result<Transcription> transcribeLive(const std::vector<int16_t>& samples,
                                                    const std::string& language,
                                                    const std::string& prompt, double offset,
                                                    Cancellation* cancellation,
                                                    const std::vector<int>& draft,
                                                    std::vector<int>* next) {
    (void)draft;
    if (next != nullptr) next->clear();
    return transcribe(samples, language, prompt, offset, cancellation);
  }

  // The same for the audio of `file` from its first frame, converted as
  // readSamples() converts it; a file without a sample gives no words.
  // Default: the file read whole, then transcribe(); an engine that can read the file in passes holds only a
  // part of it at a time.
  virtual Result<Transcription> transcribeFile(AudioFile& file, const std::string& language,
                                               const std::string& prompt, double offset,
                                               Cancellation* cancellation) {
    if (auto error = file.rewind()) return *error;
    auto samples = readSamples(file);
    if (!samples) return samples.error();
    // A file without a sample is heard as nothing, without asking.
    if (samples.value().empty()) return Transcription{};
    return transcribe(samples.value(), language, prompt, offset, cancellation);
  }
};

}  // namespace tolvo::speech
