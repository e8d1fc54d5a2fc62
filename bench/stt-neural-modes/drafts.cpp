// What the draft of a partial saves a live utterance, and whether it changes
// its words: each clip is transcribed as the live stream does it, its audio
// so far every 0.5 s (each call given the draft of the one before), then
// whole as the final, once with the last partial's draft and once without.
// One JSON line per clip: the two finals' texts and times, the partials'
// time with their drafts and without (and how many gave the same text), and
// the draft tokens the final kept.
//
// stt_neural_drafts [--threads N] FOLDER CLIP.wav...
// stt_neural_drafts [--threads N] --phases FOLDER: the network's parts that
// a 5 s utterance's transcription is made of, timed one by one (median of
// five): the encoder of a 9 s window (5 s and the 4 s of padding the larger
// models get) and of a 30 s one, the decoder's cache, one decoder step,
// 20 tokens in one pass with their logits, and the word times' pass.

#include "speech/whisper/recognizer.h"
#include "speech/whisper/whisper_model.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tolvo::speech::whisper::Model;
using tolvo::speech::whisper::Options;
using tolvo::speech::whisper::Recognizer;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr double kPartialSeconds = 0.5;
// The live stream's utterances are at most this long.
constexpr double kMaxSeconds = 28.0;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> readClip(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.samplerate != kRate || info.channels != 1) {
    std::fprintf(stderr, "%s: not a 16 kHz mono audio file\n", path.c_str());
    if (file != nullptr) sf_close(file);
    return {};
  }
  std::vector<float> samples(static_cast<size_t>(info.frames));
  samples.resize(static_cast<size_t>(sf_readf_float(file, samples.data(), info.frames)));
  sf_close(file);
  return samples;
}

template <typename F>
double medianOf(F&& f) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(since(start));
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

int phases(const std::string& folder, int threads) {
  auto loaded = Model::load(folder, threads);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", folder.c_str(), loaded.error().text.c_str());
    return 1;
  }
  const Model& model = **loaded;
  const int bins = model.config().numMelBins;
  std::vector<float> mel(static_cast<size_t>(bins) * 3000, -0.5f);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] += 0.001f * static_cast<float>(i % 97);
  nlohmann::json out = {{"model", folder}, {"threads", threads}};
  out["encode_9s"] = medianOf([&] { (void)model.encode(mel.data(), 900); });
  out["encode_30s"] = medianOf([&] { (void)model.encode(mel.data(), 3000); });
  auto encoded = model.encode(mel.data(), 900);
  if (!encoded) return 1;
  out["start_decoder"] = medianOf([&] { (void)model.startDecoder(*encoded); });
  auto state = model.startDecoder(*encoded);
  std::vector<int> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(400 + 37 * i);
  const int one[] = {50258};
  (void)model.decode(*state, one);
  const int keep = state->length();
  out["decode_step"] = medianOf([&] {
    state->truncate(keep);
    (void)model.decode(*state, std::span<const int>(tokens.data(), 1));
  });
  out["decode_20_each"] = medianOf([&] {
    state->truncate(keep);
    (void)model.decodeEach(*state, tokens);
  });
  const std::pair<int, int> heads[] = {{0, 0}, {1, 1}};
  out["word_times_pass_20"] =
      medianOf([&] { (void)model.crossAttention(*encoded, tokens, heads); });
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() == 2 && args[0] == "--phases") return phases(args[1], threads);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: %s [--threads N] FOLDER CLIP.wav...\n", argv[0]);
    return 2;
  }
  auto recognizer = Recognizer::load(args[0], threads);
  if (!recognizer) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), recognizer.error().text.c_str());
    return 1;
  }
  for (size_t c = 1; c < args.size(); ++c) {
    std::vector<float> audio = readClip(args[c]);
    if (audio.empty()) return 1;
    audio.resize(std::min(audio.size(), static_cast<size_t>(kMaxSeconds * kRate)));
    Options options;
    options.language = "en";
    double partialSeconds = 0, partialFreeSeconds = 0;
    int partials = 0, partialsSame = 0;
    const size_t step = static_cast<size_t>(kPartialSeconds * kRate);
    for (size_t end = step; end < audio.size(); end += step) {
      const std::vector<float> part(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(end));
      const auto start = Clock::now();
      auto t = (*recognizer)->transcribe(part, options);
      partialSeconds += since(start);
      ++partials;
      if (!t) {
        std::fprintf(stderr, "%s: %s\n", args[c].c_str(), t.error().text.c_str());
        return 1;
      }
      // The same partial without its draft, for the time it saved.
      Options alone = options;
      alone.draft.clear();
      const auto freeStart = Clock::now();
      auto f = (*recognizer)->transcribe(part, alone);
      partialFreeSeconds += since(freeStart);
      if (f && f->text == t->text) ++partialsSame;
      options.draft = t->tokens;
    }
    const std::vector<int> draft = options.draft;
    auto start = Clock::now();
    auto drafted = (*recognizer)->transcribe(audio, options);
    const double draftedSeconds = since(start);
    options.draft.clear();
    start = Clock::now();
    auto free = (*recognizer)->transcribe(audio, options);
    const double freeSeconds = since(start);
    if (!drafted || !free) {
      std::fprintf(stderr, "%s: %s\n", args[c].c_str(),
                   (!drafted ? drafted.error() : free.error()).text.c_str());
      return 1;
    }
    size_t kept = 0;
    while (kept < draft.size() && kept < drafted->tokens.size() && draft[kept] == drafted->tokens[kept])
      ++kept;
    const nlohmann::json line = {
        {"clip", args[c]},
        {"seconds", static_cast<double>(audio.size()) / kRate},
        {"free", free->text},
        {"drafted", drafted->text},
        {"free_s", freeSeconds},
        {"drafted_s", draftedSeconds},
        {"partials", partials},
        {"partials_s", partialSeconds},
        {"partials_free_s", partialFreeSeconds},
        {"partials_same", partialsSame},
        {"tokens", free->tokens.size()},
        {"draft_kept", kept},
    };
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
