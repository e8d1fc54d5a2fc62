// The whisper-server engine's pure parts: what a verbose_json answer means
// as words and then as runs, the WAV that is sent, and where the pause
// detector cuts a stream into utterances.

#include "speech/utterance_cuts.h"
#include "speech/whisper_server_client.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/linux_utterance_engine.h"
#include "tests/support/librivox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

namespace tolvo::stt {
namespace {

using speech::kEngineRate;
using speech::PauseDetector;
using speech::wavFile;

// The answer's words as the runs the program's results carry, for
// `seconds` of audio sent.
Expected<AttributedText> answerRuns(std::string_view body, double offset, double seconds = 60) {
  auto words = speech::transcriptOfAnswer(body, offset, seconds);
  if (!words) return words.error();
  return attributedText(words.value());
}

struct Expect {
  std::string text;
  std::optional<double> start, end, confidence;
};

void expectRuns(const AttributedText& got, const std::vector<Expect>& want) {
  // Words or segments alternate with single spaces that carry nothing.
  ASSERT_EQ(got.runs.size(), want.empty() ? 0 : want.size() * 2 - 1) << got.plain();
  for (size_t i = 0; i < want.size(); ++i) {
    const Run& run = got.runs[2 * i];
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(run.text, want[i].text);
    if (want[i].start) {
      ASSERT_TRUE(run.audioTimeRange);
      EXPECT_DOUBLE_EQ(run.audioTimeRange->start, *want[i].start);
      EXPECT_DOUBLE_EQ(run.audioTimeRange->end(), *want[i].end);
    } else {
      EXPECT_FALSE(run.audioTimeRange);
    }
    ASSERT_EQ(run.confidence.has_value(), want[i].confidence.has_value());
    if (run.confidence) {
      EXPECT_NEAR(*run.confidence, *want[i].confidence, 1e-12);
    }
    if (i > 0) {
      EXPECT_EQ(got.runs[2 * i - 1].text, " ");
      EXPECT_FALSE(got.runs[2 * i - 1].audioTimeRange);
    }
  }
}

TEST(WhisperAnswer, RunsFromWordsElseSegmentsWithTheirConfidence) {
  const double high = std::exp(-0.1), low = std::exp(-1.5);
  // Top-level words (OpenAI's shape) take the confidence of their segment.
  auto got = answerRuns(R"({"text":" Hello, world. Bye.",
      "segments":[{"start":0,"end":1.2,"text":" Hello, world.","avg_logprob":-0.1},
                  {"start":1.2,"end":2,"text":" Bye.","avg_logprob":-1.5}],
      "words":[{"word":" Hello,","start":0,"end":0.5},{"word":"world.","start":0.5,"end":1.2},
               {"word":" Bye.","start":1.3,"end":1.9}]})",
                                10.0);
  ASSERT_TRUE(got) << got.error().text;
  expectRuns(got.value(), {{"Hello,", 10.0, 10.5, high},
                           {"world.", 10.5, 11.2, high},
                           {"Bye.", 11.3, 11.9, low}});
  EXPECT_EQ(got.value().plain(), "Hello, world. Bye.");

  // Words inside segments (whisper.cpp's shape): a word's own probability
  // wins over its segment's.
  got = answerRuns(R"({"text":"a b","segments":[{"start":0,"end":1,"text":"a b",
      "avg_logprob":-0.1,"words":[{"word":"a","start":0,"end":0.4,"probability":0.25},
                                  {"word":"b","start":0.4,"end":1}]}]})",
                           0);
  ASSERT_TRUE(got);
  expectRuns(got.value(), {{"a", 0.0, 0.4, 0.25}, {"b", 0.4, 1.0, high}});

  // No words: the segments; entries without text or times are skipped, a
  // positive log-probability is clamped, an end before the start is the
  // start.
  got = answerRuns(R"({"text":"x y","segments":[
      {"start":0,"end":1,"text":" x ","avg_logprob":0.5},
      {"start":1,"text":"no end"},{"start":1,"end":2,"text":"  "},
      {"start":3,"end":2.5,"text":"y"}]})",
                           0);
  ASSERT_TRUE(got);
  expectRuns(got.value(), {{"x", 0.0, 1.0, 1.0}, {"y", 3.0, 3.0, std::nullopt}});

  // Only a text (response_format json): one run without attributes.
  got = answerRuns(R"({"text":"  just text \n"})", 0);
  ASSERT_TRUE(got);
  expectRuns(got.value(), {{"just text", std::nullopt, std::nullopt, std::nullopt}});
  got = answerRuns(R"({"text":"","segments":[]})", 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got.value().runs.empty());
}

// What a server answers is not trusted: times are held to the audio that
// was sent (an end before the start is the start), and control characters
// other than ordinary white space never reach the transcript.
TEST(WhisperAnswer, TimesStayInTheAudioSentAndTextHasNoControlCharacters) {
  // 3 s of audio sent, 10 s into the stream.
  auto got = answerRuns(R"({"text":"x","words":[
      {"word":" far","start":1e300,"end":1e+300},
      {"word":" before","start":-1e300,"end":0.5},
      {"word":" long","start":2,"end":1e300},
      {"word":" back","start":2.5,"end":1},
      {"word":" a\u0000b","start":0.5,"end":1},
      {"word":"\u0000\u0007","start":1,"end":2},
      {"word":" \u001b[1mbold\u007f\u0085","start":1,"end":2}]})",
                        10.0, 3.0);
  ASSERT_TRUE(got) << got.error().text;
  expectRuns(got.value(), {{"far", 13.0, 13.0, std::nullopt},
                           {"before", 10.0, 10.5, std::nullopt},
                           {"long", 12.0, 13.0, std::nullopt},
                           {"back", 12.5, 12.5, std::nullopt},
                           {"ab", 10.5, 11.0, std::nullopt},
                           {"[1mbold", 11.0, 12.0, std::nullopt}});

  // Segments and a bare text alike; tabs and line breaks inside are kept.
  got = answerRuns(R"({"text":"s","segments":[{"start":4,"end":9,"text":"one\ttwo\u0000"}]})",
                   0.0, 3.0);
  ASSERT_TRUE(got);
  expectRuns(got.value(), {{"one\ttwo", 3.0, 3.0, std::nullopt}});
  got = answerRuns(R"({"text":" line\u0001 one\nline two\u009b "})", 0.0, 3.0);
  ASSERT_TRUE(got);
  expectRuns(got.value(), {{"line one\nline two", std::nullopt, std::nullopt, std::nullopt}});
}

TEST(WhisperAnswer, AnswersThatAreNotTranscriptsAreErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "the speech server's answer is not JSON"},
      {"[1]", "the speech server's answer is not JSON"},
      {R"({"segments":[]})", "the speech server's answer has no text"},
      {R"({"error":{"message":"model busy"}})", "the speech server failed: model busy"},
      {R"({"error":"bad audio"})", "the speech server failed: bad audio"},
      {R"({"error":{}})", "the speech server failed: no reason given"},
  };
  for (const auto& [body, message] : cases) {
    const auto got = answerRuns(body, 0);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text, message) << body;
  }
}

TEST(WhisperWav, SixteenKilohertzMonoPcmLittleEndian) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768};
  const std::string wav = wavFile(samples);
  ASSERT_EQ(wav.size(), 44u + 10u);
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  const auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(wav[at]) |
                                 (static_cast<unsigned char>(wav[at + 1]) << 8));
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 46u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);   // PCM
  EXPECT_EQ(u16(22), 1);   // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 10u);
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(static_cast<int16_t>(u16(44 + 2 * i)), samples[i]);
}

std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kEngineRate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  return out;
}
std::vector<int16_t> quiet(double seconds, int16_t level = 0) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kEngineRate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 2) ? level : static_cast<int16_t>(-level);
  return out;
}
std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Cut {
  uint64_t serial;
  double start, end;
};

// Feeds `audio` in pieces of `piece` samples; the utterances cut, the last
// one at the end of input.
std::vector<Cut> cuts(const std::vector<int16_t>& audio, size_t piece) {
  PauseDetector detector;
  std::vector<Cut> out;
  for (size_t at = 0; at < audio.size(); at += piece) {
    const std::vector<int16_t> part(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                    audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + piece)));
    for (const auto& u : detector.push(part)) out.push_back({u.serial, u.start(), u.end()});
  }
  if (auto last = detector.finish()) out.push_back({last->serial, last->start(), last->end()});
  return out;
}

TEST(WhisperPauses, UtterancesEndAtPausesAndAtTheEndOfInput) {
  struct Case {
    const char* name;
    std::vector<int16_t> audio;
    std::vector<Cut> want;
  };
  const Case cases[] = {
      {"silence only", quiet(2.0, 50), {}},
      // Lead of 0.2 s before the speech, 0.3 s of the pause kept after it.
      {"two utterances", join({quiet(1.0), tone(1.0), quiet(1.0), tone(0.5)}),
       {{1, 0.8, 2.3}, {2, 2.8, 3.5}}},
      // A pause shorter than 0.6 s does not cut.
      {"short pause", join({tone(0.5), quiet(0.5), tone(0.5), quiet(1.0)}),
       {{1, 0.0, 1.8}}},
      // Speech at the start of the stream has no lead; audio that ends in a
      // short pause keeps all of it.
      {"ends in speech", join({tone(0.7), quiet(0.2)}), {{1, 0.0, 0.9}}},
      // 28 s at most in one utterance, cut at the quietest 0.3 s of its
      // last 5 s: the gap between two words, else (even sound) the
      // earliest of them.
      {"long speech", tone(30.0), {{1, 0.0, 23.15}, {2, 23.15, 30.0}}},
      {"long speech with a gap", join({tone(26.0), quiet(0.3), tone(4.0)}),
       {{1, 0.0, 26.15}, {2, 26.15, 30.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1600}, size_t{37}, c.audio.size() + 1}) {
      SCOPED_TRACE(piece);
      const auto got = cuts(c.audio, piece);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].serial, c.want[i].serial);
        EXPECT_NEAR(got[i].start, c.want[i].start, 0.011);
        EXPECT_NEAR(got[i].end, c.want[i].end, 0.011);
      }
    }
  }
}

std::vector<int16_t> libriVoxSamples(const std::string& number) {
  auto file = openSndfile(test::libriVoxWav(number));
  if (!file) throw std::runtime_error(file.error().text);
  auto samples = decoderSamples(*file.value());
  if (!samples) throw std::runtime_error(samples.error().text);
  return samples.value();
}

double meanSquare(const std::vector<int16_t>& audio, double from, double to) {
  const size_t begin = static_cast<size_t>(std::max(0.0, from) * kEngineRate);
  const size_t end = std::min(audio.size(), static_cast<size_t>(to * kEngineRate));
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(audio[i]) * audio[i];
  return end > begin ? sum / static_cast<double>(end - begin) : 0;
}

TEST(WhisperPauses, ReadSpeechAtAnyLevelIsCutInItsGaps) {
  // The five recordings twice, back to back: 49 s of reading with no pause
  // of 0.6 s. At full scale and 40 dB quieter alike it is cut into
  // utterances of at most 28 s that meet in gaps between words, where the
  // sound is far below the reading's mean, none at 28.00 s mid-word, and
  // the utterances hold the reading. (40 dB down, 16 bits keep little of
  // the recordings' quietest sounds, and a few of their gaps become
  // pauses.)
  std::vector<int16_t> reading;
  for (int round = 0; round < 2; ++round)
    for (const auto& number : test::kLibriVoxNumbers) {
      const auto samples = libriVoxSamples(number);
      reading.insert(reading.end(), samples.begin(), samples.end());
    }
  const double seconds = static_cast<double>(reading.size()) / kEngineRate;
  for (const double gain : {1.0, 0.01}) {
    SCOPED_TRACE(gain);
    std::vector<int16_t> audio(reading.size());
    for (size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<int16_t>(std::lround(reading[i] * gain));
    const double mean = meanSquare(audio, 0, seconds);
    const auto got = cuts(audio, 1600);
    ASSERT_GE(got.size(), 2u);
    EXPECT_LE(got.front().start, 0.25);
    EXPECT_GE(got.back().end, seconds - PauseDetector::kPauseSeconds);
    double heard = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      heard += got[i].end - got[i].start;
      EXPECT_LE(got[i].end - got[i].start, PauseDetector::kMaxUtteranceSeconds + 1e-9);
      if (i + 1 == got.size() || got[i + 1].start != got[i].end) continue;
      // Cut, not ended by a pause: in a gap.
      EXPECT_GT(std::fabs(got[i].end - got[i].start - PauseDetector::kMaxUtteranceSeconds), 0.05);
      EXPECT_LT(meanSquare(audio, got[i].end - 0.05, got[i].end + 0.05), mean / 10) << got[i].end;
    }
    EXPECT_GE(heard, 0.9 * seconds);
  }
}

}  // namespace
}  // namespace tolvo::stt
