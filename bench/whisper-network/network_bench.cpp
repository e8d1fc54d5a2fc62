// Times of the Whisper network per model folder and thread count: encoding
// a 30 s window (3000 mel frames) and a 10 s one, building a decoder's
// cross-attention cache, and one decoder step (one token in, the logits
// out) after a four-token prompt. Medians over several runs; the features
// are made-up values in the range of real ones (the work does not depend
// on them).
//
// whisper_network_bench [--threads 1,2,15] [--steps N] FOLDER...

#include "speech/whisper/whisper_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tolvo::speech::whisper::Model;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kWindowFrames = 3000;
constexpr int kShortFrames = 1000;
const std::vector<int> kPrompt = {50258, 50259, 50359, 50363};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

std::vector<float> madeUpMel(int bins, int frames) {
  std::vector<float> mel(static_cast<std::size_t>(bins) * frames);
  std::uint32_t state = 12345;
  for (auto& v : mel) {
    state = state * 1664525u + 1013904223u;
    v = -0.8f + 2.0f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  }
  return mel;
}

template <typename F>
double medianTime(F&& f) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(seconds(start));
  }
  return median(times);
}

bool bench(const std::string& folder, int threads, int steps) {
  auto loaded = Model::load(folder, threads);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().text.c_str());
    return false;
  }
  const Model& model = **loaded;
  const auto& c = model.config();
  const std::vector<float> mel = madeUpMel(c.numMelBins, kWindowFrames);
  auto warm = model.encode(mel.data(), kWindowFrames);  // pages the weights in
  if (!warm) {
    std::fprintf(stderr, "%s\n", warm.error().text.c_str());
    return false;
  }
  const double window = medianTime([&] { (void)model.encode(mel.data(), kWindowFrames); });
  const std::vector<float> shortMel = madeUpMel(c.numMelBins, kShortFrames);
  const double shortWindow = medianTime([&] { (void)model.encode(shortMel.data(), kShortFrames); });
  const double cache = medianTime([&] { (void)model.startDecoder(*warm); });

  auto state = model.startDecoder(*warm);
  const auto promptStart = Clock::now();
  auto logits = model.decode(*state, kPrompt);
  const double prompt = seconds(promptStart);
  std::vector<double> stepTimes;
  for (int i = 0; i < steps && logits; ++i) {
    const int token = 220 + i;  // ordinary text tokens
    const auto start = Clock::now();
    logits = model.decode(*state, std::span<const int>(&token, 1));
    stepTimes.push_back(seconds(start));
  }
  if (!logits) {
    std::fprintf(stderr, "%s\n", logits.error().text.c_str());
    return false;
  }
  std::string name = folder;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.find_last_of('/') + 1);
  std::printf("| %s | %d | %.3f | %.3f | %.1f | %.1f | %.2f | %.2f |\n", name.c_str(), threads,
              window, shortWindow, cache * 1e3, prompt * 1e3, median(stepTimes) * 1e3,
              percentile(stepTimes, 0.9) * 1e3);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threadCounts = {1, 2};
  int steps = 64;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threadCounts.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        threadCounts.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (arg == "--steps" && i + 1 < argc) {
      steps = std::max(1, std::atoi(argv[++i]));
    } else {
      folders.push_back(arg);
    }
  }
  if (folders.empty()) {
    std::fprintf(stderr, "usage: whisper_network_bench [--threads 1,2,15] [--steps N] FOLDER...\n");
    return 2;
  }
  std::printf("| model | threads | encode 30 s (s) | encode 10 s (s) | cross cache (ms) | "
              "4-token prompt (ms) | step median (ms) | step p90 (ms) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const auto& folder : folders) {
    for (int threads : threadCounts) ok = bench(folder, threads, steps) && ok;
  }
  return ok ? 0 : 1;
}
