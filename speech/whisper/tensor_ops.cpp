#include "speech/whisper/tensor_ops.h"

#include "speech/whisper/half_kernels.h"

// The 32-byte vector types below never cross a function boundary (their
// functions are always inlined), so the warning that their passing
// differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cblas.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" int blas_thread_shutdown_() __attribute__((weak));

namespace tolvo::speech::whisper::ops {
namespace {

constexpr float kLayerNormEps = 1e-5f;
// Work below which a loop runs on the calling thread: a part handed to a
// worker costs a few microseconds.
constexpr double kMinMacsPerPart = 1 << 15;
constexpr std::size_t kMinElementsPerPart = 1 << 14;
constexpr int kMinRowsPerPart = 8;
// Output columns of a part are a multiple of this (whole cache lines).
constexpr int kColumnGrain = 16;

// The element-wise loops work on eight floats at a time in the compiler's
// vector types, so that they are vectorised whatever the compiler's view of
// floating-point traps: two SSE2 registers by default on x86-64, one AVX2
// register in the copies of the kernels below made for processors that
// have it, NEON or plain code elsewhere.
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
constexpr int kLanes = 8;

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVO_AVX2_KERNELS 1
#endif

[[gnu::always_inline]] inline Floats splat(float v) { return Floats{} + v; }
[[gnu::always_inline]] inline Ints splatInt(std::int32_t v) { return Ints{} + v; }

[[gnu::always_inline]] inline Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }

// exp by range reduction: x = n ln2 + r with |r| <= ln2 / 2, e^r by its
// Taylor polynomial to r^7 (relative error below 2e-8), times 2^n built in
// the exponent bits. Below kLowest the result is 0.
[[gnu::always_inline]] inline Floats expV(Floats x) {
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2Hi = 0.693145751953125f;
  constexpr float kLn2Lo = 1.428606765330187e-06f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  constexpr float kLowest = -87.3f;     // below, e^x is under the smallest normal float
  constexpr float kHighest = 88.0f;
  const Ints below = x < splat(kLowest);
  Floats c = below ? splat(kLowest) : x;
  c = c > splat(kHighest) ? splat(kHighest) : c;
  const Floats shifted = c * kLog2e + kRound;
  const Floats n = shifted - kRound;
  const Floats r = (c - n * kLn2Hi) - n * kLn2Lo;
  Floats p = splat(1.0f / 5040.0f);
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // n as an integer is in the low bits of `shifted`.
  const Ints exponent = ((Ints)shifted - (Ints)splat(kRound) + 127) << 23;
  const Floats result = p * (Floats)exponent;
  return (Floats)((Ints)result & ~below);
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
[[gnu::always_inline]] inline Floats erfV(Floats x) {
  constexpr float kP = 0.3275911f;
  constexpr float kA1 = 0.254829592f;
  constexpr float kA2 = -0.284496736f;
  constexpr float kA3 = 1.421413741f;
  constexpr float kA4 = -1.453152027f;
  constexpr float kA5 = 1.061405429f;
  const Ints sign = (Ints)x & splatInt(INT32_MIN);
  const Floats a = (Floats)((Ints)x & splatInt(INT32_MAX));
  const Floats t = 1.0f / (1.0f + kP * a);
  const Floats poly = ((((kA5 * t + kA4) * t + kA3) * t + kA2) * t + kA1) * t;
  const Floats y = 1.0f - poly * expV(-a * a);
  return (Floats)((Ints)y | sign);
}

// Applies f to x[0, count) four at a time; the last partial group goes
// through a padded copy.
template <typename F>
[[gnu::always_inline]] inline void mapInPlace(float* x, std::size_t count, const F& f) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) store(x + i, f(load(x + i)));
  if (i < count) {
    float tail[kLanes] = {};
    std::memcpy(tail, x + i, sizeof(float) * (count - i));
    store(tail, f(load(tail)));
    std::memcpy(x + i, tail, sizeof(float) * (count - i));
  }
}

[[gnu::always_inline]] inline float rowMax(const float* x, int count) {
  Floats top = splat(x[0]);
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const Floats v = load(x + i);
    top = v > top ? v : top;
  }
  float best = top[0];
  for (int lane = 1; lane < kLanes; ++lane) best = top[lane] > best ? top[lane] : best;
  for (; i < count; ++i) best = x[i] > best ? x[i] : best;
  return best;
}

[[gnu::always_inline]] inline float rowSum(const float* x, int count) {
  Floats sum = splat(0.0f);
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) sum += load(x + i);
  float total = 0.0f;
  for (int lane = 0; lane < kLanes; ++lane) total += sum[lane];
  for (; i < count; ++i) total += x[i];
  return total;
}


// The slice [rowBegin, rowEnd) x [colBegin, colEnd) of linear()'s result.
void linearSlice(const Linear& layer, const float* x, int rowBegin, int rowEnd, int colBegin,
                 int colEnd, float* y, bool accumulate) {
  const int rows = rowEnd - rowBegin;
  const int cols = colEnd - colBegin;
  if (rows <= 0 || cols <= 0) return;
  const float* in = x + static_cast<std::size_t>(rowBegin) * layer.in;
  const float* weight = layer.weight + static_cast<std::size_t>(colBegin) * layer.in;
  float* out = y + static_cast<std::size_t>(rowBegin) * layer.out + colBegin;
  const float* bias = layer.bias ? layer.bias + colBegin : nullptr;
  if (rows == 1 && layer.weightHalf) {
    half::matVec(layer.weightHalf + static_cast<std::size_t>(colBegin) * layer.in, cols, layer.in,
                 in, bias, out, accumulate);
    return;
  }
  float beta = 0.0f;
  if (accumulate) {
    beta = 1.0f;
  } else if (bias) {
    for (int r = 0; r < rows; ++r) std::memcpy(out + static_cast<std::size_t>(r) * layer.out, bias, sizeof(float) * cols);
    beta = 1.0f;
  }
  if (rows == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, cols, layer.in, 1.0f, weight, layer.in, in, 1, beta,
                out, 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, cols, layer.in, 1.0f, in, layer.in,
                weight, layer.in, beta, out, layer.out);
  }
  if (accumulate && bias) {
    for (int r = 0; r < rows; ++r) addInPlace(out + static_cast<std::size_t>(r) * layer.out, bias, cols);
  }
}

// Parts worth making of `work` units at least `minimum` each.
int partsFor(ThreadPool& pool, double work, double minimum) {
  return static_cast<int>(std::clamp(work / minimum, 1.0, static_cast<double>(pool.threads())));
}

// The kernels' element-wise steps, as types whose calls are always
// inlined: an out-of-line call would pass the vectors differently in the
// AVX2 copy and in the portable one.
struct Gelu {
  [[gnu::always_inline]] Floats operator()(Floats v) const {
    constexpr float kInvSqrt2 = 0.70710678118654752f;
    return 0.5f * v * (1.0f + erfV(v * kInvSqrt2));
  }
};

struct ExpShifted {
  float shift;
  [[gnu::always_inline]] Floats operator()(Floats v) const { return expV(v - shift); }
};

struct Scaled {
  float scale;
  [[gnu::always_inline]] Floats operator()(Floats v) const { return v * scale; }
};

struct Exp {
  [[gnu::always_inline]] Floats operator()(Floats v) const { return expV(v); }
};

// The kernels, defined once per instruction set: the function names get
// `suffix`, their bodies the `target` attribute. Chosen at run time by
// useAvx2() rather than through the linker's indirect functions, which
// run before a sanitizer's runtime is ready.
#define TOLVO_ELEMENTWISE_KERNELS(suffix, target)                                        \
  target void geluKernel##suffix(float* x, std::size_t count) {                          \
    mapInPlace(x, count, Gelu{});                                                        \
  }                                                                                      \
  target void softmaxKernel##suffix(float* x, int rows, int cols, int ld,                \
                                    int firstValid) {                                    \
    for (int r = 0; r < rows; ++r) {                                                     \
      float* row = x + static_cast<std::size_t>(r) * ld;                                 \
      const int valid = firstValid > 0 ? std::min(cols, firstValid + r) : cols;          \
      const float top = rowMax(row, valid);                                              \
      mapInPlace(row, static_cast<std::size_t>(valid), ExpShifted{top});                 \
      const float inv = 1.0f / rowSum(row, valid);                                       \
      mapInPlace(row, static_cast<std::size_t>(valid), Scaled{inv});                     \
      for (int i = valid; i < cols; ++i) row[i] = 0.0f;                                  \
    }                                                                                    \
  }                                                                                      \
  target void expKernel##suffix(float* x, std::size_t count) { mapInPlace(x, count, Exp{}); }

TOLVO_ELEMENTWISE_KERNELS(Portable, )
#ifdef TOLVO_AVX2_KERNELS
TOLVO_ELEMENTWISE_KERNELS(Avx2, __attribute__((target("avx2"))))
bool useAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
bool useAvx2() { return false; }
void geluKernelAvx2(float* x, std::size_t count) { geluKernelPortable(x, count); }
void softmaxKernelAvx2(float* x, int rows, int cols, int ld, int firstValid) {
  softmaxKernelPortable(x, rows, cols, ld, firstValid);
}
void expKernelAvx2(float* x, std::size_t count) { expKernelPortable(x, count); }
#endif
#undef TOLVO_ELEMENTWISE_KERNELS

void geluKernel(float* x, std::size_t count) {
  useAvx2() ? geluKernelAvx2(x, count) : geluKernelPortable(x, count);
}

void softmaxKernel(float* x, int rows, int cols, int ld, int firstValid) {
  useAvx2() ? softmaxKernelAvx2(x, rows, cols, ld, firstValid)
            : softmaxKernelPortable(x, rows, cols, ld, firstValid);
}

void expKernel(float* x, std::size_t count) {
  useAvx2() ? expKernelAvx2(x, count) : expKernelPortable(x, count);
}

}  // namespace

void useSingleThreadedBlas() {
  openblas_set_num_threads(1);
  // OpenBLAS starts its own threads when the count is set in a process
  // (such as a forked child) that has none, one per core, and each spins
  // for about a tenth of a second before it sleeps: on two busy cores that
  // is a third of a short file's processor time. With one thread per call
  // they are never used, so they are stopped at once. The function is not
  // in OpenBLAS's headers (it is the one its fork handler calls): it is
  // called only where the library has it.
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
}

void linear(ThreadPool& pool, const Linear& layer, const float* x, int rows, float* y,
            bool accumulate) {
  const double macs = static_cast<double>(rows) * layer.in * layer.out;
  const int parts = partsFor(pool, macs, kMinMacsPerPart);
  if (parts <= 1) {
    linearSlice(layer, x, 0, rows, 0, layer.out, y, accumulate);
  } else if (rows >= parts * kMinRowsPerPart) {
    // Many rows (the encoder): each part takes whole rows.
    pool.run(parts, [&](int part) {
      linearSlice(layer, x, rows * part / parts, rows * (part + 1) / parts, 0, layer.out, y,
                  accumulate);
    });
  } else {
    // Few rows (a decoder step): each part takes a band of the outputs,
    // reading its own rows of the weights.
    const int grains = (layer.out + kColumnGrain - 1) / kColumnGrain;
    pool.run(parts, [&](int part) {
      const int begin = std::min(layer.out, grains * part / parts * kColumnGrain);
      const int end = std::min(layer.out, grains * (part + 1) / parts * kColumnGrain);
      linearSlice(layer, x, 0, rows, begin, end, y, accumulate);
    });
  }
}

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
            float beta, float* c, int ldc) {
  if (m == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, beta, c, 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c,
                ldc);
  }
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
            int ldc) {
  if (m == 1) {
    cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, b, ldb, a, 1, 0.0f, c, 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c,
                ldc);
  }
}

void layerNorm(ThreadPool& pool, const float* x, int rows, int d, const float* gain,
               const float* bias, float* y) {
  auto normRows = [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float* in = x + static_cast<std::size_t>(r) * d;
      float* out = y + static_cast<std::size_t>(r) * d;
      const float mean = rowSum(in, d) / static_cast<float>(d);
      float squares = 0.0f;
      for (int i = 0; i < d; ++i) {
        const float c = in[i] - mean;
        squares += c * c;
      }
      const float inv = 1.0f / std::sqrt(squares / static_cast<float>(d) + kLayerNormEps);
      for (int i = 0; i < d; ++i) out[i] = (in[i] - mean) * inv * gain[i] + bias[i];
    }
  };
  const int parts = partsFor(pool, static_cast<double>(rows) * d, kMinElementsPerPart);
  if (parts <= 1) return normRows(0, rows);
  pool.run(parts, [&](int part) { normRows(rows * part / parts, rows * (part + 1) / parts); });
}

void gelu(ThreadPool& pool, float* x, std::size_t count) {
  const int parts = partsFor(pool, static_cast<double>(count), kMinElementsPerPart);
  if (parts <= 1) return geluKernel(x, count);
  pool.run(parts, [&](int part) {
    const std::size_t begin = count * part / parts;
    geluKernel(x + begin, count * (part + 1) / parts - begin);
  });
}

void softmaxRows(float* x, int rows, int cols, int ld, int firstValid) {
  softmaxKernel(x, rows, cols, ld, firstValid);
}

void addInPlace(float* x, const float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) x[i] += y[i];
}

void expInPlace(float* x, std::size_t count) { expKernel(x, count); }

}  // namespace tolvo::speech::whisper::ops
