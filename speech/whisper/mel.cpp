#include "speech/whisper/mel.h"

#include "speech/whisper/model_files.h"

#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace tolvo::speech::whisper {

namespace {

constexpr const char* kFile = "preprocessor_config.json";
// The floor of the mel power before its logarithm.
constexpr double kPowerFloor = 1e-10;
// How far below the loudest value the features are floored (log10 units).
constexpr double kDynamicRange = 8.0;
// The features' final shift and scale: (x + 4) / 4.
constexpr double kShift = 4.0;
constexpr double kScale = 4.0;
// Frames transformed per matrix product.
constexpr int kBlockFrames = 1024;
// Limits that keep a damaged configuration from asking for absurd sizes:
// the models take 16 kHz audio, their transforms are 400 points 160 apart
// and their windows 30 s. At most 1,000 frames a second keeps the features
// of the longest audio (2 hours) within 2.3 GB even at the most mel bins.
constexpr long long kMaxMelBins = 1024;
constexpr long long kMaxFft = 4096;
constexpr long long kSampleRate = 16000;
constexpr long long kMaxFramesPerSecond = 1000;
constexpr long long kMaxWindowSeconds = 60;

// FFTW's arrays, aligned as the plan's were.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

long long integer(const nlohmann::json& root, const char* key, long long low, long long high,
                  std::string& error) {
  if (!root.contains(key) || !root[key].is_number_integer()) {
    if (error.empty()) error = std::string(key) + " is missing or not an integer";
    return low;
  }
  const long long v = root[key].get<long long>();
  if (v < low || v > high) {
    if (error.empty()) {
      error = std::string(key) + " is " + std::to_string(v) +
              (low == high ? ", not " + std::to_string(low)
                           : ", outside " + std::to_string(low) + ".." + std::to_string(high));
    }
    return low;
  }
  return v;
}

}  // namespace

Result<MelConfig> parseMelConfig(const std::string& text) {
  auto parsed = parseModelJson(text, kFile);
  if (!parsed) return parsed.error();
  const auto& root = *parsed;
  if (!root.is_object()) return Error{std::string(kFile) + " is not an object"};
  try {
    MelConfig c;
    std::string error;
    c.melBins = static_cast<int>(integer(root, "feature_size", 1, kMaxMelBins, error));
    c.nFft = static_cast<int>(integer(root, "n_fft", 2, kMaxFft, error));
    c.sampleRate =
        static_cast<int>(integer(root, "sampling_rate", kSampleRate, kSampleRate, error));
    // A hop longer than the transform would skip samples between frames.
    c.hopLength = static_cast<int>(
        integer(root, "hop_length", kSampleRate / kMaxFramesPerSecond, c.nFft, error));
    if (root.contains("n_samples")) {
      c.windowSamples = static_cast<int>(
          integer(root, "n_samples", 1, kMaxWindowSeconds * kSampleRate, error));
    } else {
      const long long seconds = integer(root, "chunk_length", 1, kMaxWindowSeconds, error);
      c.windowSamples = static_cast<int>(seconds * kSampleRate);
    }
    if (!error.empty()) return Error{std::string(kFile) + ": " + error};
    if (c.nFft % 2 != 0) return Error{std::string(kFile) + ": n_fft is odd"};
    if (c.windowSamples % c.hopLength != 0 || c.windowFrames() < 2 || c.windowSamples <= c.nFft) {
      return Error{std::string(kFile) + ": n_samples is not a whole number of hops"};
    }
    const int bins = c.nFft / 2 + 1;
    const auto& filters = root.contains("mel_filters") ? root["mel_filters"] : nlohmann::json();
    if (!filters.is_array() || static_cast<long long>(filters.size()) != c.melBins) {
      return Error{std::string(kFile) + ": mel_filters does not have feature_size rows"};
    }
    c.filters.reserve(static_cast<size_t>(c.melBins) * static_cast<size_t>(bins));
    for (const auto& row : filters) {
      if (!row.is_array() || static_cast<int>(row.size()) != bins) {
        return Error{std::string(kFile) +
                     ": a row of mel_filters does not have n_fft / 2 + 1 values"};
      }
      for (const auto& v : row) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) {
          return Error{std::string(kFile) +
                       ": mel_filters holds a value that is not a finite number"};
        }
        c.filters.push_back(v.get<float>());
      }
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return Error{std::string(kFile) + ": " + e.what()};
  }
}

Result<MelConfig> loadMelConfig(const std::string& folder) {
  auto text = readModelFile(folder, kFile);
  if (!text) return text.error();
  auto config = parseMelConfig(*text);
  if (!config) return Error{"in " + folder + ": " + config.error().text};
  return config;
}

std::vector<float> Mel::slice(int start, int count, int end, float pad) const {
  std::vector<float> out(static_cast<size_t>(bins) * static_cast<size_t>(std::max(count, 0)),
                         pad);
  const int last = std::min(end, frames);
  for (int b = 0; b < bins; ++b) {
    for (int f = std::max(start, 0); f < start + count && f < last; ++f) {
      out[static_cast<size_t>(b) * count + (f - start)] =
          values[static_cast<size_t>(b) * frames + f];
    }
  }
  return out;
}

// FFTW's planner is not thread-safe (executing a plan is): plans are made
// and destroyed under this lock.
static std::mutex& plannerLock() {
  static std::mutex lock;
  return lock;
}

struct MelExtractor::Plan {
  fftw_plan plan = nullptr;
  ~Plan() {
    std::lock_guard<std::mutex> hold(plannerLock());
    if (plan != nullptr) fftw_destroy_plan(plan);
  }
};

MelExtractor::MelExtractor(MelConfig config) : config_(std::move(config)) {
  const int n = config_.nFft;
  window_.resize(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) {
    window_[static_cast<size_t>(t)] =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / n);  // periodic Hann
  }
  // kBlockFrames transforms of n real samples each, n apart, into n / 2 + 1
  // complex bins each; the arrays only shape the plan (FFTW_ESTIMATE does
  // not touch them).
  const int bins = n / 2 + 1;
  double* in = fftw_alloc_real(static_cast<size_t>(kBlockFrames) * n);
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(kBlockFrames) * bins);
  auto plan = std::make_shared<Plan>();
  if (in != nullptr && out != nullptr) {
    std::lock_guard<std::mutex> hold(plannerLock());
    plan->plan = fftw_plan_many_dft_r2c(1, &n, kBlockFrames, in, nullptr, 1, n, out, nullptr, 1,
                                        bins, FFTW_ESTIMATE);
  }
  fftw_free(in);
  fftw_free(out);
  plan_ = std::move(plan);
}

Mel MelExtractor::compute(std::span<const float> samples) const {
  const int n = config_.nFft;
  const int half = n / 2;
  const int hop = config_.hopLength;
  const int bins = half + 1;
  const int melBins = config_.melBins;
  const long long count = static_cast<long long>(samples.size());
  const long long total = count + config_.windowSamples;
  const int frames = static_cast<int>(total / hop);

  // Whether any of samples [from, to) is not zero: frames of zeros only are
  // skipped (their power is zero; a short recording is mostly padding).
  auto anyNonzero = [&](long long from, long long to) {
    from = std::clamp(from, 0LL, count);
    to = std::clamp(to, 0LL, count);
    return std::any_of(samples.begin() + from, samples.begin() + to,
                       [](float v) { return v != 0.0f; });
  };
  // Sample q of the audio followed by zeros, reflected at both ends.
  auto sampleAt = [&](long long q) -> double {
    if (q < 0) q = -q;
    if (q >= total) q = 2 * (total - 1) - q;
    return q < count ? samples[static_cast<size_t>(q)] : 0.0;
  };

  std::vector<int> active;
  for (int f = 0; f < frames; ++f) {
    const long long a = static_cast<long long>(f) * hop - half;
    const long long b = a + n;
    if (anyNonzero(a, b) || (a < 0 && anyNonzero(1, 1 - a))) active.push_back(f);
  }

  Mel mel;
  mel.bins = melBins;
  mel.frames = frames;
  // The logarithms in single precision: an hour of audio holds 29 million.
  mel.values.assign(static_cast<size_t>(melBins) * frames,
                    static_cast<float>(std::log10(kPowerFloor)));
  std::unique_ptr<double, FftwFree> frameBlock(
      fftw_alloc_real(static_cast<size_t>(kBlockFrames) * n));
  std::unique_ptr<fftw_complex, FftwFree> spectrum(
      fftw_alloc_complex(static_cast<size_t>(kBlockFrames) * bins));
  std::vector<double> power(static_cast<size_t>(kBlockFrames) * bins);
  std::vector<double> filters(config_.filters.begin(), config_.filters.end());
  std::vector<double> melBlock(static_cast<size_t>(kBlockFrames) * melBins);
  const bool ready = plan_->plan != nullptr && frameBlock && spectrum;
  for (size_t first = 0; ready && first < active.size(); first += kBlockFrames) {
    const int rows = static_cast<int>(std::min<size_t>(kBlockFrames, active.size() - first));
    for (int r = 0; r < kBlockFrames; ++r) {
      double* row = frameBlock.get() + static_cast<size_t>(r) * n;
      if (r >= rows) {
        std::fill(row, row + n, 0.0);  // the plan transforms whole blocks
        continue;
      }
      const long long start = static_cast<long long>(active[first + r]) * hop - half;
      for (int t = 0; t < n; ++t) row[t] = sampleAt(start + t) * window_[static_cast<size_t>(t)];
    }
    fftw_execute_dft_r2c(plan_->plan, frameBlock.get(), spectrum.get());
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < bins; ++k) {
        const fftw_complex& c = spectrum.get()[static_cast<size_t>(r) * bins + k];
        power[static_cast<size_t>(r) * bins + k] = c[0] * c[0] + c[1] * c[1];
      }
    }
    // rows x bins times (melBins x bins) transposed.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, melBins, bins, 1.0, power.data(),
                bins, filters.data(), bins, 0.0, melBlock.data(), melBins);
    for (int r = 0; r < rows; ++r) {
      const int f = active[first + r];
      for (int m = 0; m < melBins; ++m) {
        mel.values[static_cast<size_t>(m) * frames + f] = static_cast<float>(
            std::log10(std::max(melBlock[static_cast<size_t>(r) * melBins + m], kPowerFloor)));
      }
    }
  }

  const MelScale scale = MelScale::of(*std::max_element(mel.values.begin(), mel.values.end()));
  for (float& v : mel.values) v = scale(v);
  mel.padValue = scale.pad();
  return mel;
}

MelScale MelScale::of(float loudest) { return MelScale{loudest - kDynamicRange}; }

float MelScale::operator()(float raw) const {
  return static_cast<float>((std::max<double>(raw, floor) + kShift) / kScale);
}

float MelScale::pad() const {
  return static_cast<float>((std::max(std::log10(kPowerFloor), floor) + kShift) / kScale);
}

float silentLogMel() { return static_cast<float>(std::log10(kPowerFloor)); }

struct MelFrames::Buffers {
  std::unique_ptr<double, FftwFree> frameBlock;
  std::unique_ptr<fftw_complex, FftwFree> spectrum;
  std::vector<double> power;
  std::vector<double> filters;
  std::vector<double> melBlock;
  std::vector<float> values;  // one frame's, for the sink
};

MelFrames::MelFrames(const MelExtractor& extractor, Sink sink)
    : extractor_(extractor), sink_(std::move(sink)), buffers_(std::make_unique<Buffers>()) {
  const MelConfig& c = extractor_.config_;
  const int bins = c.nFft / 2 + 1;
  buffers_->frameBlock.reset(fftw_alloc_real(static_cast<size_t>(kBlockFrames) * c.nFft));
  buffers_->spectrum.reset(fftw_alloc_complex(static_cast<size_t>(kBlockFrames) * bins));
  buffers_->power.resize(static_cast<size_t>(kBlockFrames) * bins);
  buffers_->filters.assign(c.filters.begin(), c.filters.end());
  buffers_->melBlock.resize(static_cast<size_t>(kBlockFrames) * c.melBins);
  buffers_->values.resize(static_cast<size_t>(c.melBins));
  pending_.reserve(kBlockFrames);
}

MelFrames::~MelFrames() = default;

// The frame's samples lie inside the audio or, once it ended, in the zeros
// after it (a window of zeros is longer than a transform, so its
// reflection at the far end is zeros too); before the start they are
// reflected.
double MelFrames::sampleAt(long long q) const {
  if (q < 0) q = -q;
  if (q >= count_) return 0.0;
  return history_[static_cast<size_t>(q - held_)];
}

void MelFrames::classify(int frame) {
  const MelConfig& c = extractor_.config_;
  const int n = c.nFft;
  const long long a = static_cast<long long>(frame) * c.hopLength - n / 2;
  const long long b = a + n;
  auto anyNonzero = [&](long long from, long long to) {
    from = std::clamp(from, 0LL, count_);
    to = std::clamp(to, 0LL, count_);
    for (long long q = from; q < to; ++q) {
      if (history_[static_cast<size_t>(q - held_)] != 0.0f) return true;
    }
    return false;
  };
  if (!anyNonzero(a, b) && !(a < 0 && anyNonzero(1, 1 - a))) return;
  double* row = buffers_->frameBlock.get() + pending_.size() * static_cast<size_t>(n);
  for (int t = 0; t < n; ++t) {
    row[t] = sampleAt(a + t) * extractor_.window_[static_cast<size_t>(t)];
  }
  pending_.push_back(frame);
  if (static_cast<int>(pending_.size()) == kBlockFrames) transform();
}

void MelFrames::transform() {
  const MelConfig& c = extractor_.config_;
  const int n = c.nFft;
  const int bins = n / 2 + 1;
  const int melBins = c.melBins;
  const int rows = static_cast<int>(pending_.size());
  Buffers& buf = *buffers_;
  if (rows == 0 || extractor_.plan_->plan == nullptr || !buf.frameBlock || !buf.spectrum) {
    pending_.clear();
    return;
  }
  // The plan transforms whole blocks; the rows past the frames are zeros.
  std::fill(buf.frameBlock.get() + static_cast<size_t>(rows) * n,
            buf.frameBlock.get() + static_cast<size_t>(kBlockFrames) * n, 0.0);
  fftw_execute_dft_r2c(extractor_.plan_->plan, buf.frameBlock.get(), buf.spectrum.get());
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < bins; ++k) {
      const fftw_complex& v = buf.spectrum.get()[static_cast<size_t>(r) * bins + k];
      buf.power[static_cast<size_t>(r) * bins + k] = v[0] * v[0] + v[1] * v[1];
    }
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, melBins, bins, 1.0, buf.power.data(),
              bins, buf.filters.data(), bins, 0.0, buf.melBlock.data(), melBins);
  for (int r = 0; r < rows; ++r) {
    for (int m = 0; m < melBins; ++m) {
      buf.values[static_cast<size_t>(m)] = static_cast<float>(
          std::log10(std::max(buf.melBlock[static_cast<size_t>(r) * melBins + m], kPowerFloor)));
    }
    sink_(pending_[static_cast<size_t>(r)], buf.values);
  }
  pending_.clear();
}

void MelFrames::push(std::span<const float> samples) {
  if (ended_ || samples.empty()) return;
  const MelConfig& c = extractor_.config_;
  const int n = c.nFft;
  const int half = n / 2;
  history_.insert(history_.end(), samples.begin(), samples.end());
  count_ += static_cast<long long>(samples.size());
  // A frame is classified once all its samples are here: those of its
  // transform and, near the start, those its reflection reads.
  for (;;) {
    const long long a = static_cast<long long>(next_) * c.hopLength - half;
    const long long need = std::max(a + n, a < 0 ? 1 - a : 0LL);
    if (need > count_) break;
    classify(next_++);
  }
  // What the next frames can still read: from their start, or all from the
  // first sample while a frame reflects.
  const long long a = static_cast<long long>(next_) * c.hopLength - half;
  const long long keepFrom = std::max(0LL, a);
  const long long dead = keepFrom - held_;
  if (dead > 0 && static_cast<size_t>(dead) * 2 >= history_.size()) {
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(dead));
    held_ = keepFrom;
  }
}

void MelFrames::finish() {
  if (ended_) return;
  ended_ = true;
  const MelConfig& c = extractor_.config_;
  frames_ = static_cast<int>((count_ + c.windowSamples) / c.hopLength);
  const int half = c.nFft / 2;
  // Frames that start past the audio read zeros only.
  for (; next_ < frames_; ++next_) {
    const long long a = static_cast<long long>(next_) * c.hopLength - half;
    if (a >= count_ && a >= 0) break;
    classify(next_);
  }
  next_ = frames_;
  transform();
  // Nothing is transformed from here on: the blocks' memory goes back.
  buffers_.reset();
  history_ = {};
}

int MelFrames::doneBefore() const {
  if (!pending_.empty()) return pending_.front();
  return next_;
}

}  // namespace tolvo::speech::whisper
