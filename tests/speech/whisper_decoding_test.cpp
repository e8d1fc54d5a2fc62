// The window decoding loop, its logit rules and the word times, against a
// scripted network: it answers each decoder call with logits the test
// chooses from the tokens fed so far, and records what it was fed.

#include "speech/whisper/decoding.h"
#include "speech/whisper/word_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace tolvo::speech::whisper {
namespace {

// A tiny vocabulary laid out as the real ones are: text, <|endoftext|>,
// the start, languages, tasks, the other specials, then timestamps.
constexpr int kA = 0;        // "a"; ids 0..25 are the letters
constexpr int kSpaceA = 26;  // " a"; ids 26..51 the letters after a space
constexpr int kComma = 52;   // ","
constexpr int kEot = 53;
constexpr int kSot = 54;
constexpr int kEn = 55;
constexpr int kDe = 56;
constexpr int kTranslate = 57;
constexpr int kTranscribe = 58;
constexpr int kStartOfLm = 59;
constexpr int kPrev = 60;
constexpr int kNoSpeech = 61;
constexpr int kNoTimestamps = 62;
constexpr int kTs0 = 63;  // <|0.00|>
constexpr int kVocab = kTs0 + 60;
constexpr int kSuppressedText = 7;  // "h", in suppress_tokens
constexpr float kNone = -std::numeric_limits<float>::infinity();

int ts(int index) { return kTs0 + index; }
int letter(char c) { return kA + (c - 'a'); }
int spaced(char c) { return kSpaceA + (c - 'a'); }

Tokenizer smallTokenizer() {
  std::string vocab = "{";
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab += "\"" + std::string(1, c) + "\":" + std::to_string(letter(c)) + ",";
    vocab += "\"\xC4\xA0" + std::string(1, c) + "\":" + std::to_string(spaced(c)) + ",";
  }
  vocab += "\",\":" + std::to_string(kComma) + ",\"<|endoftext|>\":" + std::to_string(kEot) + "}";
  std::string added = "{\"<|startoftranscript|>\":" + std::to_string(kSot) +
                      ",\"<|en|>\":" + std::to_string(kEn) + ",\"<|de|>\":" + std::to_string(kDe) +
                      ",\"<|translate|>\":" + std::to_string(kTranslate) +
                      ",\"<|transcribe|>\":" + std::to_string(kTranscribe) +
                      ",\"<|startoflm|>\":" + std::to_string(kStartOfLm) +
                      ",\"<|startofprev|>\":" + std::to_string(kPrev) +
                      ",\"<|nocaptions|>\":" + std::to_string(kNoSpeech) +
                      ",\"<|notimestamps|>\":" + std::to_string(kNoTimestamps) + "}";
  auto t = Tokenizer::fromText(vocab, "#version: 0.2\n", added, kVocab);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text);
  return std::move(t.value());
}

GenerationConfig smallGeneration() {
  GenerationConfig g;
  g.endOfText = kEot;
  g.startOfTranscript = kSot;
  g.startOfPrevious = kPrev;
  g.startOfLm = kStartOfLm;
  g.noSpeech = kNoSpeech;
  g.noTimestamps = kNoTimestamps;
  g.timestampBegin = kTs0;
  g.transcribe = kTranscribe;
  g.translate = kTranslate;
  g.multilingual = true;
  g.languages = {{"en", kEn}, {"de", kDe}};
  g.suppressTokens = {kSuppressedText};
  g.beginSuppressTokens = {kSpaceA + ('z' - 'a'), kEot};
  g.maxInitialTimestampIndex = 5;
  return g;
}

struct ScriptedState : DecoderState {
  std::vector<int> fed;
  int length() const override { return static_cast<int>(fed.size()); }
  void truncate(int keep) override { fed.resize(static_cast<size_t>(keep)); }
};

// Answers decode() with next(fed tokens) and crossAttention() with
// attention(tokens); counts the calls.
class ScriptedModel : public Model {
 public:
  ScriptedModel() {
    config_.vocabSize = kVocab;
    config_.maxTargetPositions = 448;
  }
  const ModelConfig& config() const override { return config_; }
  Result<EncoderOutput> encode(const float*, int frames,
                               const Cancellation* = nullptr) const override {
    EncoderOutput out;
    out.positions = frames / 2;
    return out;
  }
  std::unique_ptr<DecoderState> startDecoder(const EncoderOutput&) const override {
    ++caches;
    return std::make_unique<ScriptedState>();
  }
  Result<std::vector<float>> decode(DecoderState& state,
                                    std::span<const int> tokens) const override {
    auto& s = static_cast<ScriptedState&>(state);
    s.fed.insert(s.fed.end(), tokens.begin(), tokens.end());
    if (s.length() > config_.maxTargetPositions) return Error{"too many tokens"};
    ++calls;
    sequences.push_back(s.fed);
    return next(s.fed);
  }
  // One call for several tokens, as the network makes it: the logits after
  // each of them.
  Result<std::vector<float>> decodeEach(DecoderState& state,
                                        std::span<const int> tokens) const override {
    auto& s = static_cast<ScriptedState&>(state);
    ++batches;
    batchSizes.push_back(static_cast<int>(tokens.size()));
    std::vector<float> all;
    for (const int token : tokens) {
      s.fed.push_back(token);
      if (s.length() > config_.maxTargetPositions) return Error{"too many tokens"};
      auto logits = next(s.fed);
      if (!logits) return logits.error();
      all.insert(all.end(), logits->begin(), logits->end());
    }
    sequences.push_back(s.fed);
    return all;
  }
  Result<CrossAttention> crossAttention(const EncoderOutput&, std::span<const int> tokens,
                                        std::span<const std::pair<int, int>> heads) const override {
    return attention(std::vector<int>(tokens.begin(), tokens.end()), heads.size());
  }

  ModelConfig config_;
  std::function<Result<std::vector<float>>(const std::vector<int>&)> next;
  std::function<Result<CrossAttention>(const std::vector<int>&, size_t)> attention;
  mutable int calls = 0;  // of decode()
  mutable int batches = 0;  // of decodeEach()
  mutable std::vector<int> batchSizes;
  mutable int caches = 0;
  mutable std::vector<std::vector<int>> sequences;
};

// Logits that make `token` by far the likeliest.
std::vector<float> peakAt(int token, float height = 20) {
  std::vector<float> logits(kVocab, 0.0f);
  logits[static_cast<size_t>(token)] = height;
  return logits;
}

// The tokens sampled after the start sequence [sot, language, task].
std::vector<int> sampledAfterStart(const std::vector<int>& fed) {
  const auto sot = std::find(fed.begin(), fed.end(), kSot);
  if (sot == fed.end() || fed.end() - sot < 3) return {};
  return std::vector<int>(sot + 3, fed.end());
}

// A model that says `script` token by token and then <|endoftext|>.
std::function<Result<std::vector<float>>(const std::vector<int>&)> saying(std::vector<int> script) {
  return [script](const std::vector<int>& fed) -> Result<std::vector<float>> {
    const auto sampled = sampledAfterStart(fed);
    if (fed.back() == kSot) return peakAt(kEn);  // the no-speech and language step
    if (sampled.size() >= script.size()) return peakAt(kEot);
    return peakAt(script[sampled.size()]);
  };
}

WindowRequest english() {
  WindowRequest request;
  request.language = kEn;
  return request;
}

struct Fixture : ::testing::Test {
  Tokenizer tokenizer = smallTokenizer();
  GenerationConfig generation = smallGeneration();
  ScriptedModel model;
  WindowDecoder decoder{model, generation, tokenizer};
  EncoderOutput encoded{1500, {}};
};

// --- the logit rules -------------------------------------------------------

struct RuleCase {
  const char* name;
  std::vector<int> sampled;
  std::function<bool(int)> allowed;  // which tokens stay possible
};

bool isText(int t) { return t < kEot && t != kSuppressedText; }

TEST_F(Fixture, LogitRulesAllowOnlyWhatTheReferenceAllows) {
  const std::vector<RuleCase> cases = {
      {"the first token is an early timestamp", {}, [](int t) { return t >= ts(0) && t <= ts(5); }},
      {"after the opening timestamp comes text or the end",
       {ts(0)},
       [](int t) { return isText(t) || t == kEot; }},
      {"after text, text or a timestamp later than the opening one",
       {ts(3), spaced('a')},
       [](int t) { return isText(t) || t == kEot || t >= ts(4); }},
      {"after a closing timestamp, a timestamp at least as late or the end",
       {ts(0), spaced('a'), ts(9)},
       [](int t) { return t == kEot || t >= ts(9); }},
      {"after a pair of timestamps, text",
       {ts(0), spaced('a'), ts(9), ts(9)},
       [](int t) { return isText(t) || t == kEot; }},
      {"timestamps never go back after more text",
       {ts(0), spaced('a'), ts(9), ts(9), letter('b')},
       [](int t) { return isText(t) || t == kEot || t >= ts(10); }},
  };
  for (const auto& c : cases) {
    // Text and the end far likelier than any timestamp, so no timestamp is
    // forced.
    std::vector<float> logits(kVocab, 0.0f);
    for (int t = 0; t <= kEot; ++t) logits[static_cast<size_t>(t)] = 10.0f;
    decoder.filterLogits(logits, c.sampled);
    for (int t = 0; t < kVocab; ++t) {
      EXPECT_EQ(logits[static_cast<size_t>(t)] != kNone, c.allowed(t)) << c.name << ": token " << t;
    }
  }
}

TEST_F(Fixture, SpecialTokensAreAlwaysSuppressedAndBlankOnlyAtTheStart) {
  // begin_suppress_tokens apply while nothing was sampled; the first step
  // also allows only timestamps, so check that " z" and the end come back.
  std::vector<float> logits(kVocab, 1.0f);
  const int after[] = {ts(0)};
  decoder.filterLogits(logits, after);
  EXPECT_NE(logits[static_cast<size_t>(spaced('z'))], kNone);
  EXPECT_NE(logits[kEot], kNone);
  for (const int special : {kSot, kEn, kTranscribe, kPrev, kNoSpeech, kNoTimestamps, kStartOfLm}) {
    EXPECT_EQ(logits[static_cast<size_t>(special)], kNone) << special;
  }
}

TEST_F(Fixture, TimestampIsForcedWhenTimestampsTogetherOutweighTheBestText) {
  const int after[] = {ts(0), spaced('a')};
  // 59 later timestamps of logit 0 sum to log(59) = 4.08: above a text logit of 4,
  // below one of 4.2.
  for (const float best : {4.0f, 4.2f}) {
    std::vector<float> logits(kVocab, 0.0f);
    for (int t = 0; t < kEot; ++t) logits[static_cast<size_t>(t)] = -10.0f;
    logits[static_cast<size_t>(letter('b'))] = best;
    decoder.filterLogits(logits, after);
    const bool forced = logits[static_cast<size_t>(letter('b'))] == kNone;
    EXPECT_EQ(forced, best < std::log(59.0f)) << best;
    EXPECT_NE(logits[static_cast<size_t>(ts(5))], kNone);
  }
}

TEST_F(Fixture, NotANumberLogitsAreNeverChosen) {
  std::vector<float> logits(kVocab, std::numeric_limits<float>::quiet_NaN());
  logits[static_cast<size_t>(ts(1))] = 0.0f;
  decoder.filterLogits(logits, {});
  for (int t = 0; t < kVocab; ++t) {
    EXPECT_FALSE(std::isnan(logits[static_cast<size_t>(t)])) << t;
  }
  EXPECT_EQ(logits[static_cast<size_t>(ts(1))], 0.0f);
}

// --- the loop ---------------------------------------------------------------

TEST_F(Fixture, GreedyDecodingFeedsThePromptAndStopsAtTheEnd) {
  const std::vector<int> script = {ts(0), spaced('h'), letter('i'), kComma, ts(12)};
  model.next = saying(script);
  WindowRequest request;
  request.language = kDe;
  for (int i = 0; i < 300; ++i) request.prompt.push_back(letter('a' + i % 26));
  auto result = decoder.decode(encoded, request);
  ASSERT_TRUE(result.ok()) << result.error().text;
  // " h" is not suppressed: only " z" is a begin-suppressed blank here.
  EXPECT_EQ(result->tokens, script);
  EXPECT_EQ(result->temperature, 0.0);

  // The first call: <|startofprev|>, the last 223 prompt tokens, the start.
  const auto& first = model.sequences.front();
  ASSERT_EQ(first.size(), 1u + kMaxPromptTokens + 1);
  EXPECT_EQ(first.front(), kPrev);
  EXPECT_EQ(first[1], request.prompt[300 - kMaxPromptTokens]);
  EXPECT_EQ(first.back(), kSot);
  const auto& last = model.sequences.back();
  EXPECT_EQ(std::vector<int>(last.end() - 7, last.end()),
            (std::vector<int>{kDe, kTranscribe, ts(0), spaced('h'), letter('i'), kComma, ts(12)}));

  // Each chosen token had logit 20 among 0s (some suppressed): its
  // log-probability is small, and the mean counts the end as one more token.
  EXPECT_LT(result->sumLogProb, 0.0);
  EXPECT_GT(result->sumLogProb, -1e-4);
  EXPECT_DOUBLE_EQ(result->avgLogProb, result->sumLogProb / (script.size() + 1));
  ASSERT_EQ(result->probabilities.size(), script.size());
  EXPECT_NEAR(result->probabilities[1], 1.0, 1e-6);  // " h" among the text tokens
  EXPECT_EQ(result->probabilities[0], 0.0);          // a timestamp has none
}

TEST_F(Fixture, ADraftIsKeptWhereTheModelAgreesAndDroppedFromWhereItDoesNot) {
  // The model's own decoding of the window; each draft is what an earlier,
  // shorter stretch of the audio gave.
  const std::vector<int> script = {ts(0), spaced('a'), letter('b'), kComma, spaced('c'), ts(20)};
  struct Case {
    const char* name;
    std::vector<int> draft;
    int kept;  // draft tokens the model agrees with
  };
  const std::vector<Case> cases = {
      {"the whole answer", script, 6},
      {"the start of it", {ts(0), spaced('a'), letter('b')}, 3},
      // The new audio goes on after " c": the old closing timestamp is not
      // the model's choice now.
      {"an earlier end", {ts(0), spaced('a'), letter('b'), kComma, ts(9)}, 4},
      {"a word the new audio contradicts", {ts(0), spaced('a'), letter('d'), kComma, spaced('c')}, 2},
      {"wrong from the first token", {ts(1), spaced('a')}, 0},
      {"more than the model says", {ts(0), spaced('a'), letter('b'), kComma, spaced('c'), ts(20),
                                    spaced('e'), ts(30)}, 6},
      // Tokens that cannot be sampled end the draft where they stand.
      {"a token outside the vocabulary", {ts(0), spaced('a'), kVocab + 5, kComma}, 2},
      {"the end token", {ts(0), kEot, spaced('a')}, 1},
  };
  model.next = saying(script);
  auto free = decoder.decode(encoded, english());
  ASSERT_TRUE(free.ok()) << free.error().text;
  ASSERT_EQ(free->tokens, script);
  const int freeSteps = model.calls;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.calls = 0;
    model.batches = 0;
    model.batchSizes.clear();
    model.sequences.clear();
    WindowRequest request = english();
    request.draft = c.draft;
    auto drafted = decoder.decode(encoded, request);
    ASSERT_TRUE(drafted.ok()) << drafted.error().text;
    // The same answer as without the draft, to the probabilities.
    EXPECT_EQ(drafted->tokens, free->tokens);
    EXPECT_EQ(drafted->logProbs, free->logProbs);
    EXPECT_EQ(drafted->probabilities, free->probabilities);
    EXPECT_DOUBLE_EQ(drafted->avgLogProb, free->avgLogProb);
    EXPECT_EQ(drafted->draftKept, c.kept);
    // The draft went in one call, and every token it got right saved a step.
    EXPECT_EQ(model.batches, 1);
    const auto usable = std::find_if(c.draft.begin(), c.draft.end(),
                                     [](int t) { return t < 0 || t >= kVocab || t == kEot; });
    EXPECT_EQ(model.batchSizes, std::vector<int>{static_cast<int>(usable - c.draft.begin())});
    EXPECT_EQ(model.calls, freeSteps - c.kept);
    // After the first token the model disagreed with, the decoding went on
    // from the kept tokens only: the rest of the draft is not in the cache.
    const auto& last = model.sequences.back();
    const std::vector<int> sampled = sampledAfterStart(last);
    if (c.kept < static_cast<int>(script.size())) {
      EXPECT_EQ(sampled, script);
    }
  }
}

TEST_F(Fixture, ADraftIsOnlyTriedAtTheFirstTemperature) {
  // "a a a ..." repeats itself at every temperature; the draft (the
  // model's own start) is fed once, at temperature 0, and every later try
  // decodes on its own from the prompt.
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.back() == kSot) return peakAt(kEn);
    return sampledAfterStart(fed).empty() ? peakAt(ts(0), 200) : peakAt(spaced('a'), 200);
  };
  WindowRequest request = english();
  request.draft = {ts(0), spaced('a'), spaced('a')};
  auto result = decoder.decode(encoded, request);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(static_cast<int>(result->tokens.size()), kMaxSampledTokens);
  EXPECT_EQ(model.batches, 1);
  // The three drafted tokens saved three steps of the first try only.
  EXPECT_EQ(model.calls,
            2 + static_cast<int>(WindowDecoder::temperatures().size()) * (kMaxSampledTokens - 1) - 3);
}

TEST_F(Fixture, TheNoSpeechProbabilityIsReadAtTheStartOfTranscript) {
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.back() == kSot) {
      std::vector<float> logits(kVocab, 0.0f);
      logits[kNoSpeech] = std::log(3.0f * (kVocab - 1));  // probability 3/4
      return logits;
    }
    return saying({ts(0), spaced('a'), ts(2)})(fed);
  };
  auto result = decoder.decode(encoded, english());
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_NEAR(result->noSpeechProb, 0.75, 1e-5);
  EXPECT_FALSE(result->tokens.empty());
  // Without a prompt the window starts at <|startoftranscript|>.
  EXPECT_EQ(model.sequences.front(), std::vector<int>{kSot});

  // Above the request's bound the window ends there, without tokens.
  model.calls = 0;
  WindowRequest request = english();
  request.silentAbove = 0.7;
  auto silent = decoder.decode(encoded, request);
  ASSERT_TRUE(silent.ok()) << silent.error().text;
  EXPECT_TRUE(silent->tokens.empty());
  EXPECT_NEAR(silent->noSpeechProb, 0.75, 1e-5);
  EXPECT_EQ(model.calls, 1);
}

TEST_F(Fixture, RepetitionFallsBackThroughEveryTemperatureAndStopsAtTheLengthLimit) {
  // "a a a ..." for ever: compresses far better than 2.4 to 1.
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.back() == kSot) return peakAt(kEn);
    return sampledAfterStart(fed).empty() ? peakAt(ts(0), 200) : peakAt(spaced('a'), 200);
  };
  auto result = decoder.decode(encoded, english());
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(static_cast<int>(result->tokens.size()), kMaxSampledTokens);
  EXPECT_GT(result->compressionRatio, kCompressionRatioThreshold);
  // Every temperature restarted from the cached prompt: the start was fed once.
  int starts = 0;
  for (const auto& s : model.sequences) starts += s.size() == 1 && s[0] == kSot;
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(model.calls,
            2 + static_cast<int>(WindowDecoder::temperatures().size()) * (kMaxSampledTokens - 1));
  // Without fallback: one try.
  model.calls = 0;
  WindowRequest once = english();
  once.fallback = false;
  ASSERT_TRUE(decoder.decode(encoded, once).ok());
  EXPECT_EQ(model.calls, 2 + kMaxSampledTokens - 1);
}

TEST_F(Fixture, UnlikelyTextFallsBackUnlessTheWindowIsSilent) {
  // Flat logits: every token as likely as any other, a log-probability far
  // below -1 at every temperature.
  for (const bool silent : {false, true}) {
    ScriptedModel flat;
    WindowDecoder d(flat, generation, tokenizer);
    int tries = 0;
    flat.next = [silent, &tries](const std::vector<int>& fed) -> Result<std::vector<float>> {
      std::vector<float> logits(kVocab, 0.0f);
      if (fed.back() == kSot && silent) logits[kNoSpeech] = 30.0f;
      if (fed.back() != kSot && sampledAfterStart(fed).empty()) ++tries;
      if (sampledAfterStart(fed).size() >= 3) logits[kEot] = 0.5f;
      return logits;
    };
    auto result = d.decode(encoded, english());
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_LT(result->avgLogProb, kLogProbThreshold);
    EXPECT_GT(result->noSpeechProb, silent ? 0.99 : 0.0);
    // The start is decoded once; each try begins from its logits.
    EXPECT_EQ(tries, 1) << silent;
    int attempts = 0;
    for (const auto& s : flat.sequences) attempts += sampledAfterStart(s).size() == 1;
    EXPECT_EQ(attempts, silent ? 1 : 6) << silent;
  }
}

TEST_F(Fixture, WhenEveryTemperatureFailsARepetitionIsTheLastChoice) {
  // The first try is unlikely (flat logits, a mean far below -1); the later
  // ones are sure but repeat themselves: the first is kept.
  int tries = 0;
  model.next = [&](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.back() == kSot) return peakAt(kEn);
    const auto sampled = sampledAfterStart(fed);
    if (sampled.size() == 1) ++tries;
    if (tries > 1) return peakAt(spaced('a'), 200);
    if (sampled.empty()) return peakAt(ts(0), 200);
    std::vector<float> flat(kVocab, 0.0f);
    if (sampled.size() >= 3) flat[kEot] = 0.5f;
    return flat;
  };
  auto result = decoder.decode(encoded, english());
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(tries, static_cast<int>(WindowDecoder::temperatures().size()));
  EXPECT_LT(result->avgLogProb, kLogProbThreshold);
  EXPECT_LT(result->compressionRatio, kCompressionRatioThreshold);
  EXPECT_EQ(result->temperature, 0.0);
  // Greedy on flat logits: the first text token, then forced timestamps
  // (the 59 of them outweigh the end too) until a pair allows the end.
  EXPECT_EQ(result->tokens, (std::vector<int>{ts(0), letter('a'), ts(1), ts(1)}));
}

TEST_F(Fixture, SamplingIsDeterministicForASeed) {
  auto flat = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    std::vector<float> logits(kVocab, 0.0f);
    if (sampledAfterStart(fed).size() >= 6) logits[kEot] = 50.0f;
    return logits;
  };
  model.next = flat;
  WindowRequest request = english();
  request.seed = 42;
  auto one = decoder.decode(encoded, request);
  auto two = decoder.decode(encoded, request);
  request.seed = 43;
  auto other = decoder.decode(encoded, request);
  ASSERT_TRUE(one.ok() && two.ok() && other.ok());
  EXPECT_GT(one->temperature, 0.0);
  EXPECT_EQ(one->temperature, two->temperature);
  EXPECT_EQ(one->tokens, two->tokens);
  EXPECT_NE(one->tokens, other->tokens);
}

TEST_F(Fixture, DecodingStopsWhereTheDecoderIsFull) {
  model.config_.maxTargetPositions = 20;
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.back() == kSot) return peakAt(kEn);
    return sampledAfterStart(fed).empty() ? peakAt(ts(0)) : peakAt(spaced('a' + fed.size() % 20));
  };
  auto result = decoder.decode(encoded, english());
  ASSERT_TRUE(result.ok()) << result.error().text;
  // 3 start tokens, then 17 sampled fit in 20 positions, one more is sampled
  // from the last logits.
  EXPECT_EQ(result->tokens.size(), 18u);
}

TEST_F(Fixture, CancellationAndModelErrorsEndTheWindowWithAnError) {
  Cancellation cancellation;
  model.next = [&](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.size() == 6) cancellation.cancel();
    return saying({ts(0), spaced('a'), spaced('b'), spaced('c'), spaced('d'), ts(3)})(fed);
  };
  WindowRequest request = english();
  request.cancellation = &cancellation;
  auto cancelled = decoder.decode(encoded, request);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text, "cancelled");
  EXPECT_EQ(model.sequences.back().size(), 6u);  // no step after the cancel

  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed.size() > 4) return Error{"the decoder broke"};
    return saying({ts(0), spaced('a'), ts(3)})(fed);
  };
  auto broken = decoder.decode(encoded, english());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, "the decoder broke");

  // Logits of the wrong size, or not numbers, at the start or later.
  for (const bool later : {false, true}) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()}) {
      model.next = [later, bad](const std::vector<int>& fed) -> Result<std::vector<float>> {
        if (later && fed.size() < 5) return saying({ts(0), spaced('a'), spaced('b'), ts(2)})(fed);
        auto logits = peakAt(ts(0));
        logits[static_cast<size_t>(spaced('q'))] = bad;
        return logits;
      };
      auto result = decoder.decode(encoded, english());
      ASSERT_FALSE(result.ok()) << later << " " << bad;
      EXPECT_EQ(result.error().text, "the model gave logits that are not numbers");
      EXPECT_FALSE(decoder.decode(encoded, {}).ok());  // the language detection's too
    }
    model.next = [later](const std::vector<int>& fed) -> Result<std::vector<float>> {
      if (later && fed.size() < 5) return saying({ts(0), spaced('a'), spaced('b'), ts(2)})(fed);
      return std::vector<float>(5, 0.0f);
    };
    EXPECT_FALSE(decoder.decode(encoded, english()).ok()) << later;
  }
}

TEST_F(Fixture, LanguageDetectionPicksTheLikeliestLanguageToken) {
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    EXPECT_EQ(fed, std::vector<int>{kSot});
    auto logits = peakAt(spaced('a'), 50);  // a text token is likelier still
    logits[kEn] = 3;
    logits[kDe] = 4;
    return logits;
  };
  auto language = decoder.detectLanguage(encoded, nullptr);
  ASSERT_TRUE(language.ok()) << language.error().text;
  EXPECT_EQ(*language, kDe);
  EXPECT_EQ(decoder.startSequence(kDe), (std::vector<int>{kSot, kDe, kTranscribe}));
  GenerationConfig english = generation;
  english.multilingual = false;
  english.languages.clear();
  WindowDecoder englishOnly(model, english, tokenizer);
  EXPECT_EQ(englishOnly.startSequence(-1), std::vector<int>{kSot});
  EXPECT_FALSE(englishOnly.detectLanguage(encoded, nullptr).ok());
}

TEST_F(Fixture, AWindowWithoutALanguageIsDetectedInTheSameCache) {
  model.next = [](const std::vector<int>& fed) -> Result<std::vector<float>> {
    if (fed == std::vector<int>{kSot}) {
      auto logits = peakAt(kNoSpeech, 5);
      logits[kDe] = 4;
      return logits;
    }
    return saying({ts(0), spaced('a'), ts(1)})(fed);
  };
  WindowRequest request;
  request.prompt = {letter('x')};
  auto result = decoder.decode(encoded, request);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->language, kDe);
  EXPECT_EQ(model.caches, 1);
  // Detected on <|startoftranscript|> alone, then the prompt from the start.
  ASSERT_GE(model.sequences.size(), 3u);
  EXPECT_EQ(model.sequences[0], std::vector<int>{kSot});
  EXPECT_EQ(model.sequences[1], (std::vector<int>{kPrev, letter('x'), kSot}));
  EXPECT_EQ(model.sequences[2], (std::vector<int>{kPrev, letter('x'), kSot, kDe, kTranscribe}));
  EXPECT_EQ(result->tokens, (std::vector<int>{ts(0), spaced('a'), ts(1)}));
}

TEST(CompressionRatio, RepetitionCompressesAndEmptyTextIsZero) {
  EXPECT_EQ(compressionRatio(""), 0.0);
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += " the same words again";
  EXPECT_GT(compressionRatio(repeated), kCompressionRatioThreshold);
  EXPECT_LT(compressionRatio(" And Mr. John Dashwood had then leisure to consider."),
            kCompressionRatioThreshold);
}

// --- words and their times -------------------------------------------------

TEST_F(Fixture, WordsStartAtASpaceAndKeepTheirPunctuation) {
  const std::vector<int> tokens = {spaced('h'), letter('i'), kComma,
                                   spaced('y'), letter('o'), spaced('u')};
  const auto words = splitWords(tokens, tokenizer, false);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, " hi,");
  EXPECT_EQ(words[0].firstToken, 0);
  EXPECT_EQ(words[0].tokenCount, 3);
  EXPECT_EQ(words[1].text, " yo");
  EXPECT_EQ(words[2].text, " u");
  EXPECT_EQ(words[2].firstToken, 5);
}

TEST(WordSplit, CharactersSplitAcrossTokensStayInOneWord) {
  // "東京" is E6 9D B1 E4 BA AC: tokens of one, two and three bytes.
  const std::string vocab =
      "{\"\xC3\xA6\":0,\"\xC4\xBF\xC2\xB1\":1,\"\xC3\xA4\xC2\xBA\xC2\xAC\":2,"
      "\"\xC4\xA0\xC3\xA6\":3}";
  auto tokenizer = Tokenizer::fromText(vocab, "", "{}", kVocab);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().text;
  const std::vector<int> tokens = {0, 1, 2, 3, 1};
  const auto cjk = splitWords(tokens, *tokenizer, true);
  ASSERT_EQ(cjk.size(), 3u);
  EXPECT_EQ(cjk[0].text, "東");
  EXPECT_EQ(cjk[1].text, "京");
  EXPECT_EQ(cjk[2].text, " 東");
  EXPECT_EQ(cjk[2].tokenCount, 2);
  EXPECT_TRUE(writtenWithoutSpaces("ja"));
  EXPECT_FALSE(writtenWithoutSpaces("en"));
  // With spaces the same tokens make two words, the space starting the second.
  EXPECT_EQ(splitWords(tokens, *tokenizer, false).size(), 2u);
}

TEST(WordTiming, MedianFilterRemovesSpikesAndReflectsAtTheEnds) {
  const std::vector<float> row = {0, 0, 9, 0, 0, 1, 2, 3, 4, 5};
  const auto out = medianFilter(row, 1, 10, 3);
  const std::vector<float> expected = {0, 0, 0, 0, 0, 1, 2, 3, 4, 4};
  EXPECT_EQ(out, expected);
  // Width 7 over a row of 3: the row cannot be reflected and stays.
  EXPECT_EQ(medianFilter({1, 5, 2}, 1, 3, 7), (std::vector<float>{1, 5, 2}));
}

TEST(WordTiming, DtwFollowsTheCheapValley) {
  // Token 0 is cheap at columns 0-1, token 1 at 2-4, token 2 at 5.
  const int rows = 3;
  const int columns = 6;
  std::vector<float> cost(rows * columns, 1.0f);
  for (int c : {0, 1}) cost[0 * columns + c] = -1;
  for (int c : {2, 3, 4}) cost[1 * columns + c] = -1;
  cost[2 * columns + 5] = -1;
  const auto path = dtwPath(cost, rows, columns);
  const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {1, 2},
                                                     {1, 3}, {1, 4}, {2, 5}};
  EXPECT_EQ(path, expected);
  EXPECT_TRUE(dtwPath({}, 0, 0).empty());
}

TEST_F(Fixture, WordTimesComeFromWhereTheAlignmentHeadsLook) {
  // Attention rows: the start sequence looks at the first 12 positions,
  // the row of <|notimestamps|> (which predicts " h") and those of the text
  // tokens at the next 12 each, one after the other; the end everywhere.
  const std::vector<int> text = {spaced('h'), letter('i'), spaced('y'), letter('o')};
  model.attention = [](const std::vector<int>& tokens, size_t heads) -> Result<CrossAttention> {
    CrossAttention a;
    a.tokens = static_cast<int>(tokens.size());
    a.positions = 1500;
    std::vector<float> weights(tokens.size() * 1500, 1e-4f);
    for (int r = 0; r < 8; ++r) {
      const int from = r < 3 ? 0 : 12 * (r - 2);
      for (int c = from; c < from + 12; ++c) {
        weights[static_cast<size_t>(r) * 1500 + static_cast<size_t>(c)] = 1.0f;
      }
    }
    a.heads.assign(heads, weights);
    return a;
  };
  const auto words = splitWords(text, tokenizer, false);
  const std::vector<int> start = {kSot, kEn, kTranscribe};
  const std::pair<int, int> heads[] = {{0, 1}, {1, 2}};
  // 160 frames: 80 positions, 1.6 s.
  auto times = alignWords(model, encoded, start, kNoTimestamps, kEot, text, words, heads, 160);
  ASSERT_TRUE(times.ok()) << times.error().text;
  ASSERT_EQ(times->size(), 2u);
  // " hi" from where its first token's row starts looking to where the
  // row of the next word's first token does.
  EXPECT_NEAR((*times)[0].first, 0.24, 0.03);
  EXPECT_NEAR((*times)[0].second, 0.72, 0.03);
  EXPECT_NEAR((*times)[1].first, 0.72, 0.03);
  EXPECT_NEAR((*times)[1].second, 1.20, 0.03);
  EXPECT_FALSE(alignWords(model, encoded, start, kNoTimestamps, kEot, text, words, heads, 0).ok());

  model.attention = [](const std::vector<int>&, size_t) -> Result<CrossAttention> {
    return CrossAttention{3, 1500, {}};
  };
  EXPECT_FALSE(
      alignWords(model, encoded, start, kNoTimestamps, kEot, text, words, heads, 160).ok());
}

TEST(WordTiming, SpreadByLengthSharesTheSegment) {
  const std::vector<WordTokens> words = {{" a", 0, 1}, {" bcd", 1, 1}, {"", 2, 1}};
  const auto times = spreadByLength(words, 1.0, 2.4);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_DOUBLE_EQ(times[0].first, 1.0);
  EXPECT_DOUBLE_EQ(times[0].second, 1.4);
  EXPECT_DOUBLE_EQ(times[1].second, 2.2);
  EXPECT_DOUBLE_EQ(times[2].second, 2.4);
}

}  // namespace
}  // namespace tolvo::speech::whisper
