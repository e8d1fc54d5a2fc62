#include "speech/whisper/recognizer.h"

#include "common/utf8.h"
#include "speech/whisper/decoding.h"
#include "speech/whisper/feature_windows.h"
#include "speech/whisper/generation.h"
#include "speech/whisper/mel.h"
#include "speech/whisper/model_config.h"
#include "speech/whisper/tokenizer.h"
#include "speech/whisper/whisper_model.h"
#include "speech/whisper/word_timing.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace tolvo::speech::whisper {

namespace {

// The encoder takes two mel frames per position.
constexpr int kFramesPerPosition = 2;
// The environment variable that caps the recognizer's threads.
constexpr const char* kThreadsVariable = "TOLVO_STT_THREADS";
// The base of the per-window seeds of the temperature sampling.
constexpr std::uint64_t kSamplingSeed = 0x746F6C766F;
// The sample rate the models take.
constexpr int kModelRate = 16000;
// Beyond the reference's silence test (no-speech probability above 0.6 with
// a low log-probability), which lets the models' favourite words for
// silence through (" you", "Thank you."): a window is silent when the
// no-speech probability alone is this high (measured: 0.93 on digital
// silence, at most 0.68 on single spoken words, below 0.3 on sentences),
// or when its samples never leave the least bits (dither, ±8 of 32768).
constexpr double kSureNoSpeech = 0.8;
// The longest audio transcribed: held whole, its features take 1.2 MB a
// minute on top of the samples' 3.8 MB (read from a source, a window's).
constexpr size_t kMaxAudioSeconds = 2 * 3600;
constexpr float kSilentPeak = 8.0f / 32768.0f;
// Audio that fits one window is encoded with this much of the window's
// padding after it instead of the whole 30 s, which costs a 5 s utterance
// a third of the encoder's work. Measured on the English set (506 words,
// word errors against the padded run): whisper-base 25 against 39 with
// 4 s (24 with 3 s, 38 with 1 s but repeating loops), whisper-tiny 65
// against 63 (loops below 3 s). The models with fewer encoder layers than
// kSizedFromLayers keep the padded window, since tiny lost accuracy.
constexpr double kEncodedPaddingSeconds = 4.0;
constexpr int kSizedFromLayers = 6;
// A sized window's decode that needed a temperature above zero, repeats
// itself (compression ratio) or says more than kMostTokensPerSecond is
// decoded again on the padded window: that is how the loops of a short
// window show.
constexpr double kMostTokensPerSecond = 12.0;
constexpr int kFewestTokensAllowed = 10;
// Overrides the choice by model: "padded" or "sized"; anything else is
// ignored.
constexpr const char* kEncoderVariable = "TOLVO_STT_ENCODER";

struct Segment {
  double start = 0;  // seconds, from the start of the audio
  double end = 0;
  std::vector<int> tokens;            // timestamps included
  std::vector<int> textTokens;        // without timestamps
  std::vector<double> probabilities;  // of textTokens
};

class WhisperRecognizer final : public Recognizer {
 public:
  WhisperRecognizer(std::unique_ptr<Model> model, Tokenizer tokenizer, GenerationConfig generation,
                    MelConfig mel)
      : model_(std::move(model)),
        tokenizer_(std::move(tokenizer)),
        generation_(std::move(generation)),
        mel_(std::move(mel)),
        decoder_(*model_, generation_, tokenizer_),
        sized_(sizedEncoderFor(model_->config())) {}

  std::vector<std::string> languages() const override {
    if (!generation_.multilingual) return {"en"};
    std::vector<std::string> codes;
    for (const auto& language : generation_.languages) codes.push_back(language.code);
    return codes;
  }

  Result<Transcript> transcribe(const std::vector<float>& samples, const Options& options) override;
  Result<Transcript> transcribe(AudioSource& source, const Options& options) override;

 private:
  using MakeWindows = std::function<Result<std::unique_ptr<FeatureWindows>>()>;
  // The long-form loop over `samples` samples whose features `makeWindows`
  // gives once the options were checked.
  Result<Transcript> decodeWindows(size_t samples, const MakeWindows& makeWindows,
                                   const Options& options);

  Result<std::vector<Word>> windowWords(const EncoderOutput& encoded,
                                        const std::vector<Segment>& segments, int language,
                                        const std::string& languageCode, int frames,
                                        double windowStart, double windowEnd,
                                        const Cancellation* cancellation, bool aligned) const;

  static bool sizedEncoderFor(const ModelConfig& config) {
    if (const char* choice = std::getenv(kEncoderVariable); choice != nullptr) {
      if (std::string_view(choice) == "padded") return false;
      if (std::string_view(choice) == "sized") return true;
    }
    return config.encoderLayers >= kSizedFromLayers;
  }

  std::unique_ptr<Model> model_;
  Tokenizer tokenizer_;
  GenerationConfig generation_;
  MelExtractor mel_;
  WindowDecoder decoder_;
  bool sized_;
};

// Whether a decode of a sized window shows the loops that a window with
// too little padding gives.
bool looksLooped(const WindowResult& result, double seconds) {
  return result.temperature > 0 || result.compressionRatio > kCompressionRatioThreshold ||
         static_cast<double>(result.tokens.size()) >
             kFewestTokensAllowed + kMostTokensPerSecond * seconds;
}

bool cancelledBy(const Options& options) {
  return options.cancellation != nullptr && options.cancellation->isCancelled();
}

// The window's segments from its tokens, and the frames to seek by: each
// pair of adjacent timestamps closes a segment; a window that ends with a
// single timestamp (nothing said after it) or has no pair is taken whole.
std::vector<Segment> splitSegments(const WindowResult& result, int timestampBegin,
                                   double windowStart, int windowFrames, double frameSeconds,
                                   int* seekFrames) {
  const auto& tokens = result.tokens;
  const size_t n = tokens.size();
  auto isTimestamp = [&](size_t i) { return tokens[i] >= timestampBegin; };
  auto seconds = [&](int token) {
    return windowStart + (token - timestampBegin) * kTimestampSeconds;
  };
  const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) {
    if (isTimestamp(i - 1) && isTimestamp(i)) cuts.push_back(i);
  }
  std::vector<Segment> segments;
  auto add = [&](size_t from, size_t to, double start, double end) {
    Segment s;
    s.start = start;
    s.end = std::max(end, start);
    for (size_t i = from; i < to; ++i) {
      s.tokens.push_back(tokens[i]);
      if (!isTimestamp(i)) {
        s.textTokens.push_back(tokens[i]);
        s.probabilities.push_back(i < result.probabilities.size() ? result.probabilities[i] : 0.0);
      }
    }
    segments.push_back(std::move(s));
  };
  if (!cuts.empty()) {
    if (singleTimestampEnding) cuts.push_back(n);
    size_t last = 0;
    for (const size_t cut : cuts) {
      add(last, cut, seconds(tokens[last]), seconds(tokens[cut - 1]));
      last = cut;
    }
    *seekFrames = singleTimestampEnding ? windowFrames
                                        : (tokens[last - 1] - timestampBegin) * kFramesPerPosition;
  } else {
    int lastTimestamp = -1;
    for (size_t i = 0; i < n; ++i) {
      if (isTimestamp(i)) lastTimestamp = tokens[i];
    }
    const double duration = lastTimestamp > timestampBegin
                                ? (lastTimestamp - timestampBegin) * kTimestampSeconds
                                : windowFrames * frameSeconds;
    add(0, n, windowStart, windowStart + duration);
    *seekFrames = windowFrames;
  }
  // A segment without text says nothing.
  std::erase_if(segments, [](const Segment& s) { return s.textTokens.empty(); });
  return segments;
}

std::string tooLongText() {
  return "the audio is longer than " + std::to_string(kMaxAudioSeconds / 3600) + " hours";
}
constexpr const char* kNotFiniteText = "the audio holds a sample that is not a finite number";

Result<Transcript> WhisperRecognizer::transcribe(const std::vector<float>& samples,
                                                 const Options& options) {
  if (samples.size() > kMaxAudioSeconds * static_cast<size_t>(mel_.config().sampleRate)) {
    return Error{tooLongText()};
  }
  for (const float s : samples) {
    if (!std::isfinite(s)) return Error{kNotFiniteText};
  }
  return decodeWindows(
      samples.size(), [&]() -> Result<std::unique_ptr<FeatureWindows>> {
        return heldWindows(mel_, samples);
      },
      options);
}

Result<Transcript> WhisperRecognizer::transcribe(AudioSource& source, const Options& options) {
  const long long limit =
      static_cast<long long>(kMaxAudioSeconds) * mel_.config().sampleRate;
  auto survey = surveySource(mel_, source, limit, options.cancellation);
  if (!survey) return survey.error();
  if (survey->samples > limit) return Error{tooLongText()};
  if (!survey->finite) return Error{kNotFiniteText};
  return decodeWindows(
      static_cast<size_t>(survey->samples),
      [&]() { return streamedWindows(mel_, source, *survey); }, options);
}

Result<Transcript> WhisperRecognizer::decodeWindows(size_t samples, const MakeWindows& makeWindows,
                                                    const Options& options) {
  if (!std::isfinite(options.offset)) return Error{"the time offset is not a finite number"};
  // The language token; -1 while undetected, and always on an English-only
  // model, whose prompt has none.
  int language = -1;
  std::string languageCode = generation_.multilingual ? "" : "en";
  if (!options.language.empty()) {
    if (generation_.multilingual) language = generation_.languageToken(options.language);
    if (generation_.multilingual ? language < 0 : options.language != "en") {
      return Error{"the model does not know the language " + options.language};
    }
    languageCode = options.language;
  }
  const bool detect = generation_.multilingual && language < 0;
  if (cancelledBy(options)) return Error{"cancelled"};

  Transcript transcript;
  transcript.language = languageCode;
  const int hop = mel_.config().hopLength;
  const int windowFrames = mel_.config().windowFrames();
  const int contentFrames = static_cast<int>(samples / static_cast<size_t>(hop));
  if (contentFrames == 0) return transcript;
  const double frameSeconds = static_cast<double>(hop) / mel_.config().sampleRate;

  auto made = makeWindows();
  if (!made) return made.error();
  FeatureWindows& mel = **made;
  std::vector<int> allTokens;
  const std::string_view prompt = trimWhitespaceAndNewlines(options.prompt);
  if (!prompt.empty()) {
    // The prompt reads as text that came before, after a space.
    std::string text(1, ' ');
    text.append(prompt);
    allTokens = tokenizer_.encode(text);
  }
  size_t promptResetSince = 0;

  int seek = 0;
  std::uint64_t window = 0;
  while (seek < contentFrames) {
    if (cancelledBy(options)) return Error{"cancelled"};
    const double windowStart = seek * frameSeconds;
    const int segmentFrames = std::min(windowFrames, contentFrames - seek);
    if (auto error = mel.moveTo(seek)) return *error;
    if (mel.quiet(seek, segmentFrames, kSilentPeak)) {
      seek += segmentFrames;
      continue;
    }
    WindowRequest request;
    request.prompt.assign(allTokens.begin() + static_cast<std::ptrdiff_t>(promptResetSince),
                          allTokens.end());
    request.language = language;
    request.seed = kSamplingSeed + window++;
    request.cancellation = options.cancellation;
    request.silentAbove = kSureNoSpeech;
    const bool oneWindow = contentFrames <= windowFrames;
    if (oneWindow) request.draft = options.draft;

    const int paddingFrames = static_cast<int>(kEncodedPaddingSeconds / frameSeconds);
    const int sizedFrames = std::min(
        windowFrames, (segmentFrames + paddingFrames + kFramesPerPosition - 1) /
                          kFramesPerPosition * kFramesPerPosition);
    std::optional<EncoderOutput> encoded;
    std::optional<WindowResult> result;
    auto encodeAndDecode = [&](const std::vector<float>& features, int frames) -> Result<bool> {
      auto e = model_->encode(features.data(), frames, options.cancellation);
      if (!e) return e.error();
      auto r = decoder_.decode(*e, request);
      if (!r) return r.error();
      encoded = std::move(*e);
      result = std::move(*r);
      return true;
    };
    if (sized_ && contentFrames <= windowFrames && sizedFrames < windowFrames) {
      if (auto done = encodeAndDecode(mel.slice(seek, sizedFrames), sizedFrames); !done) {
        return done.error();
      }
      if (looksLooped(*result, segmentFrames * frameSeconds)) {
        if (cancelledBy(options)) return Error{"cancelled"};
        encoded.reset();
      }
    }
    if (!encoded) {
      // Audio that fits one window is padded as the models were trained:
      // with the features of silence. The short last window of a longer
      // recording is padded with zeros of the normalised features, as the
      // transformers library pads it: with silence there, the tiny model
      // ended the last window of a 62 s English recording early and dropped
      // its last sentence.
      const std::vector<float> windowMel =
          contentFrames > windowFrames ? mel.slice(seek, windowFrames, contentFrames, 0.0f)
                                       : mel.slice(seek, windowFrames);
      if (auto done = encodeAndDecode(windowMel, windowFrames); !done) return done.error();
    }
    // The language is detected on the first window with speech.
    if (detect && language < 0) {
      language = result->language;
      languageCode = generation_.languageCode(language);
      transcript.language = languageCode;
    }
    if ((result->noSpeechProb > kNoSpeechThreshold && result->avgLogProb < kLogProbThreshold) ||
        result->noSpeechProb > kSureNoSpeech) {
      seek += segmentFrames;  // silence
      if (detect && transcript.words.empty()) {
        language = -1;  // what silence sounded like says nothing of the speech after it
        transcript.language.clear();
      }
      continue;
    }
    if (oneWindow) transcript.tokens = result->tokens;
    int seekFrames = segmentFrames;
    auto segments = splitSegments(*result, generation_.timestampBegin, windowStart, segmentFrames,
                                  frameSeconds, &seekFrames);
    const double windowEnd = windowStart + segmentFrames * frameSeconds;
    auto words = windowWords(*encoded, segments, language, languageCode, segmentFrames, windowStart,
                             windowEnd, options.cancellation, options.wordTimes);
    if (!words) return words.error();
    for (auto& word : *words) {
      word.start += options.offset;
      word.end += options.offset;
      transcript.words.push_back(std::move(word));
    }
    for (const auto& segment : segments) {
      allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
    }
    if (result->temperature > 0.5) promptResetSince = allTokens.size();
    // A window whose first segment never closed (a timestamp pair at
    // 0.00) would start again where it started: it is taken whole.
    seek += seekFrames > 0 ? std::min(seekFrames, segmentFrames) : segmentFrames;
  }

  for (const auto& word : transcript.words) transcript.text += word.text;
  transcript.text = std::string(trimWhitespaceAndNewlines(transcript.text));
  return transcript;
}

Result<std::vector<Word>> WhisperRecognizer::windowWords(
    const EncoderOutput& encoded, const std::vector<Segment>& segments, int language,
    const std::string& languageCode, int frames, double windowStart, double windowEnd,
    const Cancellation* cancellation, bool aligned) const {
  const bool withoutSpaces = writtenWithoutSpaces(languageCode);
  std::vector<int> textTokens;
  std::vector<WordTokens> words;
  std::vector<size_t> wordSegment;
  for (size_t s = 0; s < segments.size(); ++s) {
    const auto split = splitWords(segments[s].textTokens, tokenizer_, withoutSpaces);
    for (auto word : split) {
      word.firstToken += static_cast<int>(textTokens.size());
      words.push_back(std::move(word));
      wordSegment.push_back(s);
    }
    textTokens.insert(textTokens.end(), segments[s].textTokens.begin(),
                      segments[s].textTokens.end());
  }
  std::vector<double> probabilities;
  for (const auto& segment : segments) {
    probabilities.insert(probabilities.end(), segment.probabilities.begin(),
                         segment.probabilities.end());
  }
  if (words.empty()) return std::vector<Word>{};
  if (cancellation != nullptr && cancellation->isCancelled()) return Error{"cancelled"};

  std::vector<std::pair<double, double>> times;
  // Alignment needs the heads and at least one encoder position of audio.
  if (aligned && !generation_.alignmentHeads.empty() && frames >= kFramesPerPosition) {
    auto aligned =
        alignWords(*model_, encoded, decoder_.startSequence(language), generation_.noTimestamps,
                   generation_.endOfText, textTokens, words, generation_.alignmentHeads, frames);
    if (!aligned) return aligned.error();
    times = std::move(*aligned);
    for (auto& [start, end] : times) {
      start += windowStart;
      end += windowStart;
    }
  } else {
    for (size_t s = 0; s < segments.size(); ++s) {
      std::vector<WordTokens> own;
      for (size_t w = 0; w < words.size(); ++w) {
        if (wordSegment[w] == s) own.push_back(words[w]);
      }
      const auto spread = spreadByLength(own, segments[s].start, segments[s].end);
      times.insert(times.end(), spread.begin(), spread.end());
    }
  }

  std::vector<Word> out;
  double previousEnd = windowStart;
  for (size_t w = 0; w < words.size(); ++w) {
    const auto& segment = segments[wordSegment[w]];
    // A segment's timestamps may lie past the audio (the network can say
    // any time up to the window's 30 s): its words are held inside both.
    const double low = std::min(std::max(segment.start, previousEnd), windowEnd);
    const double high = std::clamp(segment.end, low, windowEnd);
    Word word;
    word.text = repairUtf8(words[w].text);
    word.start = std::clamp(times[w].first, low, high);
    word.end = std::clamp(times[w].second, word.start, high);
    double sum = 0;
    for (int t = 0; t < words[w].tokenCount; ++t) {
      const size_t at = static_cast<size_t>(words[w].firstToken + t);
      sum += at < probabilities.size() ? probabilities[at] : 0.0;
    }
    word.probability = std::clamp(sum / std::max(words[w].tokenCount, 1), 0.0, 1.0);
    previousEnd = word.end;
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace

namespace {

// The folder's files besides the network's.
struct ModelFiles {
  Tokenizer tokenizer;
  MelConfig mel;
};

Result<ModelFiles> loadModelFiles(const std::string& folder, int vocabSize) {
  auto tokenizer = Tokenizer::load(folder, vocabSize);
  if (!tokenizer) return tokenizer.error();
  if (auto missing = tokenizer->missingForDecoding()) {
    return Error{"in " + folder + ": " + *missing};
  }
  auto mel = loadMelConfig(folder);
  if (!mel) return mel.error();
  if (mel->sampleRate != kModelRate) {
    return Error{"in " + folder +
                 ": preprocessor_config.json: the model does not take 16 kHz audio"};
  }
  return ModelFiles{std::move(*tokenizer), std::move(*mel)};
}

Result<std::unique_ptr<Recognizer>> assemble(std::unique_ptr<Model> model, ModelFiles files,
                                             const std::string& folder) {
  const ModelConfig& config = model->config();
  auto generation = loadGenerationConfig(folder, files.tokenizer, config.vocabSize);
  if (!generation) return generation.error();
  if (config.numMelBins != files.mel.melBins) {
    return Error{"in " + folder +
                 ": preprocessor_config.json's feature_size does not match "
                 "config.json's num_mel_bins"};
  }
  // The encoder's positions cover one window exactly (3,000 frames for
  // 1,500 positions), and the timestamps count from the window's start.
  if (files.mel.windowFrames() != kFramesPerPosition * config.maxSourcePositions) {
    return Error{"in " + folder + ": the window of preprocessor_config.json is " +
                 std::to_string(files.mel.windowFrames()) + " frames, the encoder takes " +
                 std::to_string(kFramesPerPosition * config.maxSourcePositions)};
  }
  for (const auto& [layer, head] : generation->alignmentHeads) {
    if (layer >= config.decoderLayers || head >= config.decoderHeads) {
      return Error{"in " + folder +
                   ": generation_config.json names an alignment head the model does not have"};
    }
  }
  return std::unique_ptr<Recognizer>(new WhisperRecognizer(std::move(model),
                                                           std::move(files.tokenizer),
                                                           std::move(*generation),
                                                           std::move(files.mel)));
}

}  // namespace

Result<std::unique_ptr<Recognizer>> Recognizer::load(const std::string& folder, int threads) {
  if (threads < 1) return Error{"the recognizer needs at least one thread"};
  // The small files first: a damaged one fails before the weights are
  // mapped. The vocabulary is read against config.json's size.
  auto config = readModelConfig(folder + "/config.json");
  if (!config) return config.error();
  auto files = loadModelFiles(folder, config->vocabSize);
  if (!files) return files.error();
  auto model = Model::load(folder, threads);
  if (!model) return model.error();
  return assemble(std::move(*model), std::move(*files), folder);
}

Result<std::unique_ptr<Recognizer>> Recognizer::create(std::unique_ptr<Model> model,
                                                       const std::string& folder) {
  if (!model) return Error{"no network to recognise with"};
  auto files = loadModelFiles(folder, model->config().vocabSize);
  if (!files) return files.error();
  return assemble(std::move(model), std::move(*files), folder);
}

int defaultThreads() {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* cap = std::getenv(kThreadsVariable); cap != nullptr && *cap != '\0') {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(cap, &end, 10);
    if (errno == 0 && *end == '\0' && value > 0) {
      threads = static_cast<int>(std::min<long>(threads, value));
    }
  }
  return threads;
}

}  // namespace tolvo::speech::whisper
