#pragma once
// Words of a decoded window and their times.
//
// Words: a token that starts with a space starts a new word, so
// punctuation stays with the word the model wrote it after (" Hello,");
// in languages written without spaces (Chinese, Japanese, Thai, Lao,
// Burmese, Cantonese) every whole character is a word.
//
// Times: the cross-attention of the model's alignment heads while it reads
// the start sequence, <|notimestamps|>, the window's text and the end,
// restricted to the audio's encoder positions, standardised per head over
// the tokens, smoothed over time by a median of 7, averaged over the heads;
// a dynamic-time-warping path through its negation assigns each row a
// stretch of positions (20 ms each). A token's time is where the path
// reaches the row that predicts it (the row before it); a word lasts from
// its first token's time to the time of the token after it. Without
// alignment heads a segment's time is shared among its words by length.
//
// Threads: plain functions.

#include "speech/result.h"
#include "speech/whisper/tokenizer.h"
#include "speech/whisper/whisper_model.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::speech::whisper {

// Seconds per encoder position.
inline constexpr double kPositionSeconds = 0.02;

struct WordTokens {
  std::string text;    // the tokens' bytes
  int firstToken = 0;  // index into the tokens split
  int tokenCount = 0;
};

// Whether `language` (ISO 639-1 or 639-3 code) is written without spaces
// between words.
bool writtenWithoutSpaces(const std::string& language);

// The words of text tokens `tokens` (no timestamps or other special tokens).
// Bytes of a character split across tokens stay in one word.
std::vector<WordTokens> splitWords(std::span<const int> tokens, const Tokenizer& tokenizer,
                                   bool withoutSpaces);

// `values` (rows x columns) with each row replaced by its running median
// over `width` (odd) columns, the row reflected at its ends. Rows not
// longer than width / 2 stay as they are.
std::vector<float> medianFilter(const std::vector<float>& values, int rows, int columns, int width);

// The cheapest monotonic path from (0, 0) to (rows - 1, columns - 1)
// through `cost` (rows x columns), stepping down, right or diagonally: the
// (row, column) pairs in order.
std::vector<std::pair<int, int>> dtwPath(const std::vector<float>& cost, int rows, int columns);

// Each word's (start, end) in seconds from the window's start, from the
// cross-attention of `heads` for `startSequence` + <|notimestamps|> +
// `textTokens` + <|endoftext|>, over the window's first `frames` mel
// frames. `words` split `textTokens`.
Result<std::vector<std::pair<double, double>>> alignWords(
    const Model& model, const EncoderOutput& encoded, std::span<const int> startSequence,
    int noTimestamps, int endOfText, std::span<const int> textTokens,
    const std::vector<WordTokens>& words, std::span<const std::pair<int, int>> heads, int frames);

// Each word's (start, end) sharing [start, end] by the words' lengths in
// characters.
std::vector<std::pair<double, double>> spreadByLength(const std::vector<WordTokens>& words,
                                                      double start, double end);

}  // namespace tolvo::speech::whisper
