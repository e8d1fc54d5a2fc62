// tolvo-stt --stdin on the neural recognizer (the fixture's whisper-tiny):
// LibriVox audio piped faster than real time and at real time gives
// partials and then a final per utterance, with times from the start of
// the stream, words as file mode hears them, and "done" last.

#include "tests/stt/neural_support.h"
#include "tests/support/text_normalizer.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tolvo::stt::neural_test {
namespace {

using namespace std::chrono_literals;
using tolvo::test::run;

constexpr size_t kBytesPerSecond = 32000;
// 100 ms of input per write at real time, as a host sends it.
constexpr size_t kChunkBytes = 3200;
// Where the real-time feed holds until the first partial has come: 2 s
// into the first recording, which has no pause before then.
constexpr size_t kHoldBytes = 20 * kChunkBytes;
// Quiet between two recordings, longer than the pause that ends an utterance.
constexpr double kGapSeconds = 1.2;
// Word errors of the live finals of the two recordings (16 words) against
// their transcriptions: tiny makes 0 on each; a word or two may differ
// from the file's decoding, as each utterance is decoded on its own.
constexpr size_t kMaxLiveErrors = 3;

struct Stream {
  std::string pcm;
  double firstEnd = 0;     // where the first recording ends
  double secondStart = 0;  // where the second begins
};

Stream twoRecordings() {
  Stream s;
  s.pcm = pcmOf(tolvo::test::libriVoxWav("0880"));
  s.firstEnd = static_cast<double>(s.pcm.size()) / kBytesPerSecond;
  // Quiet that is not exact zero.
  std::string gap(static_cast<size_t>(kGapSeconds * kBytesPerSecond), '\0');
  for (size_t i = 0; i < gap.size(); i += 2) gap[i] = static_cast<char>((i / 2) % 5);
  s.pcm += gap;
  s.secondStart = static_cast<double>(s.pcm.size()) / kBytesPerSecond;
  s.pcm += pcmOf(tolvo::test::libriVoxWav("0930"));
  return s;
}

std::string referenceOf(const std::string& number) {
  std::string text;
  for (const auto& word : tolvo::test::libriVoxTranscription(number)) text += word + " ";
  return text;
}

// Checks the order and shape of a stream's events; returns its finals.
std::vector<json> checkedFinals(const std::vector<json>& events, double streamSeconds) {
  std::vector<json> finals;
  EXPECT_FALSE(events.empty());
  if (events.empty()) return finals;
  EXPECT_EQ(events.back(), json({{"text", ""}, {"type", "done"}}));
  double lastFinalEnd = 0;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const json& e = events[i];
    SCOPED_TRACE(e.dump());
    const std::string type = e.value("type", "");
    EXPECT_TRUE(type == "partial" || type == "final");
    const double start = e.value("start", -1.0), end = e.value("end", -1.0);
    EXPECT_GE(start, lastFinalEnd - 1e-9) << "no event goes back before the last final";
    EXPECT_LT(start, end);
    EXPECT_LE(end, streamSeconds + 0.01);
    if (type == "final") {
      lastFinalEnd = end;
      finals.push_back(e);
    }
  }
  return finals;
}

void expectTheTwoRecordings(const std::vector<json>& finals, const Stream& s, const std::string& out) {
  std::string first, second;
  for (const auto& f : finals) {
    // An utterance lies in one recording or the other, never across the gap.
    const bool inFirst = f.value("end", 0.0) <= s.firstEnd + 0.35;
    EXPECT_TRUE(inFirst || f.value("start", 0.0) >= s.secondStart - 0.25) << f.dump();
    (inFirst ? first : second) += f.value("text", "") + " ";
  }
  const auto& normalizer = tolvo::test::englishNormalizer();
  EXPECT_LE(normalizer.wordErrors(referenceOf("0880"), first) +
                normalizer.wordErrors(referenceOf("0930"), second),
            kMaxLiveErrors)
      << out;
}

TEST(NeuralLive, AudioFasterThanRealTimeGivesAFinalPerUtteranceThenDone) {
  const Stream s = twoRecordings();
  const double seconds = static_cast<double>(s.pcm.size()) / kBytesPerSecond;
  const auto r = run({sttBinary(), "--stdin"}, s.pcm, neuralEnv(tinyModel()), 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("analyzer format: 16000.0Hz/1ch"), std::string::npos) << r.err;
  const auto finals = checkedFinals(jsonLines(r.out), seconds);
  ASSERT_GE(finals.size(), 2u) << r.out;
  expectTheTwoRecordings(finals, s, r.out);
  const std::string text = finals.front().value("text", "");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
}

TEST(NeuralLive, AudioAtRealTimeGivesPartialsOfTheUtteranceBeforeItsFinal) {
  const Stream s = twoRecordings();
  const double seconds = static_cast<double>(s.pcm.size()) / kBytesPerSecond;
  tolvo::test::Child stt({sttBinary(), "--stdin"}, neuralEnv(tinyModel()));
  std::vector<json> events;
  auto due = std::chrono::steady_clock::now();
  for (size_t at = 0; at < s.pcm.size(); at += kChunkBytes) {
    if (at == kHoldBytes) {
      // The first recording's speech so far, with no pause yet: its partial
      // is asked for while nothing else is under way, and nothing can
      // overtake it however slow the machine, so it comes before more
      // audio is sent.
      auto line = stt.readLine(60s);
      ASSERT_TRUE(line) << "no partial while the utterance waits for more audio";
      events.push_back(json::parse(*line));
      ASSERT_EQ(events.back().value("type", ""), "partial") << *line;
      due = std::chrono::steady_clock::now();
    }
    stt.write(s.pcm.substr(at, kChunkBytes));
    due += 100ms;
    std::this_thread::sleep_until(due);
  }
  stt.closeStdin();
  while (auto line = stt.readLine(60s)) {
    events.push_back(json::parse(*line));
    if (events.back().value("type", "") == "done") break;
  }
  EXPECT_EQ(stt.wait(30s), std::optional<int>(0));
  const auto finals = checkedFinals(events, seconds);
  ASSERT_GE(finals.size(), 2u);
  expectTheTwoRecordings(finals, s, json(events).dump());

  // Each partial is of the utterance its next final ends: the same start,
  // no later end. How many more come at real time depends on the
  // machine's speed; the one waited for above always does.
  size_t partials = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("type", "") != "partial") continue;
    ++partials;
    size_t f = i + 1;
    while (f < events.size() && events[f].value("type", "") != "final") ++f;
    ASSERT_LT(f, events.size()) << "a partial after the last final";
    EXPECT_DOUBLE_EQ(events[i].value("start", 0.0), events[f].value("start", -1.0));
    EXPECT_LE(events[i].value("end", 0.0), events[f].value("end", 0.0) + 1e-9);
  }
  EXPECT_GE(partials, 1u) << json(events).dump();
}

TEST(NeuralLive, SpeechWithoutAPauseIsCutBetweenWordsAndLosesNone) {
  // The five recordings twice over, back to back (49 s with no pause of
  // 0.6 s): utterances of at most 28 s, each cut in a gap, and every word
  // heard once. Cut in the middle of speech, the model would drop the
  // words at the end of the first utterance.
  std::string pcm, reference;
  for (int round = 0; round < 2; ++round)
    for (const auto& number : tolvo::test::kLibriVoxNumbers) {
      pcm += pcmOf(tolvo::test::libriVoxWav(number));
      reference += referenceOf(number);
    }
  const double seconds = static_cast<double>(pcm.size()) / kBytesPerSecond;
  const auto r = run({sttBinary(), "--stdin", "--timeout", "0"}, pcm, neuralEnv(tinyModel()), 240s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto finals = checkedFinals(jsonLines(r.out), seconds);
  ASSERT_GE(finals.size(), 2u) << r.out;
  std::string text;
  for (const auto& f : finals) {
    EXPECT_LE(f.value("end", 0.0) - f.value("start", 0.0), 28.0 + 1e-9) << f.dump();
    text += f.value("text", "") + " ";
  }
  const auto& normalizer = tolvo::test::englishNormalizer();
  const size_t words = normalizer.words(reference).size();
  // Tiny's errors on the recordings (5 of 71 in file mode) twice, and a
  // little room.
  EXPECT_LE(normalizer.wordErrors(reference, text), 12u) << text;
  EXPECT_GE(normalizer.words(text).size() + 2, words) << "words lost: " << text;
}

TEST(NeuralLive, UtterancesCutMidSentenceReadOnAsOneText) {
  // Each recording cut in two at the start of its middle word, with a
  // second of quiet after each half: ten utterances, half of them ending
  // mid-sentence. Each goes to the decoder with the finals before it as
  // its prompt, so the next one reads on (its case and words) as the
  // recording does. Measured with tiny: 7 word errors of 71 and 10 words
  // written otherwise than file mode writes the recordings (without the
  // finals as prompt: 11 and 14).
  const std::string quiet = std::string(kBytesPerSecond, '\0');
  std::string pcm, reference, fileText;
  for (const auto& number : tolvo::test::kLibriVoxNumbers) {
    const std::string path = tolvo::test::libriVoxWav(number);
    const json file = jsonLines(run({sttBinary(), path}, "", neuralEnv(tinyModel())).out).at(0);
    const auto& segments = file.at("segments");
    const double middle = segments[segments.size() / 2].value("start", 0.0);
    const std::string audio = pcmOf(path);
    const size_t cut = static_cast<size_t>(middle * 16000) * 2;
    pcm += audio.substr(0, cut) + quiet + audio.substr(cut) + quiet;
    reference += referenceOf(number);
    fileText += file.value("text", "") + " ";
  }
  const auto r = run({sttBinary(), "--stdin"}, pcm, neuralEnv(tinyModel()), 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto finals = checkedFinals(jsonLines(r.out), static_cast<double>(pcm.size()) / kBytesPerSecond);
  EXPECT_EQ(finals.size(), 10u) << r.out;
  std::string live;
  for (const auto& f : finals) live += f.value("text", "") + " ";
  EXPECT_LE(tolvo::test::englishNormalizer().wordErrors(reference, live), 8u) << live;
  EXPECT_LE(tolvo::test::wordErrors(tolvo::test::words(fileText), tolvo::test::words(live)), 11u)
      << "file: " << fileText << "\nlive: " << live;
}

TEST(NeuralLive, NoiseWithoutWordsGivesNoEventButDone) {
  // 3 s of loud white noise (a fixed sequence): above the level of
  // speech for the pause detector, no words for the model.
  std::string pcm(3 * kBytesPerSecond, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    state = state * 1664525u + 1013904223u;
    const int16_t sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768) / 3;
    std::memcpy(&pcm[i], &sample, 2);
  }
  const auto r = run({sttBinary(), "--stdin"}, pcm, neuralEnv(tinyModel()), 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"text\":\"\",\"type\":\"done\"}\n");
}

}  // namespace
}  // namespace tolvo::stt::neural_test
