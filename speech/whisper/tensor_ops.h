#pragma once
// The network's arithmetic on row-major float matrices: products through
// the BLAS, and the element-wise steps (layer norm, GELU, softmax) in loops
// of our own that split long work over a few threads.
//
// Threads: every function is reentrant; `threads` bounds the threads the
// element-wise loops start (the BLAS keeps its own count, set once with
// setBlasThreads).

#include <cstddef>

namespace tolvo::speech::whisper::ops {

// The BLAS's thread count for the whole process.
void setBlasThreads(int threads);

// A weight matrix of the network: `out` rows of `in` floats (the layout of
// a torch Linear's weight), with an optional bias of `out` floats.
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;
  int in = 0;
  int out = 0;
};

// y[rows][out] = x[rows][in] · weightᵀ + bias; with `accumulate`, y gains
// that product instead (a residual connection). x and y may not overlap.
void linear(const Linear& layer, const float* x, int rows, float* y, bool accumulate = false);

// C[m][n] = alpha · A[m][k] · B[n][k]ᵀ (+ beta · C), with leading
// dimensions lda, ldb, ldc: the attention scores of one head.
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
            float beta, float* c, int ldc);

// C[m][n] = A[m][k] · B[k][n], with leading dimensions: the attention's
// weighted sum of one head's values.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
            int ldc);

// y = layer norm of each row of x (d floats) with gain and bias; eps 1e-5.
// x and y may be the same.
void layerNorm(const float* x, int rows, int d, const float* gain, const float* bias, float* y,
               int threads);

// x = 0.5 x (1 + erf(x / sqrt 2)), in place.
void gelu(float* x, std::size_t count, int threads);

// Each row of x (`cols` floats, rows `ld` apart) becomes its softmax over
// its first valid(row) entries, where valid(row) = min(cols, firstValid +
// row) when firstValid > 0 (a causal mask) and cols otherwise; the masked
// entries become 0.
void softmaxRows(float* x, int rows, int cols, int ld, int firstValid, int threads);

// x[i] += y[i].
void addInPlace(float* x, const float* y, std::size_t count);

// Runs body(begin, end) over [0, count) split into up to `threads` parts,
// one on the calling thread; small counts (below minPerThread per part)
// use fewer parts.
template <typename Body>
void parallelFor(std::size_t count, int threads, std::size_t minPerThread, Body&& body);

// exp(x) for each float, within a few units in the last place, in a loop
// the compiler vectorises; below about -87 the result is 0.
void expInPlace(float* x, std::size_t count);

}  // namespace tolvo::speech::whisper::ops

#include "speech/whisper/tensor_ops_inl.h"
