// tolvo-stt on the neural recognizer (the fixture's whisper-tiny) in file
// and serve mode: the shape of a result (cased, punctuated text; one
// segment per word with its times and confidence), times that agree with
// pocketsphinx's, the word errors on the LibriVox recordings, serve mode's
// answers byte for byte those of file mode, and languages other than
// English with their locales.

#include "tests/stt/neural_support.h"
#include "tests/support/text_normalizer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <cctype>
#include <map>
#include <random>

namespace tolvo::stt::neural_test {
namespace {

using tolvo::test::run;

// Word errors of tiny on the five recordings (71 words), as measured when
// the engine was wired (5; base makes 1, pocketsphinx 19), with room for
// one or two words of drift in the numerics; more is a regression.
constexpr size_t kMaxLibriVoxErrors = 7;
// How far a word's start may lie from pocketsphinx's start of the same
// word: the two align words by different means (cross-attention against
// acoustic frames).
constexpr double kStartTolerance = 0.45;

json resultOf(const tolvo::test::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = jsonLines(r.out);
  if (lines.size() != 1) {
    ADD_FAILURE() << "expected one line: " << r.out;
    return json::object();
  }
  return lines.front();
}

json transcribe(const std::string& path, const std::vector<std::string>& options = {},
                const std::string& engine = "whisper") {
  std::vector<std::string> argv = {sttBinary()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  return resultOf(run(argv, "", neuralEnv(tinyModel(), {{"TOLVO_STT_ENGINE", engine}})));
}

TEST(NeuralFile, LibriVoxComesCasedAndPunctuatedWithOneTimedSegmentPerWord) {
  for (const std::string& path : libriVoxPaths()) {
    SCOPED_TRACE(path);
    const json result = transcribe(path);
    EXPECT_EQ(result.value("engine", ""), "SpeechTranscriber");
    EXPECT_EQ(result.value("locale", ""), "en-US");
    const std::string text = result.value("text", "");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
    EXPECT_EQ(text.back(), '.') << text;
    const double audio = result.value("audioSeconds", 0.0);
    const auto& segments = result.at("segments");
    ASSERT_GT(segments.size(), 3u);
    std::string joined;
    double previousStart = 0;
    for (const auto& segment : segments) {
      const std::string word = segment.value("text", "");
      EXPECT_EQ(word.find(' '), std::string::npos) << "one word per segment: " << word;
      joined += (joined.empty() ? "" : " ") + word;
      const double start = segment.value("start", -1.0), end = segment.value("end", -1.0);
      EXPECT_GE(start, previousStart) << word;
      EXPECT_LE(start, end) << word;
      EXPECT_LE(end, audio + 0.05) << word;
      previousStart = start;
      ASSERT_TRUE(segment.contains("confidence")) << word;
      EXPECT_GE(segment["confidence"].get<double>(), 0.0);
      EXPECT_LE(segment["confidence"].get<double>(), 1.0);
    }
    EXPECT_EQ(joined, text) << "the segments are the words of the text, in order";
    EXPECT_GT(segments.back().value("end", 0.0), segments.front().value("start", 0.0) + 0.5 * audio)
        << "the words span most of the recording";
  }
}

TEST(NeuralFile, WordTimesAgreeWithPocketsphinxs) {
  const auto& normalizer = tolvo::test::englishNormalizer();
  size_t compared = 0;
  for (const std::string& path : libriVoxPaths()) {
    SCOPED_TRACE(path);
    const json neural = transcribe(path);
    const json sphinx = transcribe(path, {}, "pocketsphinx");
    // Each neural word is matched with the next pocketsphinx word of the
    // same spelling not further on than a few words.
    size_t next = 0;
    for (const auto& word : neural.at("segments")) {
      const auto spelled = normalizer.words(word.value("text", ""));
      if (spelled.size() != 1) continue;
      for (size_t k = next; k < sphinx.at("segments").size() && k < next + 3; ++k) {
        const auto& other = sphinx["segments"][k];
        if (normalizer.words(other.value("text", "")) != spelled) continue;
        EXPECT_NEAR(word.value("start", 0.0), other.value("start", 0.0), kStartTolerance)
            << spelled.front();
        ++compared;
        next = k + 1;
        break;
      }
    }
  }
  // 36 of the 71 words are matched (pocketsphinx misses or misspells the rest).
  EXPECT_GE(compared, 30u) << "words found in both";
}

TEST(NeuralServe, AnswersAreFileModesBytesWhateverTheOrderAndAMissingFileIsAnswered) {
  std::vector<std::string> paths = libriVoxPaths();
  paths.push_back(espeakClip("en"));
  // The file mode line of each, without its wall time.
  std::map<std::string, json> single;
  for (const auto& path : paths) {
    json result = transcribe(path);
    result.erase("wallSeconds");
    single[path] = result;
  }
  const std::string missing = "/nonexistent/clip.wav";
  std::vector<std::string> order = paths;
  order.insert(order.begin() + 2, missing);
  order.push_back(paths.front());  // the same file twice
  std::shuffle(order.begin(), order.end() - 1, std::mt19937(7));

  std::string input;
  for (const auto& path : order) input += "  " + path + " \n";
  const auto r = run({sttBinary(), "--serve"}, input, neuralEnv(tinyModel()));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), order.size() + 1) << r.out;
  EXPECT_EQ(lines.front(), json({{"locale", "en-US"}, {"type", "ready"}}));
  for (size_t i = 0; i < order.size(); ++i) {
    json answer = lines[i + 1];
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(answer.value("path", ""), order[i]);
    if (order[i] == missing) {
      EXPECT_EQ(answer.value("type", ""), "error");
      EXPECT_NE(answer.value("message", "").find("No such file"), std::string::npos) << answer;
      EXPECT_FALSE(answer.contains("code"));
      continue;
    }
    answer.erase("wallSeconds");
    answer.erase("path");
    EXPECT_EQ(answer.dump(), single[order[i]].dump());
  }
}

TEST(NeuralServe, LibriVoxWordErrorsStayWithinTheirBound) {
  std::string input;
  for (const auto& path : libriVoxPaths()) input += path + "\n";
  const auto r = run({sttBinary(), "--serve"}, input, neuralEnv(tinyModel()));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), tolvo::test::kLibriVoxNumbers.size() + 1) << r.out;
  const auto references = tolvo::test::libriVoxTranscriptions();
  const auto& normalizer = tolvo::test::englishNormalizer();
  size_t errors = 0, words = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string path = lines[i].value("path", "");
    const std::string name = fs::path(path).stem().string();
    ASSERT_TRUE(references.count(name)) << path;
    std::string reference;
    for (const auto& word : references.at(name)) reference += word + " ";
    const size_t e = normalizer.wordErrors(reference, lines[i].value("text", ""));
    errors += e;
    words += normalizer.words(reference).size();
    RecordProperty(name, std::to_string(e));
  }
  std::cout << "LibriVox word errors with whisper-tiny: " << errors << " of " << words << "\n";
  EXPECT_LE(errors, kMaxLibriVoxErrors) << "of " << words << " words";
}

TEST(NeuralLocales, EachLanguageComesOutInItsOwnLocale) {
  struct Case {
    const char* request;
    const char* clip;
    const char* locale;
    const char* reference;
    size_t maxErrors;  // measured with tiny (de 3, fr 3, ru 3, en 1) and one more
  };
  const Case cases[] = {
      {"de-DE", "de", "de-DE", "Heute scheint die Sonne und wir gehen in den Park.", 4},
      {"de_AT", "de", "de-DE", "Heute scheint die Sonne und wir gehen in den Park.", 4},
      {"fr-FR", "fr", "fr-FR", "Le chat dort sur le canapé pendant que les enfants jouent.", 4},
      {"ru-RU", "ru", "ru-RU", "Сегодня хорошая погода, и мы идём гулять в парк.", 4},
      // One locale per language: a British request is answered as en-US.
      {"en-GB", "en", "en-US", "Please open the window before the meeting starts at nine.", 2},
  };
  const auto& normalizer = tolvo::test::englishNormalizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const json result = transcribe(espeakClip(c.clip), {"--locale", c.request});
    EXPECT_EQ(result.value("locale", ""), c.locale);
    const std::string text = result.value("text", "");
    EXPECT_LE(normalizer.wordErrors(c.reference, text), c.maxErrors) << text;
  }
}

// A 32-bit float WAV of `samples` at 16 kHz, as sox or Python's struct
// write it.
std::string floatWav(const std::vector<float>& samples) {
  const auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 4);
  std::string out = "RIFF";
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  for (const auto& [value, bytes] : std::initializer_list<std::pair<uint32_t, int>>{
           {16, 4}, {3, 2}, {1, 2}, {16000, 4}, {64000, 4}, {4, 2}, {32, 2}})
    le(out, value, bytes);
  out += "data";
  le(out, data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// Samples that are not numbers are no audio: the file job fails with the
// reader's reason, on either engine, instead of an empty transcript; one
// such file in serve mode is answered with that reason and the next file
// is still transcribed.
TEST(NeuralFile, SamplesThatAreNotNumbersFailTheJobOnEitherEngine) {
  const std::string pcm = pcmOf(espeakClip("en"));
  std::vector<float> speech(pcm.size() / 2);
  for (size_t i = 0; i < speech.size(); ++i) {
    int16_t sample;
    std::memcpy(&sample, pcm.data() + 2 * i, 2);
    speech[i] = static_cast<float>(sample) / 32768.0f;
  }
  tolvo::test::TempDir dir;
  struct Damage {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<Damage> damages = {
      {"one NaN", speech},
      {"all NaN", std::vector<float>(48000, std::numeric_limits<float>::quiet_NaN())},
      {"infinities", std::vector<float>(48000, -std::numeric_limits<float>::infinity())},
  };
  damages[0].samples[damages[0].samples.size() / 2] = std::numeric_limits<float>::quiet_NaN();
  damages[2].samples[100] = std::numeric_limits<float>::infinity();
  const std::string failed =
      R"({"code":"7","message":"transcription failed: the audio file holds samples that are not numbers","type":"error"})"
      "\n";
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string path = dir.path() + "/damaged.wav";
    writeFile(path, floatWav(damage.samples));
    for (const std::string engine : {"whisper", "pocketsphinx"}) {
      SCOPED_TRACE(engine);
      const auto r = run({sttBinary(), path}, "", neuralEnv(tinyModel(), {{"TOLVO_STT_ENGINE", engine}}));
      EXPECT_EQ(r.out, failed);
      EXPECT_EQ(r.status, 7) << r.err;
    }
  }

  const std::string clean = dir.path() + "/clean.wav";
  writeFile(clean, floatWav(speech));
  const auto r = run({sttBinary(), "--serve"}, dir.path() + "/damaged.wav\n" + clean + "\n",
                     neuralEnv(tinyModel()));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1].value("type", ""), "error");
  EXPECT_EQ(lines[1].value("message", ""), "the audio file holds samples that are not numbers");
  EXPECT_EQ(lines[2].value("type", ""), "result");
  EXPECT_NE(lines[2].value("text", ""), "");
}

TEST(NeuralLocales, ALanguageTheModelDoesNotKnowIsRefusedWithTheList) {
  const auto r = run({sttBinary(), "--locale", "xx-YY", espeakClip("en")}, "",
                     neuralEnv(tinyModel()));
  EXPECT_EQ(r.status, 4);
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const std::string message = lines[0].value("message", "");
  EXPECT_EQ(message.rfind("locale xx-YY not supported; supported: [\"en-US\", \"zh-CN\", \"de-DE\", ", 0), 0u)
      << message;
  EXPECT_NE(message.find("\"jv-ID\", \"su-ID\"]"), std::string::npos) << message;
}

}  // namespace
}  // namespace tolvo::stt::neural_test
