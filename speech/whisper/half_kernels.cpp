#include "speech/whisper/half_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define TOLVO_HALF_KERNELS 1
#define TOLVO_HALF_TARGET __attribute__((target("avx2,fma,f16c")))
#endif

namespace tolvo::speech::whisper::half {

#ifdef TOLVO_HALF_KERNELS
namespace {

// Rows computed together: their weights stream from memory side by side
// while x stays in registers.
constexpr int kRowsAtOnce = 4;
constexpr int kLanes = 8;
constexpr std::size_t kPrefetchBlocks = 4;

TOLVO_HALF_TARGET inline float sum8(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

TOLVO_HALF_TARGET inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TOLVO_HALF_TARGET inline float toFloat(std::uint16_t h) { return _cvtsh_ss(h); }

TOLVO_HALF_TARGET bool toHalfExactlyAvx2(const float* in, std::size_t count, std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const __m256 v = _mm256_loadu_ps(in + i);
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 back = _mm256_cvtph_ps(h);
    // Bitwise equality: -0 and +0 differ, NaN never matches.
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(v), _mm256_castps_si256(back));
    if (_mm256_movemask_epi8(same) != -1) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < count; ++i) {
    const std::uint16_t h = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const float back = _cvtsh_ss(h);
    if (__builtin_memcmp(&back, in + i, sizeof back) != 0) return false;
    out[i] = h;
  }
  return true;
}

TOLVO_HALF_TARGET void matVecAvx2(const std::uint16_t* w, int rows, int in, const float* x,
                                  const float* bias, float* y, bool accumulate) {
  const std::size_t stride = static_cast<std::size_t>(in);
  // The rows kPrefetchBlocks groups ahead are asked for while these are
  // summed: the hardware alone keeps too few reads in flight.
  const std::size_t prefetch = kPrefetchBlocks * kRowsAtOnce * stride;
  int r = 0;
  for (; r + kRowsAtOnce <= rows; r += kRowsAtOnce) {
    const std::uint16_t* w0 = w + r * stride;
    const std::uint16_t* w1 = w0 + stride;
    const std::uint16_t* w2 = w1 + stride;
    const std::uint16_t* w3 = w2 + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 2 * kLanes <= in; i += 2 * kLanes) {
      _mm_prefetch(reinterpret_cast<const char*>(w0 + i + prefetch), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w1 + i + prefetch), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w2 + i + prefetch), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(w3 + i + prefetch), _MM_HINT_T0);
      const __m256 xa = _mm256_loadu_ps(x + i);
      const __m256 xb = _mm256_loadu_ps(x + i + kLanes);
      a0 = _mm256_fmadd_ps(load8(w0 + i), xa, a0);
      a1 = _mm256_fmadd_ps(load8(w1 + i), xa, a1);
      a2 = _mm256_fmadd_ps(load8(w2 + i), xa, a2);
      a3 = _mm256_fmadd_ps(load8(w3 + i), xa, a3);
      b0 = _mm256_fmadd_ps(load8(w0 + i + kLanes), xb, b0);
      b1 = _mm256_fmadd_ps(load8(w1 + i + kLanes), xb, b1);
      b2 = _mm256_fmadd_ps(load8(w2 + i + kLanes), xb, b2);
      b3 = _mm256_fmadd_ps(load8(w3 + i + kLanes), xb, b3);
    }
    for (; i + kLanes <= in; i += kLanes) {
      const __m256 xa = _mm256_loadu_ps(x + i);
      a0 = _mm256_fmadd_ps(load8(w0 + i), xa, a0);
      a1 = _mm256_fmadd_ps(load8(w1 + i), xa, a1);
      a2 = _mm256_fmadd_ps(load8(w2 + i), xa, a2);
      a3 = _mm256_fmadd_ps(load8(w3 + i), xa, a3);
    }
    float s[kRowsAtOnce] = {sum8(_mm256_add_ps(a0, b0)), sum8(_mm256_add_ps(a1, b1)),
                            sum8(_mm256_add_ps(a2, b2)), sum8(_mm256_add_ps(a3, b3))};
    for (; i < in; ++i) {
      s[0] += toFloat(w0[i]) * x[i];
      s[1] += toFloat(w1[i]) * x[i];
      s[2] += toFloat(w2[i]) * x[i];
      s[3] += toFloat(w3[i]) * x[i];
    }
    for (int k = 0; k < kRowsAtOnce; ++k) {
      y[r + k] = (accumulate ? y[r + k] : 0.0f) + s[k] + (bias ? bias[r + k] : 0.0f);
    }
  }
  for (; r < rows; ++r) {
    const std::uint16_t* row = w + r * stride;
    __m256 a = _mm256_setzero_ps();
    int i = 0;
    for (; i + kLanes <= in; i += kLanes) a = _mm256_fmadd_ps(load8(row + i), _mm256_loadu_ps(x + i), a);
    float s = sum8(a);
    for (; i < in; ++i) s += toFloat(row[i]) * x[i];
    y[r] = (accumulate ? y[r] : 0.0f) + s + (bias ? bias[r] : 0.0f);
  }
}

}  // namespace

bool available() {
  // F16C from CPUID leaf 1 (ECX bit 29): not every compiler's
  // __builtin_cpu_supports knows its name. AVX2's check covers the
  // system's saving of the vector registers, which F16C needs too.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

bool toHalfExactly(const float* in, std::size_t count, std::uint16_t* out) {
  return available() && toHalfExactlyAvx2(in, count, out);
}

void matVec(const std::uint16_t* w, int rows, int in, const float* x, const float* bias, float* y,
            bool accumulate) {
  matVecAvx2(w, rows, in, x, bias, y, accumulate);
}

#else

bool available() { return false; }
bool toHalfExactly(const float*, std::size_t, std::uint16_t*) { return false; }
void matVec(const std::uint16_t*, int, int, const float*, const float*, float*, bool) {}

#endif

}  // namespace tolvo::speech::whisper::half
