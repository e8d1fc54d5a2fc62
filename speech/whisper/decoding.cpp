#include "speech/whisper/decoding.h"

#include "speech/whisper/tensor_ops.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace tolvo::speech::whisper {

namespace {

constexpr float kSuppressed = -std::numeric_limits<float>::infinity();
// Distinct streams of the sampling generator per temperature.
constexpr std::uint64_t kTemperatureStream = 0x9E3779B97F4A7C15ULL;

Error cancelled() { return Error{"cancelled"}; }

bool isCancelled(const Cancellation* cancellation) {
  return cancellation != nullptr && cancellation->isCancelled();
}

void suppressRange(std::vector<float>& logits, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(logits.size()));
  for (int i = from; i < to; ++i) logits[static_cast<size_t>(i)] = kSuppressed;
}

// log(sum(exp(logits[from, to)))), -inf for none; `scratch` is reused
// between calls (the exponentials run vectorised, once per vocabulary entry
// and step).
double logSumExp(const std::vector<float>& logits, int from, int to, std::vector<float>& scratch) {
  float top = kSuppressed;
  for (int i = from; i < to; ++i) top = std::max(top, logits[static_cast<size_t>(i)]);
  if (top == kSuppressed) return -std::numeric_limits<double>::infinity();
  scratch.assign(logits.begin() + from, logits.begin() + to);
  for (float& v : scratch) v -= top;
  ops::expInPlace(scratch.data(), scratch.size());
  double sum = 0;
  for (const float v : scratch) sum += v;
  return top + std::log(sum);
}

// Whether the model's logits can be decoded: the vocabulary's size, and no
// NaN or +inf (a broken network must not pass for one that heard nothing).
std::optional<Error> badLogits(const std::vector<float>& logits, int vocab) {
  if (static_cast<int>(logits.size()) != vocab) {
    return Error{"the model gave logits of the wrong size"};
  }
  for (const float l : logits) {
    if (std::isnan(l) || l == std::numeric_limits<float>::infinity()) {
      return Error{"the model gave logits that are not numbers"};
    }
  }
  return std::nullopt;
}

int argmax(const std::vector<float>& logits, int from, int to) {
  int best = -1;
  float bestValue = kSuppressed;
  for (int i = from; i < to; ++i) {
    if (logits[static_cast<size_t>(i)] > bestValue) {
      bestValue = logits[static_cast<size_t>(i)];
      best = i;
    }
  }
  return best;
}

// A token drawn from softmax(logits / temperature); -1 when every token is
// suppressed.
int sample(const std::vector<float>& logits, double temperature, std::mt19937_64& rng) {
  const int best = argmax(logits, 0, static_cast<int>(logits.size()));
  if (best < 0) return -1;
  const double top = logits[static_cast<size_t>(best)];
  std::vector<double> weights(logits.size());
  double sum = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    weights[i] = std::exp((logits[i] - top) / temperature);
    sum += weights[i];
  }
  // 53 random bits as a fraction in [0, 1).
  const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53 * sum;
  double cumulative = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    cumulative += weights[i];
    if (u < cumulative && weights[i] > 0) return static_cast<int>(i);
  }
  return best;
}

}  // namespace

double compressionRatio(std::string_view text) {
  if (text.empty()) return 0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
      size == 0) {
    return 0;
  }
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

WindowDecoder::WindowDecoder(const Model& model, const GenerationConfig& generation,
                             const Tokenizer& tokenizer)
    : model_(model), generation_(generation), tokenizer_(tokenizer) {
  const int vocab = model_.config().vocabSize;
  for (const int t : generation_.suppressTokens) {
    if (t < vocab) alwaysSuppressed_.push_back(t);
  }
  // Every special token between <|endoftext|> and the timestamps: the
  // start, language and task tokens, <|startofprev|>, <|nospeech|>,
  // <|notimestamps|>.
  for (int t = generation_.endOfText + 1; t < generation_.timestampBegin && t < vocab; ++t) {
    alwaysSuppressed_.push_back(t);
  }
}

const std::vector<double>& WindowDecoder::temperatures() {
  static const std::vector<double> values = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  return values;
}

std::vector<int> WindowDecoder::startSequence(int language) const {
  std::vector<int> out = {generation_.startOfTranscript};
  if (generation_.multilingual) {
    if (language >= 0) out.push_back(language);
    out.push_back(generation_.transcribe);
  }
  return out;
}

void WindowDecoder::filterLogits(std::vector<float>& logits, std::span<const int> sampled) const {
  const int vocab = static_cast<int>(logits.size());
  const int eot = generation_.endOfText;
  const int tb = generation_.timestampBegin;
  for (float& l : logits) {
    if (std::isnan(l)) l = kSuppressed;
  }
  if (sampled.empty()) {
    for (const int t : generation_.beginSuppressTokens) {
      if (t < vocab) logits[static_cast<size_t>(t)] = kSuppressed;
    }
  }
  for (const int t : alwaysSuppressed_) {
    if (t < vocab) logits[static_cast<size_t>(t)] = kSuppressed;
  }

  // Timestamps come in pairs around text: after two timestamps (or one at
  // the start) text must follow; after text and one timestamp, another
  // timestamp or the end.
  const size_t n = sampled.size();
  const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= tb;
  const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= tb;
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp) {
      suppressRange(logits, tb, vocab);
    } else {
      suppressRange(logits, 0, eot);
    }
  }
  // Timestamps never decrease, and a segment that is opened after text
  // has a length: the timestamp after a closing one is later than it.
  for (size_t i = n; i-- > 0;) {
    if (sampled[i] < tb) continue;
    const int last = (lastWasTimestamp && !penultimateWasTimestamp) ? sampled[i] : sampled[i] + 1;
    suppressRange(logits, tb, last);
    break;
  }
  if (n == 0) {
    // The first token is a timestamp, and not a late one.
    suppressRange(logits, 0, tb);
    suppressRange(logits, tb + generation_.maxInitialTimestampIndex + 1, vocab);
  }

  // When the timestamps together are likelier than any single text token,
  // the next token is a timestamp.
  std::vector<float> scratch;
  const double timestampMass = logSumExp(logits, tb, vocab, scratch);
  const int bestText = argmax(logits, 0, tb);
  if (bestText >= 0 && timestampMass > logits[static_cast<size_t>(bestText)]) {
    suppressRange(logits, 0, tb);
  }
}

Result<int> WindowDecoder::detectLanguage(const EncoderOutput& encoded,
                                          const Cancellation* cancellation) const {
  auto state = model_.startDecoder(encoded);
  return detectLanguage(*state, cancellation);
}

Result<int> WindowDecoder::detectLanguage(DecoderState& state,
                                          const Cancellation* cancellation) const {
  if (generation_.languages.empty()) return Error{"the model knows no languages to detect"};
  if (isCancelled(cancellation)) return cancelled();
  state.truncate(0);
  const int start[] = {generation_.startOfTranscript};
  auto logits = model_.decode(state, start);
  if (!logits) return logits.error();
  if (auto bad = badLogits(*logits, model_.config().vocabSize)) return *bad;
  state.truncate(0);
  int best = -1;
  float bestValue = kSuppressed;
  for (const auto& language : generation_.languages) {
    if (language.token >= static_cast<int>(logits->size())) continue;
    const float v = (*logits)[static_cast<size_t>(language.token)];
    if (best < 0 || v > bestValue) {
      best = language.token;
      bestValue = v;
    }
  }
  if (best < 0) return Error{"the model gave no language"};
  return best;
}

Result<WindowResult> WindowDecoder::decode(const EncoderOutput& encoded,
                                           const WindowRequest& request) const {
  if (isCancelled(request.cancellation)) return cancelled();
  const int eot = generation_.endOfText;
  const int vocab = model_.config().vocabSize;
  const int maxLength = model_.config().maxTargetPositions;

  std::vector<int> prefix;
  if (!request.prompt.empty() && generation_.startOfPrevious >= 0) {
    prefix.push_back(generation_.startOfPrevious);
    const size_t from = request.prompt.size() > static_cast<size_t>(kMaxPromptTokens)
                            ? request.prompt.size() - kMaxPromptTokens
                            : 0;
    prefix.insert(prefix.end(), request.prompt.begin() + static_cast<std::ptrdiff_t>(from),
                  request.prompt.end());
  }
  std::vector<float> scratch;
  scratch.reserve(static_cast<size_t>(vocab));
  // One cache for the language detection and the decoding: its cross keys
  // and values cost as much as a few steps.
  auto state = model_.startDecoder(encoded);
  int language = request.language;
  if (language < 0 && generation_.multilingual) {
    auto detected = detectLanguage(*state, request.cancellation);
    if (!detected) return detected.error();
    language = *detected;
  }
  const std::vector<int> start = startSequence(language);
  prefix.push_back(start.front());

  auto atStart = model_.decode(*state, prefix);
  if (!atStart) return atStart.error();
  if (auto bad = badLogits(*atStart, vocab)) return *bad;
  double noSpeechProb = 0;
  if (generation_.noSpeech >= 0 && generation_.noSpeech < vocab) {
    const double total = logSumExp(*atStart, 0, vocab, scratch);
    noSpeechProb = std::exp((*atStart)[static_cast<size_t>(generation_.noSpeech)] - total);
    if (!std::isfinite(noSpeechProb)) noSpeechProb = 0;
  }
  if (noSpeechProb > request.silentAbove) {
    WindowResult silent;
    silent.language = language;
    silent.noSpeechProb = noSpeechProb;
    return silent;
  }
  std::vector<float> first = std::move(*atStart);
  if (start.size() > 1) {
    if (isCancelled(request.cancellation)) return cancelled();
    auto afterTask = model_.decode(*state, std::span<const int>(start).subspan(1));
    if (!afterTask) return afterTask.error();
    if (auto bad = badLogits(*afterTask, vocab)) return *bad;
    first = std::move(*afterTask);
  }
  const int keep = state->length();

  std::vector<WindowResult> attempts;
  const auto& temps = temperatures();
  const size_t tries = request.fallback ? temps.size() : 1;
  for (size_t ti = 0; ti < tries; ++ti) {
    const double temperature = temps[ti];
    std::mt19937_64 rng(request.seed ^ (kTemperatureStream * (ti + 1)));
    state->truncate(keep);
    WindowResult attempt;
    attempt.temperature = temperature;
    attempt.language = language;
    attempt.noSpeechProb = noSpeechProb;
    std::vector<float> logits = first;
    // The draft's logits, fed in one pass: row i follows draft token i.
    std::vector<float> drafted;
    size_t draftRows = 0;
    size_t drafting = 0;  // draft tokens accepted so far
    if (ti == 0 && !request.draft.empty()) {
      const size_t room = static_cast<size_t>(
          std::max(0, std::min(kMaxSampledTokens, maxLength - state->length() - 1)));
      // Up to the first token that could not have been sampled: a damaged
      // draft costs its use, never the decoding.
      size_t rows = 0;
      while (rows < std::min(request.draft.size(), room) && request.draft[rows] >= 0 &&
             request.draft[rows] < vocab && request.draft[rows] != eot) {
        ++rows;
      }
      if (rows > 0) {
        if (isCancelled(request.cancellation)) return cancelled();
        auto each = model_.decodeEach(*state, std::span<const int>(request.draft.data(), rows));
        if (!each) return each.error();
        if (each->size() != rows * static_cast<size_t>(vocab)) {
          return Error{"the model gave logits of the wrong size"};
        }
        drafted = std::move(*each);
        draftRows = rows;
      }
    }
    bool onDraft = draftRows > 0;
    while (true) {
      // Each token's probability among the text tokens, before the rules.
      const double textMass = logSumExp(logits, 0, eot, scratch);
      filterLogits(logits, attempt.tokens);
      int token = temperature > 0 ? sample(logits, temperature, rng)
                                  : argmax(logits, 0, static_cast<int>(logits.size()));
      if (token < 0) token = eot;
      const double logProb = logits[static_cast<size_t>(token)] -
                             logSumExp(logits, 0, static_cast<int>(logits.size()), scratch);
      if (std::isfinite(logProb)) attempt.sumLogProb += logProb;
      attempt.logProbs.push_back(logProb);
      if (token == eot) break;
      attempt.tokens.push_back(token);
      // The probability before the rules: `logits` now holds the filtered ones,
      // but a text token that survived them kept its value.
      attempt.probabilities.push_back(
          token < eot && std::isfinite(textMass)
              ? std::exp(static_cast<double>(logits[static_cast<size_t>(token)]) - textMass)
              : 0.0);
      const int fed = onDraft ? keep + static_cast<int>(drafting) : state->length();
      if (static_cast<int>(attempt.tokens.size()) >= kMaxSampledTokens || fed + 1 > maxLength) {
        break;
      }
      if (onDraft) {
        if (drafting < draftRows && token == request.draft[drafting]) {
          // The model chose the draft's token, already fed: its logits are
          // the draft's next row.
          const size_t row = static_cast<size_t>(vocab);
          logits.assign(drafted.begin() + static_cast<std::ptrdiff_t>(drafting * row),
                        drafted.begin() + static_cast<std::ptrdiff_t>((drafting + 1) * row));
          ++drafting;
          attempt.draftKept = static_cast<int>(drafting);
          if (auto bad = badLogits(logits, vocab)) return *bad;
          continue;
        }
        // The model goes its own way here: the rest of the draft is
        // dropped from the cache, and the decoding goes on from its token.
        state->truncate(keep + static_cast<int>(drafting));
        onDraft = false;
        drafted.clear();
      }
      if (isCancelled(request.cancellation)) return cancelled();
      const int next[] = {token};
      auto stepped = model_.decode(*state, next);
      if (!stepped) return stepped.error();
      if (auto bad = badLogits(*stepped, vocab)) return *bad;
      logits = std::move(*stepped);
    }
    attempt.avgLogProb = attempt.sumLogProb / static_cast<double>(attempt.tokens.size() + 1);
    std::vector<int> text;
    for (const int t : attempt.tokens) {
      if (t < generation_.timestampBegin) text.push_back(t);
    }
    attempt.compressionRatio = compressionRatio(tokenizer_.decode(text));
    bool needsFallback = attempt.compressionRatio > kCompressionRatioThreshold ||
                         attempt.avgLogProb < kLogProbThreshold;
    if (attempt.noSpeechProb > kNoSpeechThreshold && attempt.avgLogProb < kLogProbThreshold) {
      needsFallback = false;  // silence: the caller skips the window
    }
    attempts.push_back(std::move(attempt));
    if (!needsFallback) return std::move(attempts.back());
  }
  // No temperature gave a result that needs no fallback: the likeliest of
  // those that do not repeat themselves (the hottest samples are rarely
  // it), else the likeliest of all.
  size_t best = 0;
  for (size_t i = 1; i < attempts.size(); ++i) {
    const bool repeats = attempts[i].compressionRatio > kCompressionRatioThreshold;
    const bool bestRepeats = attempts[best].compressionRatio > kCompressionRatioThreshold;
    if ((bestRepeats && !repeats) ||
        (repeats == bestRepeats && attempts[i].avgLogProb > attempts[best].avgLogProb)) {
      best = i;
    }
  }
  return std::move(attempts[best]);
}

}  // namespace tolvo::speech::whisper
