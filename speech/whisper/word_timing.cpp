#include "speech/whisper/word_timing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvo::speech::whisper {

namespace {

// The width of the median smoothing of the attention over time.
constexpr int kMedianWidth = 7;

// Whether `bytes` ends inside a UTF-8 sequence that later bytes could
// complete.
bool endsMidCharacter(const std::string& bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t expected = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return b >= 0xC0 && back < expected && b <= 0xF4;
  }
  return false;
}

}  // namespace

bool writtenWithoutSpaces(const std::string& language) {
  static const char* const kCodes[] = {"zh", "ja", "th", "lo", "my", "yue"};
  return std::find(std::begin(kCodes), std::end(kCodes), language) != std::end(kCodes);
}

std::vector<WordTokens> splitWords(std::span<const int> tokens, const Tokenizer& tokenizer,
                                   bool withoutSpaces) {
  std::vector<WordTokens> words;
  bool open = false;  // the last word may still grow
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& bytes = tokenizer.bytes(tokens[i]);
    const bool midCharacter = !words.empty() && endsMidCharacter(words.back().text);
    const bool startsWord =
        words.empty() ||
        (!midCharacter && (withoutSpaces ? !open : (!bytes.empty() && bytes[0] == ' ')));
    if (startsWord) {
      words.push_back({bytes, static_cast<int>(i), 1});
    } else {
      words.back().text += bytes;
      ++words.back().tokenCount;
    }
    // Without spaces a word closes as soon as its characters are whole.
    open = withoutSpaces && endsMidCharacter(words.back().text);
  }
  return words;
}

std::vector<float> medianFilter(const std::vector<float>& values, int rows, int columns,
                                int width) {
  const int pad = width / 2;
  if (columns <= pad) return values;
  std::vector<float> out(values.size());
  std::vector<float> window(static_cast<size_t>(width));
  for (int r = 0; r < rows; ++r) {
    const float* row = &values[static_cast<size_t>(r) * columns];
    for (int c = 0; c < columns; ++c) {
      for (int k = 0; k < width; ++k) {
        int at = c - pad + k;
        if (at < 0) at = -at;
        if (at >= columns) at = 2 * (columns - 1) - at;
        window[static_cast<size_t>(k)] = row[std::clamp(at, 0, columns - 1)];
      }
      std::nth_element(window.begin(), window.begin() + pad, window.end());
      out[static_cast<size_t>(r) * columns + c] = window[static_cast<size_t>(pad)];
    }
  }
  return out;
}

std::vector<std::pair<int, int>> dtwPath(const std::vector<float>& cost, int rows, int columns) {
  if (rows <= 0 || columns <= 0) return {};
  const size_t stride = static_cast<size_t>(columns) + 1;
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double> total((static_cast<size_t>(rows) + 1) * stride, infinity);
  // 0: diagonal, 1: from the row above, 2: from the column before.
  std::vector<unsigned char> trace(total.size(), 0);
  total[0] = 0;
  for (int j = 1; j <= columns; ++j) {
    for (int i = 1; i <= rows; ++i) {
      const double c0 = total[(i - 1) * stride + (j - 1)];
      const double c1 = total[(i - 1) * stride + j];
      const double c2 = total[i * stride + (j - 1)];
      double best = c2;
      unsigned char step = 2;
      if (c0 < c1 && c0 < c2) {
        best = c0;
        step = 0;
      } else if (c1 < c0 && c1 < c2) {
        best = c1;
        step = 1;
      }
      total[i * stride + j] = cost[static_cast<size_t>(i - 1) * columns + (j - 1)] + best;
      trace[i * stride + j] = step;
    }
  }
  for (int j = 0; j <= columns; ++j) trace[j] = 2;
  for (int i = 0; i <= rows; ++i) trace[i * stride] = 1;

  std::vector<std::pair<int, int>> path;
  int i = rows;
  int j = columns;
  while (i > 0 && j > 0) {
    path.emplace_back(i - 1, j - 1);
    const unsigned char step = trace[i * stride + j];
    if (step == 0) {
      --i;
      --j;
    } else if (step == 1) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Result<std::vector<std::pair<double, double>>> alignWords(
    const Model& model, const EncoderOutput& encoded, std::span<const int> startSequence,
    int noTimestamps, int endOfText, std::span<const int> textTokens,
    const std::vector<WordTokens>& words, std::span<const std::pair<int, int>> heads, int frames) {
  std::vector<int> sequence(startSequence.begin(), startSequence.end());
  sequence.push_back(noTimestamps);
  sequence.insert(sequence.end(), textTokens.begin(), textTokens.end());
  sequence.push_back(endOfText);
  auto attention = model.crossAttention(encoded, sequence, heads);
  if (!attention) return attention.error();
  const int rows = static_cast<int>(sequence.size());
  if (attention->tokens != rows || attention->heads.size() != heads.size() || heads.empty()) {
    return Error{"the model's cross-attention does not match the tokens asked for"};
  }
  const int stride = attention->positions;
  const int columns = std::min(stride, frames / 2);
  if (columns <= 0) return Error{"no audio to align words to"};

  std::vector<float> matrix(static_cast<size_t>(rows) * columns, 0.0f);
  std::vector<float> weights(static_cast<size_t>(rows) * columns);
  for (const auto& head : attention->heads) {
    if (head.size() != static_cast<size_t>(rows) * stride) {
      return Error{"the model's cross-attention does not match the tokens asked for"};
    }
    // The weights over the audio's positions only.
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const float w = head[static_cast<size_t>(r) * stride + c];
        weights[static_cast<size_t>(r) * columns + c] = std::isfinite(w) ? w : 0.0f;
      }
    }
    // Standardised over the tokens, position by position.
    for (int c = 0; c < columns; ++c) {
      double mean = 0;
      for (int r = 0; r < rows; ++r) mean += weights[static_cast<size_t>(r) * columns + c];
      mean /= rows;
      double variance = 0;
      for (int r = 0; r < rows; ++r) {
        const double d = weights[static_cast<size_t>(r) * columns + c] - mean;
        variance += d * d;
      }
      const double deviation = std::sqrt(variance / rows);
      for (int r = 0; r < rows; ++r) {
        float& w = weights[static_cast<size_t>(r) * columns + c];
        w = deviation > 0 ? static_cast<float>((w - mean) / deviation) : 0.0f;
      }
    }
    const auto smoothed = medianFilter(weights, rows, columns, kMedianWidth);
    for (size_t k = 0; k < matrix.size(); ++k) {
      matrix[k] += smoothed[k] / static_cast<float>(heads.size());
    }
  }

  // A path through the whole sequence's rows (the start sequence's rows
  // let the first word start after a pause); the row before a token is the
  // one that predicts it.
  std::vector<float> cost(matrix.size());
  for (size_t k = 0; k < matrix.size(); ++k) cost[k] = std::isfinite(matrix[k]) ? -matrix[k] : 0.0f;
  const auto path = dtwPath(cost, rows, columns);
  // Where the path first reaches each row.
  std::vector<double> reached(static_cast<size_t>(rows), 0.0);
  int previous = -1;
  for (const auto& [row, column] : path) {
    if (row != previous) reached[static_cast<size_t>(row)] = column * kPositionSeconds;
    previous = row;
  }
  // Text token k sits at sequence index first + 1 + k; its row is first + k.
  const int first = static_cast<int>(startSequence.size());
  const int textRows = static_cast<int>(textTokens.size()) + 1;
  auto timeOf = [&](int token) {
    return reached[static_cast<size_t>(first + std::clamp(token, 0, textRows - 1))];
  };
  std::vector<std::pair<double, double>> times;
  for (const auto& word : words) {
    times.emplace_back(timeOf(word.firstToken), timeOf(word.firstToken + word.tokenCount));
  }
  return times;
}

std::vector<std::pair<double, double>> spreadByLength(const std::vector<WordTokens>& words,
                                                      double start, double end) {
  size_t total = 0;
  for (const auto& word : words) total += std::max<size_t>(word.text.size(), 1);
  std::vector<std::pair<double, double>> out;
  double at = start;
  size_t done = 0;
  for (const auto& word : words) {
    done += std::max<size_t>(word.text.size(), 1);
    const double next =
        start + (end - start) * static_cast<double>(done) / static_cast<double>(total);
    out.emplace_back(at, next);
    at = next;
  }
  return out;
}

}  // namespace tolvo::speech::whisper
