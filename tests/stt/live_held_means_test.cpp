// The feature means of a live stream held through an utterance, on the
// library's own live normalisation (sphinxbase's cmn_live), which would
// move them after 300 frames.

#include "stt/live/linux_held_means.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tolvo::stt {
namespace {

constexpr int kLength = 3;

struct Cmn {
  Cmn() : cmn(cmn_init(kLength)) {}
  ~Cmn() { cmn_free(cmn); }
  Cmn(const Cmn&) = delete;
  Cmn& operator=(const Cmn&) = delete;
  std::vector<mfcc_t> means() const { return {cmn->cmn_mean, cmn->cmn_mean + kLength}; }
  cmn_t* cmn;
};

// `count` frames through the library's live normalisation in pieces of 10
// (the stream's 100 ms pieces), `means.hold()` after each; returns the
// frames as normalised. Frame k is {20 + k % 2, 3, 1}, every tenth one with
// no energy ({-5, 0, 0}: the library neither normalises nor counts it).
std::vector<std::array<mfcc_t, kLength>> feed(Cmn& c, HeldMeans& means, int count) {
  std::vector<std::array<mfcc_t, kLength>> frames;
  for (int k = 0; k < count; ++k)
    frames.push_back(k % 10 == 9 ? std::array<mfcc_t, kLength>{-5, 0, 0}
                                 : std::array<mfcc_t, kLength>{static_cast<mfcc_t>(20 + k % 2), 3, 1});
  for (int at = 0; at < count; at += 10) {
    std::vector<mfcc_t*> rows;
    for (int k = at; k < at + 10 && k < count; ++k) rows.push_back(frames[static_cast<size_t>(k)].data());
    cmn_live(c.cmn, rows.data(), 0, static_cast<int32>(rows.size()));
    means.hold();
  }
  return frames;
}

TEST(LiveHeldMeans, AnUtteranceKeepsItsMeansAndHandsTheMeansOfItsFramesOn) {
  Cmn c;
  HeldMeans means;
  means.attach(c.cmn);
  means.set({10, 1, -1});
  // 1000 frames: without holding, the library would have moved its means
  // three times.
  const auto frames = feed(c, means, 1000);
  for (size_t k = 0; k < frames.size(); ++k) {
    if (k % 10 == 9) continue;
    ASSERT_FLOAT_EQ(frames[k][0], static_cast<mfcc_t>(10 + k % 2)) << "frame " << k;
    ASSERT_FLOAT_EQ(frames[k][1], 2) << "frame " << k;
    ASSERT_FLOAT_EQ(frames[k][2], 2) << "frame " << k;
  }
  EXPECT_EQ(c.means(), (std::vector<mfcc_t>{10, 1, -1}));

  // The next utterance: the means of the 900 frames with energy (500 of
  // them even, 400 odd).
  means.carryOver();
  const auto carried = c.means();
  EXPECT_FLOAT_EQ(carried[0], (20 * 500 + 21 * 400) / 900.0f);
  EXPECT_FLOAT_EQ(carried[1], 3);
  EXPECT_FLOAT_EQ(carried[2], 1);
  // The library's end of an utterance changes nothing that holding keeps.
  cmn_live_update(c.cmn);
  EXPECT_EQ(c.means(), carried);

  // A new set() starts the totals again: the frames before it are not in
  // the means carried over after it.
  means.set({0, 0, 0});
  const auto few = feed(c, means, 10);
  EXPECT_FLOAT_EQ(few[0][0], 20);
  means.carryOver();
  EXPECT_FLOAT_EQ(c.means()[0], (20 * 5 + 21 * 4) / 9.0f);
}

TEST(LiveHeldMeans, MeansOfAnotherLengthAndNoNormalisationChangeNothing) {
  Cmn c;
  const auto initial = c.means();
  HeldMeans means;
  means.attach(c.cmn);
  means.set({1, 2});
  means.carryOver();
  EXPECT_EQ(c.means(), initial);

  HeldMeans detached;
  detached.attach(nullptr);
  detached.set({1, 2, 3});
  detached.hold();
  detached.carryOver();
  detached.keepLibraryMeans();
}

}  // namespace
}  // namespace tolvo::stt
