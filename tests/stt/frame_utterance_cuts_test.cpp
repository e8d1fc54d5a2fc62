// Cutting long audio into utterances at its quietest stretch: the point
// chosen, the bounds of each utterance, and that no sample is lost or
// repeated however the audio arrives.

#include "speech/utterance_cuts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tolvo::speech::quietestPoint;
using tolvo::speech::UtteranceCutter;

constexpr size_t kRate = 16000;

// A loud square wave with quiet gaps (low noise, not zero) at the given
// [start, end) sample ranges.
std::vector<int16_t> loudWithGaps(size_t count, const std::vector<std::pair<size_t, size_t>>& gaps) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = (i / 20) % 2 ? 8000 : -8000;
  for (const auto& [start, end] : gaps)
    for (size_t i = start; i < end && i < count; ++i) samples[i] = (i % 3) - 1;
  return samples;
}

TEST(QuietestPoint, FindsTheGapInsideTheRangeOnTheTenMillisecondGrid) {
  const auto samples = loudWithGaps(10 * kRate, {{2 * kRate, 2 * kRate + 8000}, {7 * kRate, 7 * kRate + 8000}});
  const size_t window = 4800;
  struct Case {
    size_t from, to;
    size_t gapStart, gapEnd;  // the point must fall here
  };
  const std::vector<Case> table = {
      {0, 10 * kRate, 2 * kRate, 2 * kRate + 8000},           // two gaps alike: the earlier
      {3 * kRate, 10 * kRate, 7 * kRate, 7 * kRate + 8000},   // the first gap is out of range
      {160 * 7, 5 * kRate, 2 * kRate, 2 * kRate + 8000},      // a start off the grid
  };
  for (const auto& c : table) {
    const size_t point = quietestPoint(samples.data(), samples.size(), c.from, c.to, window);
    EXPECT_GE(point, c.gapStart + window / 2 - 160) << c.from;
    EXPECT_LE(point, c.gapEnd - window / 2 + 160) << c.from;
    EXPECT_EQ((point - c.from) % 160, 0u) << c.from;
  }
  // A range too short for one window: its middle.
  EXPECT_EQ(quietestPoint(samples.data(), samples.size(), 1000, 3000, window), 2000u);
  // A range reaching past the audio is held to it.
  EXPECT_LE(quietestPoint(samples.data(), 1000, 0, 5000, 160), 1000u);
}

TEST(UtteranceCutter, ShortAudioIsOneUtterance) {
  UtteranceCutter cutter(30 * kRate, 60 * kRate, 4800);
  const auto samples = loudWithGaps(60 * kRate, {{10 * kRate, 11 * kRate}});
  // Exactly the maximum is not cut.
  EXPECT_TRUE(cutter.append(samples.data(), samples.size()).empty());
  const auto last = cutter.finish();
  EXPECT_EQ(last.start, 0u);
  EXPECT_EQ(last.samples, samples);
  EXPECT_TRUE(cutter.finish().samples.empty());
}

TEST(UtteranceCutter, LongAudioIsCutInItsGapsWithNothingLostInAnyPieces) {
  // 200 s of sound with a one-second gap every 25 s (the first at 20 s).
  std::vector<std::pair<size_t, size_t>> gaps;
  for (size_t s = 20; s < 200; s += 25) gaps.push_back({s * kRate, (s + 1) * kRate});
  const auto samples = loudWithGaps(200 * kRate, gaps);
  for (const size_t piece : {size_t{1}, size_t{1600}, size_t{12345}, samples.size()}) {
    UtteranceCutter cutter(30 * kRate, 60 * kRate, 4800);
    std::vector<UtteranceCutter::Utterance> utterances;
    for (size_t at = 0; at < samples.size(); at += piece) {
      const size_t n = std::min(piece, samples.size() - at);
      for (auto& u : cutter.append(samples.data() + at, n)) utterances.push_back(std::move(u));
    }
    utterances.push_back(cutter.finish());

    std::vector<int16_t> joined;
    for (size_t i = 0; i < utterances.size(); ++i) {
      const auto& u = utterances[i];
      EXPECT_EQ(u.start, joined.size()) << piece << " #" << i;
      EXPECT_LE(u.samples.size(), 60 * kRate) << piece << " #" << i;
      joined.insert(joined.end(), u.samples.begin(), u.samples.end());
      if (i + 1 == utterances.size()) continue;
      EXPECT_GE(u.samples.size(), 30 * kRate) << piece << " #" << i;
      // Each cut falls inside a gap.
      const size_t cut = u.start + u.samples.size();
      bool inGap = false;
      for (const auto& [start, end] : gaps) inGap = inGap || (cut > start && cut < end);
      EXPECT_TRUE(inGap) << "cut at " << cut << " with pieces of " << piece;
    }
    EXPECT_EQ(joined, samples) << piece;
    EXPECT_GE(utterances.size(), 4u) << piece;
  }
}

}  // namespace
