// The decoder's second pass (fwdflat) at the end of a live utterance: each
// LibriVox recording fed in 100 ms chunks, then the utterance ended, on a
// decoder with the pass and on one without (otherwise the settings of
// tolvo-stt); time to end the utterance and word error rate of each. Also
// the one-off cost of making the live search (the same language model, no
// second pass) on an already loaded decoder, as tolvo-stt does per stream.

#include "stt/frame/linux_speech_engine.h"
#include "tests/support/librivox.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kData = tolvo::test::kLibriVoxDir + "/";

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using tolvo::test::words;
using tolvo::test::wordErrors;

ps_decoder_t* load(const tolvo::stt::ModelPaths& model, bool fwdflat) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(),
                                 "-lm", model.languageModel.c_str(), "-dict",
                                 model.dictionary.c_str(), "-maxhmmpf", "3000", "-dither", "yes",
                                 "-bestpath", "yes", "-fwdflat", fwdflat ? "yes" : "no", "-logfn",
                                 "/dev/null", nullptr);
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  return ps;
}

}  // namespace

int main() {
  using namespace tolvo::stt;
  const auto models = findModels(tolvo::speech::modelsFolder());
  if (models.empty()) {
    std::fprintf(stderr, "no speech model in %s\n", tolvo::speech::modelsFolder().c_str());
    return 1;
  }
  const auto refs = tolvo::test::libriVoxTranscriptions();

  std::printf("| second pass | end of utterance, median (s) | end of utterance, max (s) | word error rate |\n");
  std::printf("|---|---|---|---|\n");
  for (bool fwdflat : {true, false}) {
    ps_decoder_t* ps = load(models.front(), fwdflat);
    std::vector<double> ends;
    size_t errors = 0, total = 0;
    for (const auto& [id, ref] : refs) {
      auto file = openSndfile(kData + id + ".wav");
      if (!file) return 1;
      auto samples = decoderSamples(*file.value());
      if (!samples) return 1;
      const auto& audio = samples.value();
      ps_start_stream(ps);
      ps_start_utt(ps);
      for (size_t at = 0; at < audio.size(); at += 1600)
        ps_process_raw(ps, audio.data() + at, std::min<size_t>(1600, audio.size() - at), FALSE, FALSE);
      const auto t0 = Clock::now();
      ps_end_utt(ps);
      const char* hyp = ps_get_hyp(ps, nullptr);
      ends.push_back(seconds(t0, Clock::now()));
      errors += wordErrors(ref, words(hyp != nullptr ? hyp : ""));
      total += ref.size();
    }
    std::sort(ends.begin(), ends.end());
    std::printf("| %s | %.3f | %.3f | %.1f %% |\n", fwdflat ? "on (fwdflat)" : "off", ends[ends.size() / 2],
                ends.back(), 100.0 * errors / total);
    if (fwdflat) {
      // The live search made on this loaded decoder.
      cmd_ln_t* config = ps_get_config(ps);
      cmd_ln_set_int_r(config, "-fwdflat", FALSE);
      const auto t0 = Clock::now();
      ps_set_lm(ps, "live", ps_get_lm(ps, ps_get_search(ps)));
      ps_set_search(ps, "live");
      std::printf("\nmaking the live search on a loaded decoder: %.3f s\n\n", seconds(t0, Clock::now()));
      std::printf("| second pass | end of utterance, median (s) | end of utterance, max (s) | word error rate |\n");
      std::printf("|---|---|---|---|\n");
    }
    ps_free(ps);
  }
  return 0;
}
