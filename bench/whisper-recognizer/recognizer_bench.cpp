// The neural recognizer end to end, per model folder and thread count:
// the load, and the transcription of each clip (features, encoder, the
// decoding loop with its fallback, word times), the median of several
// runs, with the real-time factor and the text. English is given, as a
// dictation host gives it.
//
// whisper_recognizer_bench [--threads 2,15] [--runs N] --clips A.wav,B.wav FOLDER...

#include "bench/lib/summary_row.h"
#include "speech/whisper/recognizer.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tolvo::speech::whisper::Options;
using tolvo::speech::whisper::Recognizer;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A 16 kHz mono clip as floats; empty (and a message) when it is not one.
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

std::string name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = {2};
  std::vector<std::string> clips;
  std::vector<std::string> folders;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads.clear();
      for (const auto& t : split(argv[++i])) threads.push_back(std::max(1, std::atoi(t.c_str())));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--clips" && i + 1 < argc) {
      clips = split(argv[++i]);
    } else {
      folders.push_back(arg);
    }
  }
  if (folders.empty() || clips.empty()) {
    std::fprintf(stderr, "usage: %s [--threads 2,15] [--runs N] --clips A.wav,... FOLDER...\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::vector<float>> audio;
  for (const auto& clip : clips) {
    audio.push_back(readClip(clip));
    if (audio.back().empty()) return 1;
  }

  std::printf("| model | threads | load (s) | clip | audio (s) | transcribe (s) | real time | text |\n");
  std::printf("|---|---:|---:|---|---:|---:|---:|---|\n");
  for (const auto& folder : folders) {
    for (const int t : threads) {
      const auto loadStart = Clock::now();
      auto recognizer = Recognizer::load(folder, t);
      const double load = seconds(loadStart);
      if (!recognizer) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), recognizer.error().text.c_str());
        return 1;
      }
      Options options;
      options.language = "en";
      double transcribing = 0, heard = 0;
      for (size_t c = 0; c < clips.size(); ++c) {
        std::vector<double> times;
        std::string text;
        for (int r = 0; r < runs; ++r) {
          const auto start = Clock::now();
          auto transcript = (*recognizer)->transcribe(audio[c], options);
          times.push_back(seconds(start));
          if (!transcript) {
            std::fprintf(stderr, "%s: %s\n", clips[c].c_str(), transcript.error().text.c_str());
            return 1;
          }
          text = transcript->text;
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double length = static_cast<double>(audio[c].size()) / kRate;
        std::printf("| %s | %d | %.3f | %s | %.2f | %.3f | %.3f | %s |\n", name(folder).c_str(), t,
                    load, name(clips[c]).c_str(), length, median, median / length, text.c_str());
        transcribing += median;
        heard += length;
      }
      tolvo::bench::summaryRow(name(folder) + ", " + std::to_string(t) +
                                   " threads: transcription seconds per audio second, " +
                                   std::to_string(clips.size()) + " clips",
                               heard > 0 ? transcribing / heard : NAN, "", NAN);
    }
  }
  return 0;
}
