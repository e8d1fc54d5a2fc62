// The Whisper network against the reference's outputs on whisper-tiny (the
// golden files beside this test: encoder statistics and the log-probabilities
// of each decoded token, teacher-forced here), its decoder cache, its
// cross-attention, and its refusals of damaged models and bad input.
//
// The model folder comes from TOLVO_TEST_WHISPER_TINY (the hub's files of
// openai/whisper-tiny, fetched by the whisper_tiny_model fixture); the
// tests fail when it is not set.

#include "speech/whisper/mel.h"
#include "speech/whisper/safetensors.h"
#include "speech/whisper/whisper_model.h"
#include "tests/speech/whisper_test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <thread>
#include <unistd.h>

namespace tolvo::speech::whisper {
namespace {

namespace fs = std::filesystem;
using test::clipPath;
using test::goldenFolder;

std::string modelFolder() { return test::tinyFolder(); }

constexpr int kThreads = 2;
constexpr int kWindowFrames = 3000;
// Tolerances against the reference (float32 throughout on both sides; the
// mel features differ in the last bits, the products in their order).
// Measured here: log-probabilities within 1e-5, the first encoder values
// within 2e-5, each position's standard deviation within 1e-4 relative.
constexpr double kLogProbTolerance = 1e-4;
constexpr double kLogitTolerance = 1e-3;
constexpr double kEncoderStatRelative = 5e-4;
constexpr double kEncoderValueTolerance = 2e-4;
constexpr double kLanguageProbabilityTolerance = 1e-4;

nlohmann::json readJson(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  return nlohmann::json::parse(in, nullptr, false);
}

// The model, loaded once for all tests of this file.
const Model& tiny() {
  static std::unique_ptr<Model> model = [] {
    auto loaded = Model::load(modelFolder(), kThreads);
    if (!loaded) {
      ADD_FAILURE() << "cannot load " << modelFolder() << ": " << loaded.error().text;
      return std::unique_ptr<Model>();
    }
    return std::move(*loaded);
  }();
  if (!model) {
    ADD_FAILURE() << "no model";
    std::abort();
  }
  return *model;
}

// The first 30 s window of a clip's features, as the reference makes them.
std::vector<float> windowOf(const fs::path& clip, int frames = kWindowFrames) {
  auto config = loadMelConfig(modelFolder());
  EXPECT_TRUE(config) << config.error().text;
  if (!config) return {};
  MelExtractor extractor(*config);
  const std::vector<float> samples = test::readClip(clip);
  return extractor.compute(samples).slice(0, frames);
}

std::vector<double> logSoftmax(const std::vector<float>& logits) {
  const double top = *std::max_element(logits.begin(), logits.end());
  double sum = 0;
  for (float v : logits) sum += std::exp(v - top);
  const double logSum = top + std::log(sum);
  std::vector<double> out(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] - logSum;
  return out;
}

// The encoder's output on a golden clip, computed once per clip.
const EncoderOutput& encodedClip(const std::string& clip) {
  static std::map<std::string, EncoderOutput> cache;
  auto it = cache.find(clip);
  if (it == cache.end()) {
    const std::vector<float> mel = windowOf(clipPath(clip));
    auto encoded = tiny().encode(mel.data(), kWindowFrames);
    EXPECT_TRUE(encoded) << encoded.error().text;
    it = cache.emplace(clip, encoded ? std::move(*encoded) : EncoderOutput{}).first;
  }
  return it->second;
}

class WhisperGolden : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    golden_ = readJson(goldenFolder() / GetParam());
    ASSERT_FALSE(golden_.is_discarded()) << GetParam() << " is not JSON";
    ASSERT_EQ(golden_["model"], "openai/whisper-tiny");
  }
  nlohmann::json golden_;
};

TEST_P(WhisperGolden, EncoderOutputMatchesTheReference) {
  const EncoderOutput& out = encodedClip(golden_["clip"]);
  const auto& ref = golden_["encoder"];
  const int d = tiny().config().dModel;
  ASSERT_EQ(out.positions, ref["shape"][0].get<int>());
  ASSERT_EQ(d, ref["shape"][1].get<int>());

  double sum = 0, squares = 0;
  double worstMean = 0, worstStd = 0;
  for (int p = 0; p < out.positions; ++p) {
    const float* row = out.states.data() + static_cast<std::size_t>(p) * d;
    double rowSum = 0, rowSquares = 0;
    for (int i = 0; i < d; ++i) {
      rowSum += row[i];
      rowSquares += double(row[i]) * row[i];
    }
    sum += rowSum;
    squares += rowSquares;
    const double mean = rowSum / d;
    const double stdev = std::sqrt(rowSquares / d - mean * mean);
    worstMean = std::max(worstMean, std::fabs(mean - ref["position_mean"][p].get<double>()));
    worstStd = std::max(worstStd, std::fabs(stdev - ref["position_std"][p].get<double>()) /
                                      ref["position_std"][p].get<double>());
  }
  const double n = double(out.positions) * d;
  const double mean = sum / n;
  const double stdev = std::sqrt(squares / n - mean * mean);
  EXPECT_NEAR(mean, ref["mean"].get<double>(),
              kEncoderStatRelative * std::fabs(ref["std"].get<double>()));
  EXPECT_NEAR(stdev, ref["std"].get<double>(), kEncoderStatRelative * ref["std"].get<double>());
  EXPECT_LT(worstMean, kEncoderValueTolerance);
  EXPECT_LT(worstStd, kEncoderStatRelative);

  double worstValue = 0;
  const auto& first = ref["first_positions"];
  for (std::size_t p = 0; p < first.size(); ++p) {
    for (int i = 0; i < d; ++i) {
      worstValue = std::max(worstValue, std::fabs(out.states[p * d + i] - first[p][i].get<double>()));
    }
  }
  EXPECT_LT(worstValue, kEncoderValueTolerance) << "the first positions differ";
}

// Feeds the reference's tokens one at a time after its prompt and compares
// the log-probability of each token it chose (before its suppressions) and
// its raw logit.
TEST_P(WhisperGolden, TeacherForcedLogProbsMatchTheReference) {
  const EncoderOutput& encoded = encodedClip(golden_["clip"]);
  for (const char* run : {"decoding", "decoding_no_timestamps"}) {
    SCOPED_TRACE(run);
    const auto& ref = golden_[run];
    const auto prompt = ref["prompt"].get<std::vector<int>>();
    const auto tokens = ref["tokens"].get<std::vector<int>>();
    const auto logProbs = ref["generated_logprob_raw"].get<std::vector<double>>();
    const auto rawLogits = ref["generated_logit_raw"].get<std::vector<double>>();
    ASSERT_EQ(tokens.size(), prompt.size() + logProbs.size());
    auto state = tiny().startDecoder(encoded);
    auto logits = tiny().decode(*state, prompt);
    double worst = 0;
    for (std::size_t i = 0; i < logProbs.size(); ++i) {
      ASSERT_TRUE(logits) << logits.error().text;
      const int chosen = tokens[prompt.size() + i];
      const double logProb = logSoftmax(*logits)[chosen];
      EXPECT_NEAR(logProb, logProbs[i], kLogProbTolerance) << "step " << i << ", token " << chosen;
      EXPECT_NEAR((*logits)[chosen], rawLogits[i], kLogitTolerance) << "step " << i;
      worst = std::max(worst, std::fabs(logProb - logProbs[i]));
      if (i + 1 < logProbs.size()) logits = tiny().decode(*state, std::span<const int>(&chosen, 1));
    }
    EXPECT_EQ(state->length(), static_cast<int>(tokens.size()) - 1);
    RecordProperty(std::string(run) + "_worst_logprob_error", std::to_string(worst));
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, WhisperGolden,
                         testing::Values("whisper_tiny_espeak_en.json",
                                         "whisper_tiny_librivox_0870.json"));

// The language token's probabilities after the start token, over the
// language tokens alone, as the reference's language detection gives them.
TEST(WhisperModel, LanguageProbabilitiesMatchTheReference) {
  const auto golden = readJson(goldenFolder() / "whisper_languages.json");
  const auto generation = readJson(fs::path(modelFolder()) / "generation_config.json");
  ASSERT_FALSE(golden.is_discarded());
  std::vector<int> languages;
  for (const auto& [name, id] : generation["lang_to_id"].items()) languages.push_back(id.get<int>());
  const int start = generation["decoder_start_token_id"].get<int>();
  for (const auto& [name, clip] : golden["clips"].items()) {
    SCOPED_TRACE(name);
    const std::vector<float> mel = windowOf(clipPath(clip["clip"]));
    auto encoded = tiny().encode(mel.data(), kWindowFrames);
    ASSERT_TRUE(encoded) << encoded.error().text;
    auto state = tiny().startDecoder(*encoded);
    auto logits = tiny().decode(*state, std::span<const int>(&start, 1));
    ASSERT_TRUE(logits) << logits.error().text;
    double top = -1e30;
    for (int id : languages) top = std::max<double>(top, (*logits)[id]);
    double sum = 0;
    for (int id : languages) sum += std::exp((*logits)[id] - top);
    for (const auto& entry : clip["tiny"]["language"]["top"]) {
      const double p = std::exp((*logits)[entry["id"].get<int>()] - top) / sum;
      EXPECT_NEAR(p, entry["probability"].get<double>(), kLanguageProbabilityTolerance)
          << entry["token"];
    }
  }
}

// The prompt of the reference's English transcription without timestamps.
const std::vector<int> kPrompt = {50258, 50259, 50359, 50363};

TEST(WhisperModel, CachedStepsTruncationAndOneShotFeedingAgree) {
  const EncoderOutput& encoded = encodedClip("tests/speech/golden/espeak_en.wav");
  const std::vector<int> text = {2555, 1269, 264, 4910, 949, 264};
  std::vector<int> all = kPrompt;
  all.insert(all.end(), text.begin(), text.end());

  auto oneShot = tiny().startDecoder(encoded);
  auto whole = tiny().decode(*oneShot, all);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->size(), static_cast<std::size_t>(tiny().config().vocabSize));

  auto stepped = tiny().startDecoder(encoded);
  Result<std::vector<float>> last = Error{"nothing fed"};
  for (int token : all) last = tiny().decode(*stepped, std::span<const int>(&token, 1));
  ASSERT_TRUE(last) << last.error().text;
  auto maxDiff = [](const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
  };
  EXPECT_LT(maxDiff(*whole, *last), 1e-3f);

  // Back to the prompt, then a different continuation, then the first one
  // again: the cache forgets what was truncated.
  stepped->truncate(static_cast<int>(kPrompt.size()));
  EXPECT_EQ(stepped->length(), static_cast<int>(kPrompt.size()));
  const std::vector<int> other = {50257, 13, 13};
  ASSERT_TRUE(tiny().decode(*stepped, other));
  stepped->truncate(static_cast<int>(kPrompt.size()));
  auto again = tiny().decode(*stepped, text);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_LT(maxDiff(*whole, *again), 1e-3f);
  stepped->truncate(1000);
  EXPECT_EQ(stepped->length(), static_cast<int>(all.size()));
  stepped->truncate(-5);
  EXPECT_EQ(stepped->length(), 0);
}

// Greedy decoding (no suppressions) of the clip's first words, on the full
// window and on a window cut to the clip's length.
std::vector<int> greedy(const EncoderOutput& encoded, int count) {
  auto state = tiny().startDecoder(encoded);
  std::vector<int> out;
  auto logits = tiny().decode(*state, kPrompt);
  for (int i = 0; i < count && logits; ++i) {
    const int next = static_cast<int>(std::max_element(logits->begin(), logits->end()) - logits->begin());
    out.push_back(next);
    logits = tiny().decode(*state, std::span<const int>(&next, 1));
  }
  EXPECT_TRUE(logits) << logits.error().text;
  return out;
}

TEST(WhisperModel, ShortWindowsHaveHalfAsManyPositionsAndStillTranscribe) {
  const auto golden = readJson(goldenFolder() / "whisper_tiny_espeak_en.json");
  const auto tokens = golden["decoding_no_timestamps"]["tokens"].get<std::vector<int>>();
  // " Please open the window before the"
  const std::vector<int> words(tokens.begin() + 4, tokens.begin() + 10);
  const int frames = 1000;  // 10 s, the clip's 4 s and some silence
  const std::vector<float> mel = windowOf(goldenFolder() / "espeak_en.wav", frames);
  auto encoded = tiny().encode(mel.data(), frames);
  ASSERT_TRUE(encoded) << encoded.error().text;
  EXPECT_EQ(encoded->positions, frames / 2);
  EXPECT_EQ(encoded->states.size(), static_cast<std::size_t>(frames / 2) * tiny().config().dModel);
  EXPECT_EQ(greedy(*encoded, static_cast<int>(words.size())), words);
  EXPECT_EQ(greedy(encodedClip("tests/speech/golden/espeak_en.wav"), static_cast<int>(words.size())),
            words);
}

TEST(WhisperModel, ACancelledEncodeEndsWithAnErrorAndAnUncancelledOneIsUnchanged) {
  const int frames = 1000;
  const std::vector<float> mel = windowOf(goldenFolder() / "espeak_en.wav", frames);
  Cancellation cancellation;
  auto plain = tiny().encode(mel.data(), frames);
  auto watched = tiny().encode(mel.data(), frames, &cancellation);
  ASSERT_TRUE(plain) << plain.error().text;
  ASSERT_TRUE(watched) << watched.error().text;
  EXPECT_EQ(watched->states, plain->states);
  cancellation.cancel();
  auto cancelled = tiny().encode(mel.data(), frames, &cancellation);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "cancelled");
}

// The alignment heads attend to the audio where the reference's word
// times put each word.
TEST(WhisperModel, CrossAttentionFollowsTheWords) {
  const auto golden = readJson(goldenFolder() / "whisper_tiny_espeak_en.json");
  const auto generation = readJson(fs::path(modelFolder()) / "generation_config.json");
  const auto tokens = golden["token_times"]["tokens"].get<std::vector<int>>();
  const auto times = golden["token_times"]["token_times"].get<std::vector<double>>();
  std::vector<std::pair<int, int>> heads;
  for (const auto& pair : generation["alignment_heads"]) {
    heads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
  }
  const EncoderOutput& encoded = encodedClip(golden["clip"]);
  auto attention = tiny().crossAttention(encoded, tokens, heads);
  ASSERT_TRUE(attention) << attention.error().text;
  ASSERT_EQ(attention->tokens, static_cast<int>(tokens.size()));
  ASSERT_EQ(attention->positions, encoded.positions);
  ASSERT_EQ(attention->heads.size(), heads.size());
  const std::size_t P = static_cast<std::size_t>(attention->positions);
  for (const auto& weights : attention->heads) {
    ASSERT_EQ(weights.size(), tokens.size() * P);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const double sum = std::accumulate(weights.begin() + t * P, weights.begin() + (t + 1) * P, 0.0);
      EXPECT_NEAR(sum, 1.0, 1e-4);
    }
  }
  // Each word's first token's weight, summed over the heads, peaks within
  // 0.5 s of where the reference's times put it (its start and the next
  // token's). Punctuation looks elsewhere.
  constexpr double kSecondsPerPosition = 0.02;
  const auto pieces = golden["token_times"]["pieces"].get<std::vector<std::string>>();
  int near = 0, words = 0;
  for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
    if (pieces[t].empty() || pieces[t][0] != ' ') continue;
    std::vector<double> sum(P, 0.0);
    for (const auto& weights : attention->heads) {
      for (std::size_t p = 0; p < P; ++p) sum[p] += weights[t * P + p];
    }
    const double peak = (std::max_element(sum.begin(), sum.end()) - sum.begin()) * kSecondsPerPosition;
    ++words;
    near += peak > times[t] - 0.5 && peak < times[t + 1] + 0.5;
  }
  EXPECT_GE(words, 8);
  EXPECT_EQ(near, words) << near << " of " << words << " tokens peak near their time";

  // One head asked twice, in another order, gives the same weights.
  const std::vector<std::pair<int, int>> twice = {heads[1], heads[0], heads[1]};
  auto again = tiny().crossAttention(encoded, tokens, twice);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->heads[0], attention->heads[1]);
  EXPECT_EQ(again->heads[1], attention->heads[0]);
  EXPECT_EQ(again->heads[2], attention->heads[1]);
}

// The model keeps the cross-attention keys and values of the last encoder
// output it started a decoder for: a state of another output, even one of
// the same size that differs in one position, gets its own, and a state
// started before the kept ones were replaced still decodes its own output.
TEST(WhisperModel, KeptCrossKeysServeOnlyTheirOwnEncoderOutput) {
  const EncoderOutput& a = encodedClip("tests/speech/golden/espeak_en.wav");
  EncoderOutput b = a;
  const std::size_t d = static_cast<std::size_t>(tiny().config().dModel);
  for (std::size_t i = 0; i < d; ++i) b.states[100 * d + i] = -b.states[100 * d + i];
  const int frames = 1000;
  const std::vector<float> mel = windowOf(goldenFolder() / "espeak_en.wav", frames);
  auto shortOne = tiny().encode(mel.data(), frames);
  ASSERT_TRUE(shortOne) << shortOne.error().text;

  // The expected logits from a model that has kept nothing yet, per output.
  auto fresh = Model::load(modelFolder(), kThreads);
  ASSERT_TRUE(fresh) << fresh.error().text;
  auto logitsOf = [&](const Model& model, const EncoderOutput& encoded) {
    auto state = model.startDecoder(encoded);
    auto logits = model.decode(*state, kPrompt);
    EXPECT_TRUE(logits) << logits.error().text;
    return logits ? *logits : std::vector<float>{};
  };
  auto maxDiff = [](const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return INFINITY;
    float worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
    return worst;
  };
  const std::vector<float> expectedA = logitsOf(**fresh, a);
  const std::vector<float> expectedB = logitsOf(**fresh, b);
  const std::vector<float> expectedShort = logitsOf(**fresh, *shortOne);
  ASSERT_GT(maxDiff(expectedA, expectedB), 1e-3f) << "the changed position changes nothing";

  auto early = tiny().startDecoder(a);
  const std::vector<std::pair<const EncoderOutput*, const std::vector<float>*>> order = {
      {&a, &expectedA}, {&b, &expectedB}, {&a, &expectedA},
      {shortOne.operator->(), &expectedShort}, {&b, &expectedB}, {&b, &expectedB}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(maxDiff(logitsOf(tiny(), *order[i].first), *order[i].second), 1e-5f);
  }
  auto late = tiny().decode(*early, kPrompt);
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_LT(maxDiff(*late, expectedA), 1e-5f);
}

// A loaded model leaves the process with its pool's threads and no
// others: the BLAS's own pool (one thread per core, spinning for a while
// after it starts) is not kept beside it. Runs in a process of its own
// (ctest starts one per test), so no other test's model is there.
TEST(WhisperModel, LoadingKeepsOnlyThePoolsThreads) {
  auto threadsNow = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  auto loaded = Model::load(modelFolder(), 3);
  ASSERT_TRUE(loaded) << loaded.error().text;
  const std::vector<float> mel(static_cast<std::size_t>(tiny().config().numMelBins) * 200, -0.5f);
  ASSERT_TRUE((*loaded)->encode(mel.data(), 200));
  EXPECT_EQ(threadsNow(), 3 + (kThreads - 1)) << "this model's 2 workers, tiny()'s and the caller";
}

TEST(WhisperModel, StatesDecodeConcurrentlyAsTheyDoAlone) {
  const EncoderOutput& encoded = encodedClip("tests/speech/golden/espeak_en.wav");
  const std::vector<int> expected = greedy(encoded, 8);
  std::vector<std::vector<int>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = greedy(encoded, 8); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(WhisperModel, BadInputIsRefused) {
  const Model& model = tiny();
  const ModelConfig& c = model.config();
  std::vector<float> mel(static_cast<std::size_t>(c.numMelBins) * kWindowFrames, -0.5f);
  struct FrameCase {
    int frames;
    const char* why;
  };
  for (const FrameCase& bad : {FrameCase{0, "no frames"}, FrameCase{-2, "negative"},
                               FrameCase{999, "odd"}, FrameCase{3002, "more than a window"}}) {
    EXPECT_FALSE(model.encode(mel.data(), bad.frames)) << bad.why;
  }
  EXPECT_FALSE(model.encode(nullptr, 100));
  mel[12345] = std::numeric_limits<float>::quiet_NaN();
  auto nan = model.encode(mel.data(), kWindowFrames);
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().text.find("finite"), std::string::npos) << nan.error().text;
  mel[12345] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(model.encode(mel.data(), kWindowFrames));

  const EncoderOutput& encoded = encodedClip("tests/speech/golden/espeak_en.wav");
  auto state = model.startDecoder(encoded);
  struct TokenCase {
    std::vector<int> tokens;
    const char* why;
  };
  const std::vector<TokenCase> badTokens = {
      {{}, "no tokens"},
      {{50258, c.vocabSize}, "past the vocabulary"},
      {{50258, -1}, "negative"},
      {std::vector<int>(c.maxTargetPositions + 1, 220), "longer than the decoder holds"},
  };
  for (const TokenCase& bad : badTokens) {
    EXPECT_FALSE(model.decode(*state, bad.tokens)) << bad.why;
    EXPECT_EQ(state->length(), 0) << bad.why << ": a refused call fed nothing";
  }
  ASSERT_TRUE(model.decode(*state, std::vector<int>(c.maxTargetPositions - 1, 220)));
  const int one = 220;
  EXPECT_TRUE(model.decode(*state, std::span<const int>(&one, 1)));
  EXPECT_FALSE(model.decode(*state, std::span<const int>(&one, 1))) << "past the last position";
  EXPECT_EQ(state->length(), c.maxTargetPositions);

  EncoderOutput wrong;
  wrong.positions = 10;
  wrong.states.assign(10 * c.dModel - 1, 0.0f);
  auto badState = model.startDecoder(wrong);
  EXPECT_FALSE(model.decode(*badState, kPrompt)) << "an encoder output of the wrong size";
  wrong.positions = c.maxSourcePositions + 1;
  wrong.states.assign(static_cast<std::size_t>(wrong.positions) * c.dModel, 0.0f);
  EXPECT_FALSE(model.decode(*model.startDecoder(wrong), kPrompt)) << "too many positions";
  EXPECT_FALSE(model.crossAttention(wrong, kPrompt, {}));

  const std::vector<std::pair<int, int>> badHeads[] = {
      {{c.decoderLayers, 0}}, {{0, c.decoderHeads}}, {{-1, 0}}, {{0, -1}}};
  for (const auto& heads : badHeads) EXPECT_FALSE(model.crossAttention(encoded, kPrompt, heads));
  EXPECT_FALSE(model.crossAttention(encoded, {}, {}));

  class Foreign final : public DecoderState {
   public:
    int length() const override { return 0; }
    void truncate(int) override {}
  } foreign;
  EXPECT_FALSE(model.decode(foreign, kPrompt));
}

// A model folder made from tiny's files, damaged one way.
class DamagedModel : public testing::Test {
 protected:
  void SetUp() override {
    source_ = modelFolder();
    ASSERT_FALSE(source_.empty());
    folder_ = fs::temp_directory_path() /
              ("whisper-damaged-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    config_ = readJson(source_ / "config.json");
  }
  void TearDown() override { fs::remove_all(folder_); }

  void writeConfig(const std::string& text) { std::ofstream(folder_ / "config.json") << text; }
  void linkWeights() { fs::create_symlink(source_ / "model.safetensors", folder_ / "model.safetensors"); }

  // Loading fails with an error holding each of `words`.
  void expectRefused(std::initializer_list<std::string> words) {
    auto loaded = Model::load(folder_.string(), 1);
    ASSERT_FALSE(loaded) << "a damaged model loaded";
    for (const auto& word : words) {
      EXPECT_NE(loaded.error().text.find(word), std::string::npos)
          << "'" << word << "' not in: " << loaded.error().text;
    }
  }

  fs::path source_, folder_;
  nlohmann::json config_;
};

TEST_F(DamagedModel, ConfigThatDoesNotMatchTheWeights) {
  linkWeights();
  // base's sizes with tiny's weights.
  config_["d_model"] = 512;
  config_["encoder_attention_heads"] = 8;
  config_["decoder_attention_heads"] = 8;
  config_["encoder_ffn_dim"] = 2048;
  config_["decoder_ffn_dim"] = 2048;
  writeConfig(config_.dump());
  expectRefused({"model.safetensors", "config.json", "[384, 80, 3]", "[512, 80, 3]"});
}

TEST_F(DamagedModel, ConfigWithMoreLayersThanTheWeights) {
  linkWeights();
  config_["decoder_layers"] = 5;
  writeConfig(config_.dump());
  expectRefused({"model.decoder.layers.4", "missing"});
}

TEST_F(DamagedModel, ConfigSizesOutOfRange) {
  linkWeights();
  struct Case {
    const char* key;
    nlohmann::json value;
  };
  const Case cases[] = {{"d_model", 0},          {"d_model", -384},        {"d_model", 1 << 30},
                        {"d_model", 385},        {"d_model", 384.5},       {"d_model", "384"},
                        {"vocab_size", 0},       {"encoder_layers", 1000}, {"decoder_attention_heads", 0},
                        {"num_mel_bins", nullptr}, {"max_target_positions", 1e12}};
  for (const Case& bad : cases) {
    SCOPED_TRACE(std::string(bad.key) + " = " + bad.value.dump());
    nlohmann::json config = config_;
    config[bad.key] = bad.value;
    writeConfig(config.dump());
    expectRefused({"config.json", bad.key == std::string("d_model") && bad.value == 385
                                      ? "attention_heads"
                                      : bad.key});
  }
  nlohmann::json missing = config_;
  missing.erase("encoder_layers");
  writeConfig(missing.dump());
  expectRefused({"config.json", "encoder_layers"});
}

TEST_F(DamagedModel, ConfigThatIsNotJson) {
  linkWeights();
  for (const char* text : {"", "{\"d_model\": 384", "[1, 2]", "not json at all"}) {
    SCOPED_TRACE(text);
    writeConfig(text);
    expectRefused({"config.json"});
  }
}

TEST(WhisperModel, ThreadCountsOutOfRangeAreRefused) {
  for (int threads : {0, -1, 1025, 1 << 30}) {
    auto loaded = Model::load(modelFolder(), threads);
    ASSERT_FALSE(loaded) << threads;
    EXPECT_NE(loaded.error().text.find("threads"), std::string::npos) << loaded.error().text;
  }
}

// One weight that half precision cannot hold (beyond its range), far into
// the largest matrix (the token embedding, also the output projection):
// that matrix keeps its single-precision values whole, so the logits stay
// finite, the changed row's logit moves and the others stay as they were.
TEST_F(DamagedModel, AWeightBeyondHalfPrecisionKeepsItsMatrixInSinglePrecision) {
  writeConfig(config_.dump());
  fs::copy_file(source_ / "model.safetensors", folder_ / "model.safetensors");
  constexpr int kRow = 40000;
  {
    auto file = SafetensorsFile::open((source_ / "model.safetensors").string());
    ASSERT_TRUE(file) << file.error().text;
    const TensorInfo* embedding = (*file)->find("model.decoder.embed_tokens.weight");
    ASSERT_NE(embedding, nullptr);
    std::uint64_t headerBytes = 0;
    std::ifstream(source_ / "model.safetensors", std::ios::binary)
        .read(reinterpret_cast<char*>(&headerBytes), sizeof headerBytes);
    const std::size_t at = sizeof headerBytes + headerBytes + embedding->offset +
                           (static_cast<std::size_t>(kRow) * config_["d_model"].get<int>() + 7) *
                               sizeof(float);
    std::fstream out(folder_ / "model.safetensors", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    const float huge = 70000.0f;
    out.write(reinterpret_cast<const char*>(&huge), sizeof huge);
    ASSERT_TRUE(out.good());
  }
  auto loaded = Model::load(folder_.string(), 2);
  ASSERT_TRUE(loaded) << loaded.error().text;
  const EncoderOutput& encoded = encodedClip("tests/speech/golden/espeak_en.wav");
  auto state = (*loaded)->startDecoder(encoded);
  auto logits = (*loaded)->decode(*state, kPrompt);
  ASSERT_TRUE(logits) << logits.error().text;
  auto plainState = tiny().startDecoder(encoded);
  auto plain = tiny().decode(*plainState, kPrompt);
  ASSERT_TRUE(plain) << plain.error().text;
  ASSERT_EQ(logits->size(), plain->size());
  float worst = 0;
  for (std::size_t i = 0; i < plain->size(); ++i) {
    if (i != kRow) worst = std::max(worst, std::fabs((*logits)[i] - (*plain)[i]));
  }
  EXPECT_LT(worst, 1e-3f);
  EXPECT_TRUE(std::isfinite((*logits)[kRow]));
  EXPECT_GT(std::fabs((*logits)[kRow] - (*plain)[kRow]), 1.0f);
}

TEST_F(DamagedModel, MissingFiles) {
  expectRefused({"config.json"});
  writeConfig(config_.dump());
  expectRefused({"model.safetensors"});
}

TEST_F(DamagedModel, TruncatedWeights) {
  writeConfig(config_.dump());
  const auto size = fs::file_size(source_ / "model.safetensors");
  std::ifstream in(source_ / "model.safetensors", std::ios::binary);
  std::vector<char> head(size / 2);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{1000}, head.size()}) {
    SCOPED_TRACE(keep);
    std::ofstream(folder_ / "model.safetensors", std::ios::binary | std::ios::trunc)
        .write(head.data(), static_cast<std::streamsize>(keep));
    expectRefused({"model.safetensors"});
  }
}

}  // namespace
}  // namespace tolvo::speech::whisper
