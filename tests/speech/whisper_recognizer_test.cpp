// The Recognizer on whisper-tiny against the reference's transcriptions
// (the golden files beside the tests), long audio across windows, its
// refusals of bad input and damaged folders; and the window seeking, the
// prompts and the silence skip with a scripted network.

#include "speech/whisper/decoding.h"
#include "speech/whisper/feature_windows.h"
#include "speech/whisper/generation.h"
#include "speech/whisper/mel.h"
#include "speech/whisper/recognizer.h"
#include "speech/whisper/tokenizer.h"
#include "speech/whisper/word_timing.h"
#include "tests/speech/whisper_test_files.h"
#include "tests/support/librivox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <unistd.h>

namespace tolvo::speech::whisper {
namespace {

namespace fs = std::filesystem;
using test::clipPath;
using test::readClip;
using test::readGolden;
using test::tinyFolder;

constexpr int kThreads = 2;
constexpr int kTinyVocabulary = 51865;
// Word times against the reference's (transformers' own alignment, which
// differs from ours in details): two steps of 20 ms plus a margin.
constexpr double kWordTimeTolerance = 0.1;
// Token times against the reference's, by the same method: two 20 ms steps.
constexpr double kTokenTimeTolerance = 0.04;
// Log-probabilities against the reference's (float32 on both sides).
constexpr double kLogProbTolerance = 2e-2;

Recognizer& tiny() {
  static std::unique_ptr<Recognizer> recognizer = [] {
    auto loaded = Recognizer::load(tinyFolder(), kThreads);
    if (!loaded) {
      ADD_FAILURE() << "cannot load " << tinyFolder() << ": " << loaded.error().text;
      return std::unique_ptr<Recognizer>();
    }
    return std::move(*loaded);
  }();
  if (!recognizer) {
    ADD_FAILURE() << "no recognizer";
    std::abort();
  }
  return *recognizer;
}

std::string joined(const Transcript& t) {
  std::string text;
  for (const auto& w : t.words) text += w.text;
  return text;
}

void expectOrderedWords(const Transcript& t, double from, double to) {
  double previous = from;
  for (const auto& w : t.words) {
    EXPECT_GE(w.start, previous - 1e-9) << w.text;
    EXPECT_GE(w.end, w.start) << w.text;
    EXPECT_LE(w.end, to + 1e-9) << w.text;
    EXPECT_GE(w.probability, 0.0) << w.text;
    EXPECT_LE(w.probability, 1.0) << w.text;
    previous = w.end;
  }
}

TEST(WhisperRecognizer, LibriVoxClipGivesTheReferenceTextAndWordTimes) {
  const auto golden = readGolden("whisper_tiny_librivox_0870.json");
  ASSERT_FALSE(golden.is_null());
  const auto samples = readClip(clipPath(golden["clip"]));
  Options options;
  options.language = "en";
  options.offset = 12.5;
  auto result = tiny().transcribe(samples, options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  const std::string expected = golden["decoding"]["text"];
  EXPECT_EQ(joined(*result), expected);
  EXPECT_EQ(result->text, expected.substr(1));  // without the first word's space
  EXPECT_EQ(result->language, "en");

  const auto& words = golden["word_times"]["words"];
  ASSERT_EQ(result->words.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = result->words[i];
    EXPECT_EQ(w.text, words[i]["word"].get<std::string>());
    EXPECT_NEAR(w.start - options.offset, words[i]["start"].get<double>(), kWordTimeTolerance)
        << w.text;
    // The reference's last word ends where its attention ends; ours where
    // the segment's closing timestamp says.
    if (i + 1 < words.size()) {
      EXPECT_NEAR(w.end - options.offset, words[i]["end"].get<double>(), kWordTimeTolerance)
          << w.text;
    }
  }
  expectOrderedWords(*result, options.offset, options.offset + samples.size() / 16000.0);
  // Clear speech: most words are sure.
  int sure = 0;
  for (const auto& w : result->words) sure += w.probability > 0.5;
  EXPECT_GT(sure, static_cast<int>(words.size()) * 3 / 4);
}

TEST(WhisperRecognizer, ADraftOfTheAudioSoFarLeavesTheTranscriptAsItIs) {
  // As a live utterance grows: its first 60 % transcribed, then the whole
  // with that call's tokens as the draft, checked against the model in one
  // pass. The words are those of the whole without a draft; so they are
  // with the tokens of another clip, which the model contradicts.
  const auto samples = readClip(tolvo::test::libriVoxWav("0880"));
  const std::vector<float> start(samples.begin(),
                                 samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 6 / 10));
  Options options;
  options.language = "en";
  auto free = tiny().transcribe(samples, options);
  auto partial = tiny().transcribe(start, options);
  auto other = tiny().transcribe(readClip(tolvo::test::libriVoxWav("0930")), options);
  ASSERT_TRUE(free.ok() && partial.ok() && other.ok());
  ASSERT_FALSE(partial->tokens.empty()) << "audio in one window leaves its tokens";
  EXPECT_FALSE(free->text.empty());
  for (const auto* draft : {&partial->tokens, &other->tokens, &free->tokens}) {
    options.draft = *draft;
    auto drafted = tiny().transcribe(samples, options);
    ASSERT_TRUE(drafted.ok()) << drafted.error().text;
    EXPECT_EQ(drafted->text, free->text);
    EXPECT_EQ(drafted->tokens, free->tokens);
    ASSERT_EQ(drafted->words.size(), free->words.size());
    for (size_t i = 0; i < free->words.size(); ++i) {
      EXPECT_EQ(drafted->words[i].text, free->words[i].text);
      EXPECT_NEAR(drafted->words[i].probability, free->words[i].probability, 1e-3);
    }
  }
}

// The greedy decoding of a clip's first window, without fallback, as the
// reference's generate() gives it: the same tokens, the same probabilities.
struct GreedyCase {
  const char* golden;
  const char* clip;      // a key of whisper_languages.json's clips, or "" for the golden's own
  const char* language;  // forced, or "" to detect
};

void PrintTo(const GreedyCase& c, std::ostream* out) {
  *out << c.golden << (*c.clip ? " " : "") << c.clip;
}

class GreedyWindow : public ::testing::TestWithParam<GreedyCase> {};

TEST_P(GreedyWindow, TokensAndLogProbsMatchTheReference) {
  const GreedyCase& c = GetParam();
  const auto golden = readGolden(c.golden);
  ASSERT_FALSE(golden.is_null());
  const nlohmann::json& ref = *c.clip ? golden["clips"][c.clip] : golden;
  const std::string clip = ref["clip"];
  const nlohmann::json& decoding = !*c.clip      ? ref["decoding"]
                                   : *c.language ? ref["tiny"]["transcription_in_language"]
                                                 : ref["tiny"]["transcription"];
  ASSERT_TRUE(decoding.is_object()) << "no transcription in " << c.golden;

  auto model = Model::load(tinyFolder(), kThreads);
  ASSERT_TRUE(model.ok()) << model.error().text;
  auto tokenizer = Tokenizer::load(tinyFolder(), kTinyVocabulary);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().text;
  auto generation = loadGenerationConfig(tinyFolder(), *tokenizer, (*model)->config().vocabSize);
  ASSERT_TRUE(generation.ok()) << generation.error().text;
  auto melConfig = loadMelConfig(tinyFolder());
  ASSERT_TRUE(melConfig.ok()) << melConfig.error().text;
  const auto mel = MelExtractor(*melConfig).compute(readClip(clipPath(clip))).slice(0, 3000);
  auto encoded = (*model)->encode(mel.data(), 3000);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text;

  WindowDecoder decoder(**model, *generation, *tokenizer);
  WindowRequest request;
  if (*c.language) {
    request.language = generation->languageToken(c.language);
  } else {
    auto detected = decoder.detectLanguage(*encoded, nullptr);
    ASSERT_TRUE(detected.ok()) << detected.error().text;
    request.language = *detected;
    EXPECT_EQ(tokenizer->specialName(*detected), ref["tiny"]["language"]["detected"]);
  }
  request.fallback = false;
  auto result = decoder.decode(*encoded, request);
  ASSERT_TRUE(result.ok()) << result.error().text;

  auto tokens = decoding["tokens"].get<std::vector<int>>();
  const auto prompt = decoder.startSequence(request.language);
  ASSERT_GT(tokens.size(), prompt.size() + 1);
  EXPECT_EQ(std::vector<int>(tokens.begin(), tokens.begin() + prompt.size()), prompt);
  ASSERT_EQ(tokens.back(), generation->endOfText);
  const std::vector<int> sampled(tokens.begin() + prompt.size(), tokens.end() - 1);
  EXPECT_EQ(result->tokens, sampled);
  EXPECT_EQ(tokenizer->decode(result->tokens), decoding["text"].get<std::string>());
  if (decoding.contains("generated_logprob_processed")) {
    const auto& logProbs = decoding["generated_logprob_processed"];
    ASSERT_EQ(result->logProbs.size(), logProbs.size());
    for (size_t i = 0; i < logProbs.size(); ++i) {
      EXPECT_NEAR(result->logProbs[i], logProbs[i].get<double>(), kLogProbTolerance) << i;
    }
  }
}

// "librivox_0870", "espeak_de", "espeak_ru_in_ru"...
std::string greedyCaseName(const ::testing::TestParamInfo<GreedyCase>& info) {
  const GreedyCase& c = info.param;
  if (*c.clip) return std::string(c.clip) + (*c.language ? std::string("_in_") + c.language : "");
  const std::string golden = c.golden;
  const std::string prefix = "whisper_tiny_";
  const std::string suffix = ".json";
  return golden.substr(prefix.size(), golden.size() - prefix.size() - suffix.size());
}

INSTANTIATE_TEST_SUITE_P(Clips, GreedyWindow,
                         ::testing::Values(GreedyCase{"whisper_tiny_librivox_0870.json", "", "en"},
                                           GreedyCase{"whisper_tiny_espeak_en.json", "", "en"},
                                           GreedyCase{"whisper_languages.json", "espeak_de", ""},
                                           GreedyCase{"whisper_languages.json", "espeak_fr", ""},
                                           GreedyCase{"whisper_languages.json", "espeak_ru", ""},
                                           GreedyCase{"whisper_languages.json", "espeak_ru", "ru"}),
                         greedyCaseName);

// The alignment of each text token, as the reference times tokens: the
// cross-attention of the alignment heads over <|startoftranscript|> <|en|>
// <|transcribe|> <|notimestamps|>, the text and the end.
class TokenTimes : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenTimes, MatchTheReference) {
  const auto golden = readGolden(GetParam());
  ASSERT_FALSE(golden.is_null());
  const auto tokens = golden["token_times"]["tokens"].get<std::vector<int>>();
  const auto expected = golden["token_times"]["token_times"].get<std::vector<double>>();
  ASSERT_EQ(tokens.size(), expected.size());
  ASSERT_GT(tokens.size(), 5u);

  auto model = Model::load(tinyFolder(), kThreads);
  ASSERT_TRUE(model.ok()) << model.error().text;
  auto tokenizer = Tokenizer::load(tinyFolder(), kTinyVocabulary);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().text;
  auto generation = loadGenerationConfig(tinyFolder(), *tokenizer, (*model)->config().vocabSize);
  ASSERT_TRUE(generation.ok()) << generation.error().text;
  auto melConfig = loadMelConfig(tinyFolder());
  ASSERT_TRUE(melConfig.ok()) << melConfig.error().text;
  const auto samples = readClip(clipPath(golden["clip"]));
  const auto mel = MelExtractor(*melConfig).compute(samples).slice(0, 3000);
  auto encoded = (*model)->encode(mel.data(), 3000);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text;

  const std::vector<int> start(tokens.begin(), tokens.begin() + 3);
  ASSERT_EQ(tokens[3], generation->noTimestamps);
  const std::vector<int> text(tokens.begin() + 4, tokens.end() - 1);
  // One "word" per token: its start is the token's time.
  std::vector<WordTokens> each;
  for (size_t k = 0; k < text.size(); ++k) each.push_back({"", static_cast<int>(k), 1});
  auto times =
      alignWords(**model, *encoded, start, generation->noTimestamps, generation->endOfText, text,
                 each, generation->alignmentHeads, static_cast<int>(samples.size() / 160));
  ASSERT_TRUE(times.ok()) << times.error().text;
  ASSERT_EQ(times->size(), text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    EXPECT_NEAR((*times)[k].first, expected[4 + k], kTokenTimeTolerance)
        << k << ": " << tokenizer->bytes(text[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, TokenTimes,
                         ::testing::Values("whisper_tiny_librivox_0870.json",
                                           "whisper_tiny_espeak_en.json"));

TEST(WhisperRecognizer, LanguagesAreDetectedAsTheReferenceDetectsThem) {
  const auto golden = readGolden("whisper_languages.json");
  ASSERT_FALSE(golden.is_null());
  ASSERT_TRUE(golden.contains("clips"));
  for (const auto& [name, clip] : golden["clips"].items()) {
    const auto samples = readClip(clipPath(clip["clip"]));
    auto result = tiny().transcribe(samples, {});
    ASSERT_TRUE(result.ok()) << name << ": " << result.error().text;
    EXPECT_EQ("<|" + result->language + "|>",
              clip["tiny"]["language"]["detected"].get<std::string>())
        << name;
    // The clear English clip needs no fallback: the reference's text.
    if (name == "espeak_en") {
      EXPECT_EQ(joined(*result), clip["tiny"]["transcription"]["text"].get<std::string>());
    }
    EXPECT_FALSE(result->words.empty()) << name;
  }
}

TEST(WhisperRecognizer, LongAudioIsDecodedWindowAfterWindow) {
  // The five LibriVox clips one after the other, with two seconds of
  // silence after each: about 40 s, more than one window.
  std::vector<float> samples;
  std::vector<std::string> reference;
  for (const auto& number : tolvo::test::kLibriVoxNumbers) {
    const auto clip = readClip(tolvo::test::libriVoxWav(number));
    samples.insert(samples.end(), clip.begin(), clip.end());
    samples.insert(samples.end(), 2 * 16000, 0.0f);
    const auto words = tolvo::test::libriVoxTranscription(number);
    reference.insert(reference.end(), words.begin(), words.end());
  }
  ASSERT_GT(samples.size(), 30u * 16000);
  Options options;
  options.language = "en";
  auto result = tiny().transcribe(samples, options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  expectOrderedWords(*result, 0, samples.size() / 16000.0);
  ASSERT_FALSE(result->words.empty());
  EXPECT_GT(result->words.back().start, 30.0);  // words from the second window
  EXPECT_TRUE(result->tokens.empty()) << "no draft of audio longer than a window";

  // Against the transcriptions, in their form: lower case without punctuation.
  std::vector<std::string> hypothesis;
  for (const auto& w : result->words) {
    std::string plain;
    for (const char c : w.text) {
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
        plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!plain.empty()) hypothesis.push_back(plain);
  }
  const double errors = tolvo::test::wordErrorRate(reference, hypothesis);
  EXPECT_LT(errors, 0.25) << result->text;
}

TEST(WhisperRecognizer, EmptyAudioGivesNoWordsAndBadInputAnError) {
  auto empty = tiny().transcribe({}, {});
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_TRUE(empty->words.empty());
  EXPECT_EQ(empty->text, "");

  // Silence, digital or dithered, says nothing (the models like to say
  // " you" there).
  std::vector<float> dither(5 * 16000);
  for (size_t i = 0; i < dither.size(); ++i)
    dither[i] = static_cast<float>(i * 2654435761u % 7) / 32768.0f - 3.0f / 32768.0f;
  for (const auto& silence : {std::vector<float>(5 * 16000, 0.0f), dither}) {
    auto quiet = tiny().transcribe(silence, {});
    ASSERT_TRUE(quiet.ok()) << quiet.error().text;
    EXPECT_TRUE(quiet->words.empty()) << quiet->text;
  }

  const std::vector<float> tooShort(100, 0.1f);  // less than one frame
  auto shortResult = tiny().transcribe(tooShort, {});
  ASSERT_TRUE(shortResult.ok());
  EXPECT_TRUE(shortResult->words.empty());

  auto samples = readClip(tolvo::test::libriVoxWav("0880"));
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto damaged = samples;
    damaged[damaged.size() / 2] = bad;
    auto result = tiny().transcribe(damaged, {});
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find("not a finite number"), std::string::npos);
  }
  // Longer than two hours (460 MB of zeros): refused before the features
  // are made.
  const std::vector<float> tooLong(2 * 3600 * 16000 + 1);
  auto longResult = tiny().transcribe(tooLong, {});
  ASSERT_FALSE(longResult.ok());
  EXPECT_NE(longResult.error().text.find("longer than 2 hours"), std::string::npos);

  Options unknown;
  unknown.language = "xx";
  auto result = tiny().transcribe(samples, unknown);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("xx"), std::string::npos);

  Options badOffset;
  badOffset.offset = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(tiny().transcribe(samples, badOffset).ok());

  Cancellation cancellation;
  cancellation.cancel();
  Options cancelled;
  cancelled.cancellation = &cancellation;
  auto stopped = tiny().transcribe(samples, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text, "cancelled");
}

TEST(WhisperRecognizer, LanguagesAreTheModelsInTokenOrder) {
  const auto languages = tiny().languages();
  ASSERT_EQ(languages.size(), 99u);
  EXPECT_EQ(languages[0], "en");
  EXPECT_EQ(languages[1], "zh");
  EXPECT_EQ(languages[2], "de");
  EXPECT_EQ(languages.back(), "su");
}

// --- windows, prompts and silence with a scripted network ----------------

constexpr int kEndOfText = 50257;
constexpr int kStart = 50258;
constexpr int kEnglish = 50259;
constexpr int kTranscribeTask = 50359;
constexpr int kPrevious = 50361;
constexpr int kNoCaptions = 50362;
constexpr int kFirstTimestamp = 50364;

int at(double seconds) { return kFirstTimestamp + static_cast<int>(std::lround(seconds / 0.02)); }

struct ScriptedState : DecoderState {
  std::vector<int> fed;
  int length() const override { return static_cast<int>(fed.size()); }
  void truncate(int keep) override { fed.resize(static_cast<size_t>(keep)); }
};

// Says scripts[k] in the k-th window it encodes (after the start sequence),
// then the end; a window whose script is empty is silent: <|nocaptions|>
// is likely at the start and nothing after it is; a script that starts
// with <|nocaptions|> makes that likely at the start and then says the
// rest with confidence. Records what it was fed.
class ScriptedNetwork : public Model {
 public:
  explicit ScriptedNetwork(std::vector<std::vector<int>> scripts) : scripts_(std::move(scripts)) {}
  const ModelConfig& config() const override { return config_; }
  Result<EncoderOutput> encode(const float* mel, int frames,
                               const Cancellation* = nullptr) const override {
    ++windows;
    lastFrames.push_back(mel[frames - 1]);
    encodedFrames.push_back(frames);
    features.emplace_back(mel, mel + static_cast<size_t>(config_.numMelBins) * frames);
    if (position != nullptr) positions.push_back(*position);
    return EncoderOutput{frames / 2, {}};
  }
  std::unique_ptr<DecoderState> startDecoder(const EncoderOutput&) const override {
    return std::make_unique<ScriptedState>();
  }
  Result<std::vector<float>> decode(DecoderState& state,
                                    std::span<const int> tokens) const override {
    auto& s = static_cast<ScriptedState&>(state);
    s.fed.insert(s.fed.end(), tokens.begin(), tokens.end());
    fed.push_back(s.fed);
    if (cancelAfter != nullptr && fed.size() == cancelAt) cancelAfter->cancel();
    auto script = scripts_.at(static_cast<size_t>(windows - 1));
    const bool noCaptions = script.empty() || script.front() == kNoCaptions;
    if (!script.empty() && script.front() == kNoCaptions) script.erase(script.begin());
    std::vector<float> logits(static_cast<size_t>(config_.vocabSize), 0.0f);
    if (s.fed.back() == kStart) {
      logits[noCaptions ? kNoCaptions : kEnglish] = 30;
      return logits;
    }
    if (script.empty()) return logits;
    // Sampled so far: the tokens after the start, the language and the task.
    auto start = std::find(s.fed.begin(), s.fed.end(), kStart) + 1;
    while (start != s.fed.end() && (*start == kEnglish || *start == kTranscribeTask)) ++start;
    const size_t sampled = static_cast<size_t>(s.fed.end() - start);
    logits[static_cast<size_t>(sampled < script.size() ? script[sampled] : kEndOfText)] = 40;
    return logits;
  }
  Result<CrossAttention> crossAttention(const EncoderOutput& encoded, std::span<const int> tokens,
                                        std::span<const std::pair<int, int>> heads) const override {
    CrossAttention a{static_cast<int>(tokens.size()), encoded.positions, {}};
    a.heads.assign(heads.size(), std::vector<float>(tokens.size() * encoded.positions, 1.0f));
    return a;
  }

  ModelConfig config_;
  mutable int windows = 0;
  // The first bin of each encoded window's last frame.
  mutable std::vector<float> lastFrames;
  mutable std::vector<int> encodedFrames;
  // Each encoded window's features, and where `position` stood then.
  mutable std::vector<std::vector<float>> features;
  const long long* position = nullptr;
  mutable std::vector<long long> positions;
  mutable std::vector<std::vector<int>> fed;
  // Cancelled when the network has been fed this many times.
  Cancellation* cancelAfter = nullptr;
  size_t cancelAt = 0;

 private:
  std::vector<std::vector<int>> scripts_;
};

std::vector<float> noise(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.01f * static_cast<float>((i * 7919) % 200) / 200;
  return samples;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Scripted : ::testing::Test {
  void SetUp() override {
    auto t = Tokenizer::load(tinyFolder(), kTinyVocabulary);
    ASSERT_TRUE(t.ok()) << t.error().text;
    tokenizer = std::move(*t);
  }
  std::vector<int> say(const std::string& text) const { return tokenizer->encode(text); }
  std::unique_ptr<Recognizer> recognizer(ScriptedNetwork*& network,
                                         std::vector<std::vector<int>> scripts,
                                         const std::string& folder = tinyFolder(),
                                         int encoderLayers = 4) {
    auto owned = std::make_unique<ScriptedNetwork>(std::move(scripts));
    owned->config_.encoderLayers = encoderLayers;
    network = owned.get();
    auto made = Recognizer::create(std::move(owned), folder);
    EXPECT_TRUE(made.ok()) << made.error().text;
    return made.ok() ? std::move(*made) : nullptr;
  }
  std::optional<Tokenizer> tokenizer;
};

TEST_F(Scripted, TheNextWindowStartsAtTheLastWholeSegmentWithItsTextAsPrompt) {
  // Window one closes two segments (0-10 s, 10-20 s) and starts a third
  // that the window cuts: the next window starts at 20 s, and the cut
  // words are not kept.
  const auto first = concat({{at(0)},
                             say(" Hello there."),
                             {at(10), at(10)},
                             say(" World."),
                             {at(20), at(20)},
                             say(" Cut")});
  const auto second = concat({{at(0)}, say(" Again."), {at(5)}});
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {first, second});
  ASSERT_TRUE(r);
  Options options;
  options.offset = 100;
  auto result = r->transcribe(noise(40), options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->text, "Hello there. World. Again.");
  EXPECT_EQ(network->windows, 2);
  ASSERT_EQ(result->words.size(), 4u);
  const std::vector<std::pair<double, double>> segments = {{0, 10}, {0, 10}, {10, 20}, {20, 25}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(result->words[i].start, 100 + segments[i].first) << i;
    EXPECT_LE(result->words[i].end, 100 + segments[i].second) << i;
  }
  // The second window's prompt: <|startofprev|> and the first window's whole
  // segments, timestamps included, then the start sequence.
  std::vector<int> expected = {kPrevious};
  expected.insert(expected.end(), first.begin(),
                  first.begin() + (first.size() - say(" Cut").size() - 1));
  expected.insert(expected.end(), {kStart});
  const auto withPrompt = std::find_if(network->fed.begin(), network->fed.end(),
                                       [](const auto& f) { return f.front() == kPrevious; });
  ASSERT_NE(withPrompt, network->fed.end());
  EXPECT_EQ(*withPrompt, expected);
}

TEST_F(Scripted, AWindowThatNeverClosesASegmentIsTakenWhole) {
  // An empty segment at 0.00 and then text until the length limit: no
  // segment closes, so seeking by the last closed one would not move.
  std::vector<int> stalled = {at(0), at(0)};
  for (int i = 0; i < 222; ++i) stalled.push_back(say(" la").front());
  const auto after = concat({{at(0)}, say(" End."), {at(1)}});
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {stalled, after});
  ASSERT_TRUE(r);
  Options options;
  options.language = "en";
  auto result = r->transcribe(noise(35), options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(network->windows, 2);
  ASSERT_FALSE(result->words.empty());
  EXPECT_EQ(result->words.back().text, " End.");
  EXPECT_GE(result->words.back().start, 30.0);
}

TEST_F(Scripted, SilentWindowsAreSkippedWhole) {
  // Silent at 0 s (unlikely text), sure of " you" but surer of no speech at
  // 30 s, digital silence at 60 s (never decoded), speech at 90 s.
  const auto sureYou = concat({{kNoCaptions, at(0)}, say(" you"), {at(1)}});
  const auto late = concat({{at(0)}, say(" Late."), {at(2)}});
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {{}, sureYou, late});
  ASSERT_TRUE(r);
  auto samples = noise(95);
  std::fill(samples.begin() + 60 * 16000, samples.begin() + 90 * 16000, 0.0f);
  Options options;
  options.language = "en";
  auto result = r->transcribe(samples, options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(network->windows, 3);
  ASSERT_EQ(result->words.size(), 1u);
  EXPECT_EQ(result->words[0].text, " Late.");
  EXPECT_GE(result->words[0].start, 90.0);
  EXPECT_LE(result->words[0].end, 92.0);
}

TEST_F(Scripted, OneWindowIsPaddedWithSilenceAndTheLastOfManyWithZeros) {
  ScriptedNetwork* network = nullptr;
  auto shortOne = recognizer(network, {{}});
  ASSERT_TRUE(shortOne);
  ASSERT_TRUE(shortOne->transcribe(noise(10), {}).ok());
  ASSERT_EQ(network->lastFrames.size(), 1u);
  const float silence = network->lastFrames[0];
  EXPECT_LT(silence, -0.5f);  // the features of digital silence, well below the noise

  auto longOne = recognizer(network, {{}, {}});
  ASSERT_TRUE(longOne);
  ASSERT_TRUE(longOne->transcribe(noise(40), {}).ok());
  ASSERT_EQ(network->lastFrames.size(), 2u);
  EXPECT_GT(network->lastFrames[0], silence);  // the first window is all audio
  EXPECT_EQ(network->lastFrames[1], 0.0f);
}

TEST_F(Scripted, ShortAudioIsEncodedWithFourSecondsOfPaddingByTheDeeperModels) {
  const auto hello = concat({{at(0)}, say(" Hello."), {at(1)}});
  struct Case {
    int layers;
    const char* choice;  // TOLVO_STT_ENCODER, or null
    double seconds;
    std::vector<int> frames;
  };
  const Case cases[] = {
      {6, nullptr, 10.0, {1400}},
      {6, nullptr, 27.0, {3000}},  // 31 s would pass the window's 30
      {6, nullptr, 40.0, {3000, 3000}},  // long audio keeps its windows
      {4, nullptr, 10.0, {3000}},
      {6, "padded", 10.0, {3000}},
      {4, "sized", 10.0, {1400}},
      {6, "junk", 10.0, {1400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.layers) + " layers, " + (c.choice ? c.choice : "no choice") +
                 ", " + std::to_string(c.seconds) + " s");
    if (c.choice) setenv("TOLVO_STT_ENCODER", c.choice, 1);
    ScriptedNetwork* network = nullptr;
    auto r = recognizer(network, {hello, hello}, tinyFolder(), c.layers);
    unsetenv("TOLVO_STT_ENCODER");
    ASSERT_TRUE(r);
    Options options;
    options.language = "en";
    auto result = r->transcribe(noise(c.seconds), options);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(network->encodedFrames, c.frames);
    ASSERT_FALSE(result->words.empty());
    EXPECT_EQ(result->words[0].text, " Hello.");
  }
}

TEST_F(Scripted, ASizedWindowThatLoopsIsDecodedAgainOnTheWholeWindow) {
  // The sized window repeats itself; the padded one says the sentence.
  std::vector<int> loop{at(0)};
  for (int i = 0; i < 40; ++i) {
    const auto words = say(" ten of clubs");
    loop.insert(loop.end(), words.begin(), words.end());
  }
  const auto clean = concat({{at(0)}, say(" Ten of clubs."), {at(2)}});
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {loop, clean}, tinyFolder(), 6);
  ASSERT_TRUE(r);
  Options options;
  options.language = "en";
  auto result = r->transcribe(noise(2), options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(network->encodedFrames, (std::vector<int>{600, 3000}));
  EXPECT_EQ(result->text, "Ten of clubs.");
}

// Audio held by the test, read as a file is read: it notes the passes, the
// largest read asked for and how far the current pass has read.
class CountingSource final : public AudioSource {
 public:
  explicit CountingSource(const std::vector<float>& samples) : held_(samples) {}
  std::optional<Error> rewind() override {
    ++passes;
    position = 0;
    return held_.rewind();
  }
  std::optional<Error> read(size_t most, std::vector<float>& out) override {
    largestRead = std::max(largestRead, most);
    auto error = held_.read(most, out);
    position += static_cast<long long>(out.size());
    return error;
  }
  int passes = 0;
  size_t largestRead = 0;
  long long position = 0;

 private:
  HeldAudioSource held_;
};

TEST_F(Scripted, AudioReadFromASourceIsReadWindowByWindowAndGivesTheWordsOfTheHeldAudio) {
  // 110 s: windows at 0 s (seeks to 20 s), 20 s (to 45 s), 45 s (taken
  // whole), 75 s (digital silence, skipped unencoded) and 105 s.
  const auto first =
      concat({{at(0)}, say(" One."), {at(10), at(10)}, say(" Two."), {at(20), at(20)}, say(" Cut")});
  const auto second = concat({{at(0)}, say(" Three."), {at(25), at(25)}, say(" Cut")});
  const auto third = concat({{at(0)}, say(" Four."), {at(5)}});
  const auto last = concat({{at(0)}, say(" End."), {at(2)}});
  auto samples = noise(110);
  std::fill(samples.begin() + 75 * 16000, samples.begin() + 105 * 16000, 0.0f);
  Options options;
  options.language = "en";
  options.offset = 3;

  ScriptedNetwork* heldNetwork = nullptr;
  auto held = recognizer(heldNetwork, {first, second, third, last});
  ASSERT_TRUE(held);
  auto whole = held->transcribe(samples, options);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  ASSERT_EQ(whole->text, "One. Two. Three. Four. End.");

  ScriptedNetwork* network = nullptr;
  auto streamed = recognizer(network, {first, second, third, last});
  ASSERT_TRUE(streamed);
  CountingSource source(samples);
  network->position = &source.position;
  auto result = streamed->transcribe(source, options);
  ASSERT_TRUE(result.ok()) << result.error().text;

  EXPECT_EQ(result->text, whole->text);
  EXPECT_EQ(result->language, whole->language);
  ASSERT_EQ(result->words.size(), whole->words.size());
  for (size_t i = 0; i < whole->words.size(); ++i) {
    EXPECT_EQ(result->words[i].text, whole->words[i].text) << i;
    EXPECT_EQ(result->words[i].start, whole->words[i].start) << i;
    EXPECT_EQ(result->words[i].end, whole->words[i].end) << i;
    EXPECT_EQ(result->words[i].probability, whole->words[i].probability) << i;
  }
  // The same windows with the same features, bit for bit.
  EXPECT_EQ(network->encodedFrames, heldNetwork->encodedFrames);
  ASSERT_EQ(network->features.size(), 4u);
  EXPECT_TRUE(network->features == heldNetwork->features);

  // Two passes in bounded reads; while a window is decoded, the second
  // pass has read its window and at most a block of transforms (1,024
  // frames of 160 samples), a read and a transform (400) beyond it. A
  // block waits for frames with sound, so digital silence right after a
  // window (75-105 s after the third) is read through as well.
  EXPECT_EQ(source.passes, 2);
  EXPECT_LE(source.largestRead, kSourceReadSamples);
  struct Window {
    double start;
    double readTo;  // seconds: the window's end, or that of the silence after it
  };
  const std::vector<Window> windows = {{0, 30}, {20, 50}, {45, 105}, {105, 110}};
  ASSERT_EQ(network->positions.size(), windows.size());
  for (size_t k = 0; k < windows.size(); ++k) {
    const long long windowEnd =
        std::min<long long>(static_cast<long long>((windows[k].start + 30) * 16000),
                            static_cast<long long>(samples.size()));
    EXPECT_GE(network->positions[k], windowEnd) << k;
    EXPECT_LE(network->positions[k], static_cast<long long>(windows[k].readTo * 16000) +
                                         1024 * 160 +
                                         static_cast<long long>(kSourceReadSamples) + 400)
        << k;
  }

  // The held audio's errors, by the same texts.
  ScriptedNetwork* unused = nullptr;
  auto checked = recognizer(unused, {});
  ASSERT_TRUE(checked);
  std::vector<float> broken = noise(40);
  broken[35 * 16000] = std::nanf("");
  CountingSource brokenSource(broken);
  auto refused = checked->transcribe(brokenSource, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, checked->transcribe(broken, options).error().text);
}

TEST_F(Scripted, AudioTooShortToAlignSharesItsSegmentAmongItsWords) {
  // One mel frame: no encoder position of audio to align words to.
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {concat({{at(0)}, say(" Oh no"), {at(0.4)}})});
  ASSERT_TRUE(r);
  Options options;
  options.language = "en";
  auto result = r->transcribe(noise(0.015), options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  ASSERT_EQ(result->words.size(), 2u);
  EXPECT_EQ(result->text, "Oh no");
  EXPECT_LE(result->words[0].end, result->words[1].start + 1e-9);
  EXPECT_LE(result->words[1].end, 0.01 + 1e-9);  // clamped to the audio
}

TEST_F(Scripted, SegmentsTimedPastTheAudiosEndKeepTheirWordsInsideIt) {
  // A network may time a segment far past a short recording's end (damaged
  // features did: 22.8 s in 3.29 s of audio); its words still lie within
  // the audio and after the words before them, in order.
  const auto script =
      concat({{at(0)}, say(" Near"), {at(1)}, {at(22.8)}, say(" far away"), {at(24.52)}});
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {script, script});  // one window per transcription
  ASSERT_TRUE(r);
  Options options;
  options.language = "en";
  for (const double offset : {0.0, 60.0}) {
    options.offset = offset;
    auto result = r->transcribe(noise(3.29), options);
    ASSERT_TRUE(result.ok()) << result.error().text;
    ASSERT_EQ(result->text, "Near far away");
    expectOrderedWords(*result, offset, offset + 3.29);
  }
}

TEST_F(Scripted, TheUsersPromptComesBeforeTheFirstWindow) {
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {concat({{at(0)}, say(" Yes."), {at(1)}})});
  ASSERT_TRUE(r);
  Options options;
  options.language = "en";
  options.prompt = "  Tolvo, Dashwood\n";
  auto result = r->transcribe(noise(3), options);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->text, "Yes.");
  const auto expected = concat({{kPrevious}, say(" Tolvo, Dashwood"), {kStart}});
  ASSERT_FALSE(network->fed.empty());
  EXPECT_EQ(network->fed.front(), expected);
  EXPECT_EQ(network->fed.back().back(), at(1));
  EXPECT_EQ(*(network->fed[1].end() - 3), kStart);
  EXPECT_EQ(*(network->fed[1].end() - 2), kEnglish);
  EXPECT_EQ(*(network->fed[1].end() - 1), kTranscribeTask);
}

TEST_F(Scripted, CancellingBetweenStepsEndsWithAnError) {
  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {concat({{at(0)}, say(" One two three four five."), {at(3)}})});
  ASSERT_TRUE(r);
  Cancellation cancellation;
  network->cancelAfter = &cancellation;
  network->cancelAt = 5;
  Options options;
  options.language = "en";
  options.cancellation = &cancellation;
  auto result = r->transcribe(noise(5), options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "cancelled");
  EXPECT_EQ(network->fed.size(), 5u);  // no step after the cancel
}

TEST_F(Scripted, AnEnglishOnlyModelHasNoLanguageOrTaskInItsPrompt) {
  // whisper-tiny's files, its generation settings marked English-only.
  char pattern[] = "/tmp/whisper-english-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  for (const auto& entry : fs::directory_iterator(tinyFolder())) {
    if (entry.path().filename() != "generation_config.json") {
      fs::create_symlink(fs::absolute(entry.path()), folder / entry.path().filename());
    }
  }
  std::ifstream in(fs::path(tinyFolder()) / "generation_config.json");
  auto generation = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(generation.is_discarded());
  generation["is_multilingual"] = false;
  generation.erase("lang_to_id");
  generation.erase("task_to_id");
  std::ofstream(folder / "generation_config.json") << generation.dump();

  ScriptedNetwork* network = nullptr;
  auto r = recognizer(network, {concat({{at(0)}, say(" Hi."), {at(1)}})}, folder.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->languages(), std::vector<std::string>{"en"});
  Options german;
  german.language = "de";
  EXPECT_FALSE(r->transcribe(noise(2), german).ok());
  auto result = r->transcribe(noise(2), {});
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->text, "Hi.");
  ASSERT_FALSE(network->fed.empty());
  EXPECT_EQ(network->fed.front(), std::vector<int>{kStart});
  for (const auto& f : network->fed) {
    EXPECT_EQ(std::count(f.begin(), f.end(), kEnglish), 0);
    EXPECT_EQ(std::count(f.begin(), f.end(), kTranscribeTask), 0);
  }
  fs::remove_all(folder);
}

// --- damaged folders ---------------------------------------------------------

// whisper-tiny's preprocessor_config.json with `changes` made.
std::string tinyPreprocessor(const nlohmann::json& changes) {
  std::ifstream in(fs::path(tinyFolder()) / "preprocessor_config.json");
  auto json = nlohmann::json::parse(in, nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  if (json.is_discarded()) return "{}";
  json.update(changes);
  return json.dump();
}

// whisper-tiny's generation_config.json with `changes` made.
std::string tinyGeneration(const nlohmann::json& changes) {
  std::ifstream in(fs::path(tinyFolder()) / "generation_config.json");
  auto json = nlohmann::json::parse(in, nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  if (json.is_discarded()) return "{}";
  json.update(changes);
  return json.dump();
}

// whisper-tiny's vocab.json with only the tokens of ids below `end`.
std::string tinyVocabBelow(int end) {
  std::ifstream in(fs::path(tinyFolder()) / "vocab.json");
  const auto json = nlohmann::json::parse(in, nullptr, false);
  EXPECT_TRUE(json.is_object());
  nlohmann::json out = nlohmann::json::object();
  if (!json.is_object()) return out.dump();
  for (const auto& [written, id] : json.items()) {
    if (id.is_number_integer() && id.get<int>() < end) out[written] = id;
  }
  return out.dump();
}

class DamagedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/whisper-damaged-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const auto& entry : fs::directory_iterator(tinyFolder())) {
      fs::create_symlink(fs::absolute(entry.path()), folder_ / entry.path().filename());
    }
  }
  void TearDown() override { fs::remove_all(folder_); }
  void replace(const std::string& name, const std::string& text) {
    fs::remove(folder_ / name);
    std::ofstream(folder_ / name) << text;
  }
  fs::path folder_;
};

TEST_F(DamagedFolder, EachDamagedFileIsNamedInTheError) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"generation_config.json", "{\"decoder_start_token_id\": ", "generation_config.json"},
      {"generation_config.json", "{\"suppress_tokens\": [99999999]}", "generation_config.json"},
      {"generation_config.json", "{\"alignment_heads\": [[9, 0]]}", "alignment head"},
      {"vocab.json", "[]", "vocab.json"},
      {"merges.txt", "#version: 0.2\nonlyone\n", "merges.txt"},
      {"preprocessor_config.json", "{}", "preprocessor_config.json"},
      {"config.json", "{\"d_model\": \"wide\"}", "config.json"},
      // The audit's damaged extractor settings: a hop of one sample (3,000
      // frames of 3,000 samples), 30 s windows of 1 ms hops, a half window.
      {"preprocessor_config.json", tinyPreprocessor({{"hop_length", 1}, {"n_samples", 3000}}),
       "hop_length"},
      {"preprocessor_config.json", tinyPreprocessor({{"hop_length", 16}}), "encoder"},
      {"preprocessor_config.json", tinyPreprocessor({{"n_samples", 240000}}), "encoder"},
      {"preprocessor_config.json", tinyPreprocessor({{"n_fft", 32768}}), "n_fft"},
      // Vocabularies that load but cannot spell what the network writes, or
      // name an id past its logits.
      {"generation_config.json", tinyGeneration({{"no_timestamps_token_id", 0}}),
       "generation_config.json"},
      {"generation_config.json", tinyGeneration({{"eos_token_id", 50258}}),
       "generation_config.json"},
      {"vocab.json", "{}", "vocab.json"},
      {"vocab.json", tinyVocabBelow(256), "vocab.json"},
      {"vocab.json", "{\"!\": 0, \"far\": 4194304}", "vocab.json"},
  };
  for (const auto& [file, text, named] : cases) {
    SetUp();
    replace(file, text);
    auto loaded = Recognizer::load(folder_.string(), 1);
    ASSERT_FALSE(loaded.ok()) << file << ": " << text;
    EXPECT_NE(loaded.error().text.find(named), std::string::npos)
        << file << ": " << loaded.error().text;
    TearDown();
  }
  SetUp();
  fs::remove(folder_ / "vocab.json");
  auto missing = Recognizer::load(folder_.string(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("vocab.json"), std::string::npos);
  EXPECT_FALSE(Recognizer::load(tinyFolder(), 0).ok());
}

TEST(DefaultThreads, TheEnvironmentCapsTheCoresAndJunkIsIgnored) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<std::pair<const char*, int>> cases = {{nullptr, cores},
                                                          {"1", 1},
                                                          {"2", std::min(2, cores)},
                                                          {"100000", cores},
                                                          {"0", cores},
                                                          {"-3", cores},
                                                          {"two", cores},
                                                          {"3x", cores},
                                                          {"", cores},
                                                          {"99999999999999999999", cores}};
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv("TOLVO_STT_THREADS", value, 1);
    } else {
      unsetenv("TOLVO_STT_THREADS");
    }
    EXPECT_EQ(defaultThreads(), expected) << (value ? value : "unset");
  }
  unsetenv("TOLVO_STT_THREADS");
}

}  // namespace
}  // namespace tolvo::speech::whisper
