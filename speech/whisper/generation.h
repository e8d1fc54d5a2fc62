#pragma once
// The decoding settings of a Whisper-family model: generation_config.json
// (the start token, the language and task tokens, the suppressed tokens,
// the alignment heads for word times, the latest first timestamp) with the
// special tokens the tokenizer knows (<|endoftext|>, <|startofprev|>,
// <|nospeech|> or <|nocaptions|>, <|notimestamps|> and the timestamps
// after it, 0.02 s apart).
//
// Threads: a plain value.

#include "speech/result.h"
#include "speech/whisper/tokenizer.h"

#include <string>
#include <utility>
#include <vector>

namespace tolvo::speech::whisper {

// Seconds between two timestamp tokens.
inline constexpr double kTimestampSeconds = 0.02;

struct Language {
  std::string code;  // "en", "haw"
  int token = 0;     // <|en|>
};

struct GenerationConfig {
  int endOfText = 0;
  int startOfTranscript = 0;
  int startOfPrevious = -1;  // <|startofprev|>; -1 when the model has none
  int startOfLm = -1;        // <|startoflm|>, never sampled
  int noSpeech = -1;         // <|nospeech|> or <|nocaptions|>
  int noTimestamps = 0;
  int timestampBegin = 0;  // <|0.00|>: noTimestamps + 1
  int transcribe = -1;     // task tokens; -1 on an English-only model
  int translate = -1;
  bool multilingual = false;
  std::vector<Language> languages;  // by token id; empty on an English-only model
  std::vector<int> suppressTokens;
  std::vector<int> beginSuppressTokens;
  std::vector<std::pair<int, int>> alignmentHeads;  // (layer, head)
  int maxInitialTimestampIndex = 50;

  // The token of language `code`, or -1.
  int languageToken(const std::string& code) const;
  // The code of language token `token`, or "".
  std::string languageCode(int token) const;
};

// Parses generation_config.json's text with the tokenizer's special tokens.
// Fails, naming the file, when a key has the wrong type, a token is missing
// or an id is not below `vocabSize` (the model's vocabulary); when the
// timestamps (no_timestamps_token_id + 1 on) do not come after every other
// token of the tokenizer; or when a control token (start, end, language,
// task...) is not a special token before them or two of them are one.
Result<GenerationConfig> parseGenerationConfig(const std::string& json, const Tokenizer& tokenizer,
                                               int vocabSize);

// folder/generation_config.json through parseGenerationConfig().
Result<GenerationConfig> loadGenerationConfig(const std::string& folder, const Tokenizer& tokenizer,
                                              int vocabSize);

}  // namespace tolvo::speech::whisper
