#pragma once
// Feature means held fixed through each utterance of a live pocketsphinx
// stream.
//
// The library's live normalisation subtracts its current means from every
// frame and moves them after every 300 frames of an utterance (and at its
// end); means that change while an utterance is decoded cost words (the
// LibriVox recordings at three lead-ins and three gains, warmed up at
// 1.5 s: 30.7 % word errors with the library's moves, 29.6 % held;
// bench/stt-live). A HeldMeans attached to the decoder's normalisation puts
// the library's accumulators back to the held means after every piece of
// audio, counting the frames the library took in totals of its own; an
// utterance that ends hands the means of all frames taken since the last
// set() to the next one. The library leaves frames whose first cepstral
// value is negative (no energy) out of its counts, and so out of these.
//
// Thread: the decoder's (the one that feeds it and holds its lock).

#include <sphinxbase/cmn.h>

#include <vector>

namespace tolvo::stt {

class HeldMeans {
 public:
  // Holds the means `cmn` has now; null: every call does nothing.
  void attach(cmn_t* cmn);
  // Holds `mean` (one value per cepstral coefficient; any other length is
  // ignored) from now on and starts the totals again.
  void set(const std::vector<mfcc_t>& mean);
  // set() with the means the library has now (as it adapted them at the
  // end of an utterance).
  void keepLibraryMeans();
  // Call after every piece of audio the decoder took: its frames go into
  // the totals and the library's means stay the held ones.
  void hold();
  // At the end of an utterance: the means of the frames since set() are
  // held from now on (none yet: the held means stay).
  void carryOver();

 private:
  void pin();

  cmn_t* cmn_ = nullptr;
  std::vector<mfcc_t> held_;
  std::vector<double> totals_;
  long frames_ = 0;
};

}  // namespace tolvo::stt
