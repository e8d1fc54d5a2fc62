#pragma once
// The network's arithmetic on row-major float matrices: products through
// the BLAS, and the element-wise steps (layer norm, GELU, softmax) in loops
// of our own, the larger ones split over a ThreadPool.
//
// The BLAS runs single-threaded (useSingleThreadedBlas); the pool splits
// a product into slices instead, each one BLAS call on one thread.
//
// Threads: every function is reentrant.

#include "speech/whisper/thread_pool.h"

#include <cstddef>
#include <cstdint>

namespace tolvo::speech::whisper::ops {

// Sets the process's BLAS to one thread per call.
void useSingleThreadedBlas();

// A weight matrix of the network: `out` rows of `in` floats (the layout of
// a torch Linear's weight), with an optional bias of `out` floats.
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;
  int in = 0;
  int out = 0;
  // The same weights in half precision (half_kernels.h), when they are
  // exactly half-precision values and this processor has the kernels:
  // one-row products read these.
  const std::uint16_t* weightHalf = nullptr;
};

// y[rows][out] = x[rows][in] · weightᵀ + bias; with `accumulate`, y gains
// that product instead (a residual connection). x and y may not overlap.
// Many rows are split by rows, few by output columns.
void linear(ThreadPool& pool, const Linear& layer, const float* x, int rows, float* y,
            bool accumulate = false);

// C[m][n] = alpha · A[m][k] · B[n][k]ᵀ (+ beta · C), with leading
// dimensions lda, ldb, ldc, on the calling thread: one head's scores.
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
            float beta, float* c, int ldc);

// C[m][n] = A[m][k] · B[k][n], with leading dimensions, on the calling
// thread: one head's weighted sum of values.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
            int ldc);

// y = layer norm of each row of x (d floats) with gain and bias; eps 1e-5.
// x and y may be the same.
void layerNorm(ThreadPool& pool, const float* x, int rows, int d, const float* gain,
               const float* bias, float* y);

// x = 0.5 x (1 + erf(x / sqrt 2)), in place (erf within 1.5e-7).
void gelu(ThreadPool& pool, float* x, std::size_t count);

// Each row of x (`cols` floats, rows `ld` apart) becomes its softmax over
// its first valid(row) entries, where valid(row) = min(cols, firstValid +
// row) when firstValid > 0 (a causal mask) and cols otherwise; the masked
// entries become 0. On the calling thread.
void softmaxRows(float* x, int rows, int cols, int ld, int firstValid);

// x[i] += y[i].
void addInPlace(float* x, const float* y, std::size_t count);

// exp(x) for each float, within a few units in the last place; below
// about -87.3 the result is 0.
void expInPlace(float* x, std::size_t count);

}  // namespace tolvo::speech::whisper::ops
