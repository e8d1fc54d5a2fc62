// tolvo-stt --stdin and --legacy on pocketsphinx with Debian's LibriVox
// recordings (pocketsphinx-testdata): text while the audio plays, finals
// about as accurate as file mode (short dictations too), the same words
// from other input rates, and the legacy result line.

#include "stt/frame/linux_speech_engine.h"
#include "stt/live/audio_converter.h"
#include "tests/support/librivox.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tolvo::stt {
namespace {

// These tests are of the pocketsphinx engine: every tolvo-stt
// started here runs on pocketsphinx, not on the default engine.
[[maybe_unused]] const bool kPocketsphinxChosen = ::setenv("TOLVO_STT_ENGINE", "pocketsphinx", 1) == 0;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kLibrivox = tolvo::test::kLibriVoxDir + "/";
const std::string kRecording = "sense_and_sensibility_01_austen_64kb-0880";

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  return tolvo::test::wordErrorRate(tolvo::test::words(reference), tolvo::test::words(hypothesis));
}

// The reference transcription of a recording, without <s> and </s>.
std::string reference(const std::string& id) {
  std::string text;
  for (const auto& w : tolvo::test::libriVoxTranscription(id)) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::vector<int16_t> samples16k(const std::string& id) {
  auto file = openSndfile(kLibrivox + id + ".wav");
  if (!file) throw std::runtime_error(file.error().text);
  auto samples = decoderSamples(*file.value());
  if (!samples) throw std::runtime_error(samples.error().text);
  return samples.value();
}

std::vector<int16_t> convert(const std::vector<int16_t>& in, double from, double to) {
  auto converter = makeSoxrConverter({from, 1}, {to, 1});
  if (!converter) throw std::runtime_error("no converter");
  auto out = converter->convert(in.data(), in.size(), static_cast<size_t>(in.size() * to / from) + 32);
  if (!out) throw std::runtime_error(out.error().text);
  return out.value();
}

// Quiet noise (not digital zero, which real microphones never give).
std::vector<int16_t> quietNoise(double seconds, unsigned seed) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * 16000));
  for (auto& sample : out) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<int16_t>(static_cast<int>((seed >> 16) % 61) - 30);
  }
  return out;
}

std::string bytesOf(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

std::vector<json> parseLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The finals' texts joined, after checking the stream's shape: events with
// ordered times inside the audio, and "done" last.
std::string finalText(const std::vector<json>& lines, double audioSeconds) {
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return "";
  EXPECT_EQ(lines.back(), json({{"text", ""}, {"type", "done"}}));
  std::string text;
  double lastEnd = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const json& e = lines[i];
    const std::string type = e.at("type");
    EXPECT_TRUE(type == "partial" || type == "final") << e.dump();
    EXPECT_LE(0.0, e.at("start").get<double>()) << e.dump();
    EXPECT_LE(e.at("start").get<double>(), e.at("end").get<double>()) << e.dump();
    EXPECT_LE(e.at("end").get<double>(), audioSeconds + 0.05) << e.dump();
    if (type != "final") continue;
    EXPECT_GE(e.at("start").get<double>(), lastEnd) << e.dump();
    lastEnd = e.at("end").get<double>();
    text += (text.empty() ? "" : " ") + e.at("text").get<std::string>();
  }
  return text;
}

std::string streamFast(const std::vector<int16_t>& samples, double rate) {
  std::ostringstream r;
  r << rate;
  const auto result =
      test::run({test::binary("tolvo-stt"), "--stdin", "--rate", r.str()}, bytesOf(samples));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return finalText(parseLines(result.out), samples.size() / rate);
}

// Two recordings with 1.5 s of quiet noise (of `seed`) between them, piped
// at once into a fresh stream: its finals (checked for shape and order),
// and where the second recording and the first's audio end.
struct TwoWithPause {
  std::vector<json> finals;
  std::string out;
  double firstEnds = 0;
  double secondStarts = 0;
};

TwoWithPause twoWithPause(const std::vector<int16_t>& first, const std::vector<int16_t>& second,
                          unsigned seed) {
  std::vector<int16_t> audio = first;
  const auto quiet = quietNoise(1.5, seed);
  audio.insert(audio.end(), quiet.begin(), quiet.end());
  audio.insert(audio.end(), second.begin(), second.end());
  TwoWithPause two;
  two.firstEnds = first.size() / 16000.0;
  two.secondStarts = (first.size() + quiet.size()) / 16000.0;
  const auto result = test::run({test::binary("tolvo-stt"), "--stdin"}, bytesOf(audio));
  EXPECT_EQ(result.status, 0) << result.err;
  two.out = result.out;
  const auto lines = parseLines(result.out);
  finalText(lines, audio.size() / 16000.0);  // shape and order
  for (const auto& line : lines)
    if (line.at("type") == "final") two.finals.push_back(line);
  return two;
}

TEST(LiveSphinx, StreamGivesTextBeforeTheInputEnds) {
  // The recording, then a second of quiet, with standard input kept open:
  // partials and the final must come from the audio itself (the final from
  // the detected end of speech), not from the end of input. Waiting for
  // the lines holds on any machine speed.
  auto samples = samples16k(kRecording);
  const auto quiet = quietNoise(1.2, 7);
  samples.insert(samples.end(), quiet.begin(), quiet.end());
  const double seconds = samples.size() / 16000.0;

  const auto file = test::run({test::binary("tolvo-stt"), kLibrivox + kRecording + ".wav"});
  ASSERT_EQ(file.status, 0) << file.out << file.err;
  const double fileWer =
      wordErrorRate(reference(kRecording), json::parse(file.out).at("text").get<std::string>());

  test::Child child({test::binary("tolvo-stt"), "--stdin", "--timeout", "0"});
  child.write(bytesOf(samples));
  std::vector<std::string> out;
  size_t partialsBeforeFinal = 0;
  bool sawFinal = false;
  while (!sawFinal) {
    auto line = child.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no final while the input stays open";
    out.push_back(*line);
    const std::string type = json::parse(*line).at("type");
    if (type == "partial") ++partialsBeforeFinal;
    sawFinal = type == "final";
  }
  EXPECT_GE(partialsBeforeFinal, 3u);
  child.closeStdin();
  while (auto line = child.readLine(std::chrono::seconds(30))) out.push_back(*line);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);

  std::string all;
  for (const auto& line : out) all += line + "\n";
  const double liveWer = wordErrorRate(reference(kRecording), finalText(parseLines(all), seconds));
  EXPECT_LE(liveWer, fileWer + 0.15) << all << " file: " << file.out;
}

TEST(LiveSphinx, SpeechWithoutPausesStillGivesFinalsOfBoundedLength) {
  // Two voices over each other (the recordings, and the same shifted by
  // 1.7 s) leave no pause for the detection of the end of speech: 75 s of
  // it must still come out as finals of at most 30 s, in order, and no
  // partial may span more.
  std::vector<int16_t> speech;
  while (speech.size() < 80 * 16000)
    for (const auto& n : test::kLibriVoxNumbers) {
      const auto s = samples16k(test::kLibriVoxPrefix + n);
      speech.insert(speech.end(), s.begin(), s.end());
    }
  const size_t shift = 27200, length = 75 * 16000;
  std::vector<int16_t> babble(length);
  for (size_t i = 0; i < length; ++i) babble[i] = static_cast<int16_t>((speech[i] + speech[i + shift]) / 2);

  const auto result = test::run({test::binary("tolvo-stt"), "--stdin", "--timeout", "0"},
                                bytesOf(babble), {}, std::chrono::seconds(240));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = parseLines(result.out);
  finalText(lines, length / 16000.0);  // shape and order
  size_t finals = 0;
  double lastFinalEnd = 0;
  for (const auto& e : lines) {
    if (e.at("type") == "done") continue;
    const double span = e.at("end").get<double>() - e.at("start").get<double>();
    EXPECT_LE(span, 30.5) << e.dump().substr(0, 200);
    if (e.at("type") == "final") {
      ++finals;
      lastFinalEnd = e.at("end").get<double>();
    }
  }
  EXPECT_GE(finals, 3u) << result.out.substr(0, 2000);
  EXPECT_GT(lastFinalEnd, 70.0);
}

TEST(LiveSphinx, PausesEndUtterancesWithTimesFromTheStreamStart) {
  // Two recordings with 1.5 s of quiet between them, piped at once.
  const auto two = twoWithPause(samples16k("sense_and_sensibility_01_austen_64kb-0880"),
                                samples16k("sense_and_sensibility_01_austen_64kb-0930"), 3);
  const auto& finals = two.finals;
  ASSERT_EQ(finals.size(), 2u) << two.out;
  EXPECT_LE(finals[0].at("end").get<double>(), two.firstEnds) << two.out;
  EXPECT_GE(finals[1].at("start").get<double>(), two.secondStarts) << two.out;
  EXPECT_LE(wordErrorRate(reference("sense_and_sensibility_01_austen_64kb-0930"),
                          finals[1].at("text")),
            0.5)
      << two.out;
}

TEST(LiveSphinx, OtherInputRatesGiveTheSameWords) {
  const auto original = samples16k(kRecording);
  const std::string at16k = streamFast(original, 16000);
  EXPECT_FALSE(at16k.empty());
  EXPECT_EQ(streamFast(convert(original, 16000, 44100), 44100), at16k);

  // 8 kHz holds only half the band the model was trained on, so the words
  // of the original do not survive it; the stream at 8 kHz must give the
  // words of the same narrow-band audio handed over at 16 kHz.
  const auto narrow = convert(original, 16000, 8000);
  const std::string narrowAt16k = streamFast(convert(narrow, 8000, 16000), 16000);
  EXPECT_FALSE(narrowAt16k.empty());
  EXPECT_EQ(streamFast(narrow, 8000), narrowAt16k);
}

// The spoken cards of pocketsphinx-testdata: short dictations, each with its
// transcription.
const std::string kCards = "/usr/share/pocketsphinx/test/data/cards/";

std::map<std::string, std::vector<std::string>> cardTranscriptions() {
  std::ifstream in(kCards + "cards.transcription");
  if (!in) throw std::runtime_error("no " + kCards + "cards.transcription");
  std::map<std::string, std::vector<std::string>> refs;
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.rfind('(');
    if (open == std::string::npos) continue;
    refs[line.substr(open + 1, line.find(')', open) - open - 1)] = tolvo::test::words(line.substr(0, open));
  }
  return refs;
}

TEST(LiveSphinx, ShortDictationsAreAsAccurateAsFileMode) {
  // Dictations shorter than the stream's warm-up (1.1 to 1.6 s) end before
  // the stream has adapted its feature means: their finals must still be
  // made with means that fit the audio, as file mode's are (made against
  // the model's initial means, "ten of clubs" came out as "with an up
  // close").
  const auto refs = cardTranscriptions();
  size_t liveErrors = 0, fileErrors = 0;
  std::string texts;
  for (const std::string id : {"001", "002", "003", "004"}) {
    ASSERT_TRUE(refs.count(id)) << id;
    const std::string path = kCards + id + ".wav";
    const auto file = test::run({test::binary("tolvo-stt"), path});
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    const std::string fileText = json::parse(file.out).at("text");
    auto audio = openSndfile(path);
    ASSERT_TRUE(audio) << audio.error().text;
    auto samples = decoderSamples(*audio.value());
    ASSERT_TRUE(samples) << samples.error().text;
    const std::string liveText = streamFast(samples.value(), 16000);
    fileErrors += tolvo::test::wordErrors(refs.at(id), tolvo::test::words(fileText));
    liveErrors += tolvo::test::wordErrors(refs.at(id), tolvo::test::words(liveText));
    texts += id + ": live \"" + liveText + "\", file \"" + fileText + "\"\n";
  }
  EXPECT_LE(liveErrors, fileErrors) << texts;
}

TEST(LiveSphinx, ADictationEndedBeforeTheFirstWarmUpStageIsDecodedWithItsOwnMeans) {
  // The first 0.5 s of two cards: input that ends before the warm-up's
  // first stage has decoded anything with means of its own audio. Decoded
  // against the model's initial means alone, these came out as "a fan of"
  // and "so".
  const struct {
    const char* id;
    const char* spoken;
  } cases[] = {{"001", "ten of"}, {"003", "seven"}};
  for (const auto& c : cases) {
    auto audio = openSndfile(kCards + std::string(c.id) + ".wav");
    ASSERT_TRUE(audio) << audio.error().text;
    auto samples = decoderSamples(*audio.value());
    ASSERT_TRUE(samples) << samples.error().text;
    std::vector<int16_t> start = samples.value();
    ASSERT_GT(start.size(), 8000u) << c.id;
    start.resize(8000);
    EXPECT_EQ(streamFast(start, 16000), c.spoken) << c.id;
  }
}

TEST(LiveSphinx, AFirstUtteranceSpokenPastThreeSecondsIsDecodedAgainWithMeansOfMoreOfIt) {
  // A 3.5 s dictation still spoken at 3 s: decoded again from its start
  // with the means of its first 3 s, as well as of its first 1.5 s. With
  // the means of the first 1.5 s alone its middle came out as "for up
  // close" instead of "four of clubs".
  const auto refs = cardTranscriptions();
  ASSERT_TRUE(refs.count("005"));
  auto audio = openSndfile(kCards + std::string("005.wav"));
  ASSERT_TRUE(audio) << audio.error().text;
  auto samples = decoderSamples(*audio.value());
  ASSERT_TRUE(samples) << samples.error().text;
  ASSERT_GT(samples.value().size(), 3u * 16000u);
  EXPECT_EQ(tolvo::test::words(streamFast(samples.value(), 16000)), refs.at("005"));
}

TEST(LiveSphinx, AShortFirstUtteranceDecodedAgainLeavesTheStreamGoing) {
  // A short dictation, a pause that ends it, another: the first is decoded
  // again with means of its own audio (by the warm-up's stages) before its
  // final; the stream must go on from there, the second final with its
  // words and times from the stream's start.
  const auto refs = cardTranscriptions();
  auto read = [](const std::string& id) {
    auto audio = openSndfile(kCards + id + ".wav");
    if (!audio) throw std::runtime_error(audio.error().text);
    auto samples = decoderSamples(*audio.value());
    if (!samples) throw std::runtime_error(samples.error().text);
    return samples.value();
  };
  const auto two = twoWithPause(read("001"), read("003"), 5);
  const auto& finals = two.finals;
  ASSERT_EQ(finals.size(), 2u) << two.out;
  EXPECT_EQ(tolvo::test::words(finals[0].at("text")), refs.at("001")) << two.out;
  EXPECT_LE(finals[0].at("end").get<double>(), two.firstEnds) << two.out;
  EXPECT_EQ(tolvo::test::words(finals[1].at("text")), refs.at("003")) << two.out;
  EXPECT_GE(finals[1].at("start").get<double>(), two.secondStarts) << two.out;
}

TEST(LiveSphinx, LegacyResultLine) {
  const std::string path = kLibrivox + kRecording + ".wav";
  const auto result = test::run({test::binary("tolvo-stt"), "--legacy", path});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const json line = json::parse(result.out);
  EXPECT_EQ(line.at("type"), "result");
  EXPECT_EQ(line.at("engine"), "SFSpeechRecognizer");
  EXPECT_EQ(line.at("locale"), "en_US");
  EXPECT_FALSE(line.contains("path"));
  EXPECT_NEAR(line.at("audioSeconds").get<double>(), 2.99, 0.01);
  EXPECT_LE(wordErrorRate(reference(kRecording), line.at("text")), 0.5) << result.out;
  double lastEnd = 0;
  std::string joined;
  for (const auto& s : line.at("segments")) {
    ASSERT_TRUE(s.contains("confidence")) << s.dump();
    EXPECT_GE(s.at("confidence").get<double>(), 0.0);
    EXPECT_LE(s.at("confidence").get<double>(), 1.0);
    EXPECT_GE(s.at("start").get<double>(), lastEnd);
    EXPECT_LE(s.at("end").get<double>(), 2.99 + 0.01);
    lastEnd = s.at("end").get<double>();
    joined += (joined.empty() ? "" : " ") + s.at("text").get<std::string>();
  }
  EXPECT_EQ(joined, line.at("text"));
}

}  // namespace
}  // namespace tolvo::stt
