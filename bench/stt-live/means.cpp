// What costs the live stream its words against file mode: the LibriVox
// recordings with 50, 150 and 300 ms of quiet noise before them, at gains
// 0.5, 1 and 2 (45 cases, 639 words), decoded on one decoder (the settings
// of tolvo-stt) in the ways that file mode and the stream differ:
//   - file mode as it is: features of the whole utterance (silences kept)
//     normalised by its means, the second pass (fwdflat), best path;
//   - the same without the second pass;
//   - the stream's way (the decoder's own front end removing silence, 100 ms
//     pieces, no second pass) with the means given from the start: those of
//     the whole utterance, of its first 70, 85 and 95 %, or the model's
//     initial ones.
// Word error rate of each over all cases.

#include "stt/frame/linux_speech_engine.h"
#include "tests/support/librivox.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/genrand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tolvo::stt;

constexpr const char* kNoSecondPass = "no second pass";

struct Bench {
  Decoder* decoder = nullptr;
  std::string fileSearch;
  std::vector<mfcc_t> initialMeans;

  ps_decoder_t* ps() const { return decoder->ps(); }

  void selectSearch(bool secondPass) {
    if (secondPass) {
      ps_set_search(ps(), fileSearch.c_str());
      return;
    }
    if (ps_get_lm(ps(), kNoSecondPass) == nullptr) {
      cmd_ln_t* config = ps_get_config(ps());
      cmd_ln_set_int_r(config, "-fwdflat", FALSE);
      ps_set_lm(ps(), kNoSecondPass, ps_get_lm(ps(), fileSearch.c_str()));
      cmd_ln_set_int_r(config, "-fwdflat", TRUE);
    }
    ps_set_search(ps(), kNoSecondPass);
  }

  std::string hypothesis() const {
    const char* text = ps_get_hyp(ps(), nullptr);
    return text != nullptr ? text : "";
  }

  // The whole-utterance features of `samples` (the caller frees them).
  mfcc_t** features(const std::vector<int16_t>& samples, int32& frames) {
    fe_t* fe = decoder->wholeUtteranceFrontEnd();
    mfcc_t** cepstra = nullptr;
    frames = 0;
    fe_start_stream(fe);
    fe_start_utt(fe);
    fe_process_utt(fe, samples.data(), samples.size(), &cepstra, &frames);
    std::vector<mfcc_t> rest(static_cast<size_t>(fe_get_output_size(fe)));
    int32 restFrames = 0;
    fe_end_utt(fe, rest.data(), &restFrames);
    return cepstra;
  }

  // The means of the first `share` of the frames of `samples`.
  std::vector<mfcc_t> means(const std::vector<int16_t>& samples, double share) {
    int32 frames = 0;
    mfcc_t** cepstra = features(samples, frames);
    const int32 used = std::max<int32>(1, static_cast<int32>(frames * share));
    std::vector<double> sum(initialMeans.size(), 0.0);
    for (int32 f = 0; f < used && f < frames; ++f)
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += cepstra[f][i];
    if (cepstra != nullptr) fe_free_2d(cepstra);
    std::vector<mfcc_t> mean(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) mean[i] = static_cast<mfcc_t>(sum[i] / used);
    return mean;
  }

  std::string fileMode(const std::vector<int16_t>& samples, bool secondPass) {
    genrand_seed(kDitherSeed);
    selectSearch(secondPass);
    int32 frames = 0;
    mfcc_t** cepstra = features(samples, frames);
    ps_get_feat(ps())->cmn = CMN_BATCH;
    ps_start_stream(ps());
    ps_start_utt(ps());
    ps_process_cep(ps(), cepstra, frames, FALSE, TRUE);
    ps_end_utt(ps());
    if (cepstra != nullptr) fe_free_2d(cepstra);
    return hypothesis();
  }

  // The stream's way with `mean` held from the start.
  std::string stream(const std::vector<int16_t>& samples, const std::vector<mfcc_t>& mean) {
    genrand_seed(kDitherSeed);
    selectSearch(false);
    feat_t* feat = ps_get_feat(ps());
    ps_start_stream(ps());
    ps_start_utt(ps());
    feat->cmn = CMN_LIVE;
    cmn_t* cmn = feat->cmn_struct;
    for (size_t at = 0; at < samples.size(); at += 1600) {
      for (size_t i = 0; i < mean.size(); ++i) {
        cmn->cmn_mean[i] = mean[i];
        cmn->sum[i] = mean[i] * CMN_WIN;
      }
      cmn->nframe = CMN_WIN;
      ps_process_raw(ps(), samples.data() + at, std::min<size_t>(1600, samples.size() - at), FALSE, FALSE);
    }
    ps_end_utt(ps());
    return hypothesis();
  }
};

}  // namespace

int main() {
  const auto models = findModels(tolvo::speech::modelsFolder());
  if (models.empty()) {
    std::fprintf(stderr, "no speech model in %s\n", tolvo::speech::modelsFolder().c_str());
    return 1;
  }
  auto loaded = Decoder::load(models.front(), tolvo::speech::DecoderUse::wholeFiles);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().text.c_str());
    return 1;
  }
  Bench bench;
  bench.decoder = loaded.value().get();
  bench.fileSearch = ps_get_search(bench.ps());
  if (bench.decoder->wholeUtteranceFrontEnd() == nullptr) return 1;
  const cmn_t* cmn = ps_get_feat(bench.ps())->cmn_struct;
  bench.initialMeans.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);

  const std::vector<std::string> ways = {
      "file mode as it is", "file mode without the second pass", "stream, means of the whole utterance",
      "stream, means of its first 95 %", "stream, means of its first 85 %", "stream, means of its first 70 %",
      "stream, the model's initial means"};
  std::map<std::string, size_t> errors;
  size_t words = 0;
  for (const auto& [id, ref] : tolvo::test::libriVoxTranscriptions()) {
    auto file = openSndfile(tolvo::test::libriVoxWav(id));
    if (!file) return 1;
    auto speech = decoderSamples(*file.value());
    if (!speech) return 1;
    for (int leadMs : {50, 150, 300}) {
      for (double gain : {0.5, 1.0, 2.0}) {
        std::mt19937 random(static_cast<unsigned>(leadMs * 10 + gain * 10));
        std::normal_distribution<double> noise(0, 20);
        std::vector<int16_t> audio;
        for (int i = 0; i < leadMs * 16; ++i) audio.push_back(static_cast<int16_t>(std::lround(noise(random))));
        for (int16_t s : speech.value())
          audio.push_back(static_cast<int16_t>(std::clamp<long>(std::lround(s * gain), -32768, 32767)));
        words += ref.size();
        const auto count = [&](const std::string& way, const std::string& text) {
          errors[way] += tolvo::test::wordErrors(ref, tolvo::test::words(text));
        };
        count(ways[0], bench.fileMode(audio, true));
        count(ways[1], bench.fileMode(audio, false));
        count(ways[2], bench.stream(audio, bench.means(audio, 1.0)));
        count(ways[3], bench.stream(audio, bench.means(audio, 0.95)));
        count(ways[4], bench.stream(audio, bench.means(audio, 0.85)));
        count(ways[5], bench.stream(audio, bench.means(audio, 0.70)));
        count(ways[6], bench.stream(audio, bench.initialMeans));
      }
    }
  }
  std::printf("| decoding (45 cases, %zu words) | word error rate |\n|---|---|\n", words);
  for (const auto& way : ways) std::printf("| %s | %.1f %% |\n", way.c_str(), 100.0 * errors[way] / words);
  return 0;
}
