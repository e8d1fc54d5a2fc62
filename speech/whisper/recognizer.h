#pragma once
// The neural recognizer: a Whisper-family model from a folder of the
// model hub's files (config.json, generation_config.json,
// preprocessor_config.json, vocab.json, merges.txt, added_tokens.json,
// model.safetensors) turning 16 kHz mono audio into words with times and
// confidences, in the model's casing and punctuation.
//
// Decoding follows the reference's greedy transcription: log-mel features
// of 30 s windows, the start-of-transcript, language and task tokens,
// timestamp tokens with their rules, generation_config's suppressions,
// temperature fallback (0.0, 0.2, ... 1.0) when a window's compression
// ratio exceeds 2.4 or its mean log-probability is below -1.0, the
// no-speech test (probability above 0.6 with a low log-probability skips
// the window), and audio longer than a window decoded window after window,
// each seeking to the last timestamp with the previous text as prompt.
// Beyond the reference, a window is also taken as silent when its
// no-speech probability alone is above 0.8 or its samples stay within the
// least bits, so that silence does not come out as " you"; and when every
// temperature fails, the likeliest try is kept rather than the last.
//
// Word times come from the cross-attention of generation_config's
// alignment heads (dynamic time warping, as the reference times tokens),
// clamped into their segment and the audio; a word's probability is the mean of its
// tokens' probabilities among the text tokens.
//
// Threads: a Recognizer may be used by one thread at a time; transcribe()
// uses up to the recognizer's thread count for its matrix work.

#include "common/cancellation.h"
#include "speech/result.h"
#include "speech/whisper/audio_source.h"
#include "speech/whisper/whisper_model.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvo::speech::whisper {

// One word as the model wrote it: `text` keeps its leading space (" Hello,"
// with its punctuation), times in seconds from the start of the audio
// given to transcribe() plus Options::offset.
struct Word {
  std::string text;
  double start = 0;
  double end = 0;
  double probability = 0;  // 0..1, the mean of its tokens' probabilities
};

struct Transcript {
  std::string language;  // ISO 639-1 code of the language decoded ("en")
  std::string text;      // all words joined, as the model wrote them, without the
                         // leading space of the first word (the words keep theirs)
  std::vector<Word> words;
  // When the audio fits one window: the tokens its decoding sampled
  // (timestamps included), to pass as Options::draft when the same audio,
  // grown, is transcribed again; else empty.
  std::vector<int> tokens;
};

struct Options {
  // ISO 639-1 code ("en", "de"); empty: detected from the first window.
  std::string language;
  // Text given to the decoder as the previous context (a vocabulary of
  // names and terms, or the text before); empty for none.
  std::string prompt;
  // Added to every time of the transcript.
  double offset = 0;
  // Cancels the transcription between decoder steps; then an error.
  const Cancellation* cancellation = nullptr;
  // Transcript::tokens of an earlier call on audio that this audio begins
  // with: checked against the model and kept where it agrees, which saves
  // decoder steps and leaves the transcript as it is without (see
  // WindowRequest::draft). Used when the audio fits one window.
  std::vector<int> draft;
  // false: each word's times are its segment's shared out by the words'
  // lengths, not aligned through the cross-attention, which saves a
  // decoder pass over the window's tokens (for callers that show no word
  // times, such as live partials).
  bool wordTimes = true;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;

  // Loads the model folder. Fails with a reason naming the damaged or
  // missing file, never crashes on one. `threads` >= 1.
  static Result<std::unique_ptr<Recognizer>> load(const std::string& folder, int threads);

  // The same around a network already made (a test's scripted one): the
  // folder's other files are read as load() reads them.
  static Result<std::unique_ptr<Recognizer>> create(std::unique_ptr<Model> model,
                                                    const std::string& folder);

  // The ISO 639-1 codes of the languages the model knows, in the order of
  // its language tokens ("en" first); an English-only model gives {"en"}.
  virtual std::vector<std::string> languages() const = 0;

  // Transcribes `samples` (16 kHz mono, -1..1, at most 2 hours). Empty
  // audio or audio without speech gives an empty transcript; a sample that
  // is not a finite number, or a language the model does not know, an
  // error.
  virtual Result<Transcript> transcribe(const std::vector<float>& samples,
                                        const Options& options) = 0;

  // The same for audio read from `source` rather than held: it is read
  // twice, once whole for its length and the loudness that scales its
  // features, then window by window, each window's samples and features
  // let go of once the window is decoded, so that the memory stays that
  // of a window whatever the length. The transcript and the errors are
  // those of transcribe() on the same samples; the source's own errors
  // come as they are.
  virtual Result<Transcript> transcribe(AudioSource& source, const Options& options) = 0;
};

// Threads for the matrix work: the machine's cores, at most
// TOLVO_STT_THREADS when that is set to a positive number.
int defaultThreads();

}  // namespace tolvo::speech::whisper
