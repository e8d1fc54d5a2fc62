#pragma once
// The decoding of one 30 s window, as the reference's greedy transcription
// does it: the prompt ([<|startofprev|>, previous text] when there is one,
// then <|startoftranscript|>, the language and <|transcribe|>), then one
// token per step under the logit rules (the configuration's suppressed
// tokens, blank and end suppressed at the first step, every other special
// token always; timestamps in pairs, never decreasing, the first one a
// timestamp no later than max_initial_timestamp_index, a timestamp forced
// when the timestamps together are likelier than any text token), until
// <|endoftext|> or 224 tokens. A result that repeats itself (compression
// ratio above 2.4) or is unlikely (mean log-probability below -1) is
// decoded again at a higher temperature, sampling with a seeded generator,
// unless the window looks silent (no-speech probability above 0.6). When
// every temperature fails, the best of the tries is kept rather than the
// last (a sample at temperature 1 is mostly noise).
//
// Threads: a WindowDecoder may be used by one thread at a time.

#include "common/cancellation.h"
#include "speech/result.h"
#include "speech/whisper/generation.h"
#include "speech/whisper/tokenizer.h"
#include "speech/whisper/whisper_model.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvo::speech::whisper {

// The reference's thresholds of the temperature fallback and of silence.
inline constexpr double kCompressionRatioThreshold = 2.4;
inline constexpr double kLogProbThreshold = -1.0;
inline constexpr double kNoSpeechThreshold = 0.6;
// At most this many previous-text tokens go into the prompt (the last ones).
inline constexpr int kMaxPromptTokens = 223;
// At most this many tokens are sampled per window.
inline constexpr int kMaxSampledTokens = 224;

struct WindowRequest {
  std::vector<int> prompt;  // previous-text tokens; only the last kMaxPromptTokens are used
  int language = -1;        // the language token; -1: detected (none on an English-only model)
  std::uint64_t seed = 0;   // of the sampling at temperatures above 0
  bool fallback = true;     // false: temperature 0 only, whatever the result
  // A no-speech probability above this ends the window before its first
  // token: a result without tokens (the caller takes the window as silent).
  double silentAbove = 1.0;
  const Cancellation* cancellation = nullptr;
  // Tokens the decoding is expected to begin with (timestamps included):
  // the sampled tokens of an earlier decode of audio that begins as this
  // window does. At temperature 0 they are fed in one pass, and the
  // model's own choice is checked at each of them: they are kept for as
  // long as it agrees, and from the first it does not, the decoding goes on
  // from its own token. So the result is the one without a draft (up to
  // the rounding of a pass over several tokens against one over a single
  // token), with fewer steps. Empty: none.
  std::vector<int> draft;
};

struct WindowResult {
  std::vector<int> tokens;            // sampled, timestamps included, without <|endoftext|>
  std::vector<double> probabilities;  // per token: its probability among the text tokens
  std::vector<double> logProbs;       // per token, and one more for <|endoftext|> when sampled:
                                      // its log-probability after the rules
  double sumLogProb = 0;              // of the sampled tokens, <|endoftext|> included
  double avgLogProb = 0;              // sumLogProb / (tokens + 1)
  double noSpeechProb = 0;            // of <|nospeech|> right after <|startoftranscript|>
  double compressionRatio = 0;        // of the text
  double temperature = 0;             // the temperature that gave this result
  int language = -1;                  // the language token decoded with (-1: none)
  int draftKept = 0;                  // of the request's draft, the tokens the model agreed with
};

// Text bytes over their zlib-compressed bytes; 0 for empty text.
double compressionRatio(std::string_view text);

class WindowDecoder {
 public:
  // All three must outlive the decoder.
  WindowDecoder(const Model& model, const GenerationConfig& generation, const Tokenizer& tokenizer);

  // The temperatures tried one after the other.
  static const std::vector<double>& temperatures();

  // The tokens from <|startoftranscript|> on: with the language and task on
  // a multilingual model.
  std::vector<int> startSequence(int language) const;

  // The language token the model finds likeliest after
  // <|startoftranscript|> alone, among the configuration's languages.
  Result<int> detectLanguage(const EncoderOutput& encoded, const Cancellation* cancellation) const;
  // The same in `state` (a cache of the window's encoder output), which is
  // left empty.
  Result<int> detectLanguage(DecoderState& state, const Cancellation* cancellation) const;

  // Decodes the window (detecting its language first when the request has
  // none and the model has several) at each temperature in turn until a
  // result needs no fallback. When none does: the likeliest (highest mean
  // log-probability) of the results that do not repeat themselves, else of
  // all.
  Result<WindowResult> decode(const EncoderOutput& encoded, const WindowRequest& request) const;

  // Applies the logit rules for the step after `sampled` (the tokens
  // sampled so far in this window) to `logits` (vocabulary size).
  void filterLogits(std::vector<float>& logits, std::span<const int> sampled) const;

 private:
  const Model& model_;
  const GenerationConfig& generation_;
  const Tokenizer& tokenizer_;
  std::vector<int> alwaysSuppressed_;
};

}  // namespace tolvo::speech::whisper
