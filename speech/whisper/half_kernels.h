#pragma once
// Matrix-vector products over weights kept in half precision, for the
// decoder's steps, whose time goes into reading the weights: half the
// bytes, half the time. The published Whisper weights are half-precision
// values stored as floats, so the copy loses nothing; a tensor with any
// value that half precision cannot hold exactly is not copied
// (toHalfExactly fails) and stays in single precision.
//
// The kernels need AVX2, FMA and F16C (x86-64 since 2013); available()
// says whether this processor has them. Without them nothing is copied.
//
// Threads: all functions are reentrant.

#include <cstddef>
#include <cstdint>

namespace tolvo::speech::whisper::half {

bool available();

// Writes the half-precision value of each float to out; false (out then
// undefined) as soon as one is not exactly representable. Requires
// available().
bool toHalfExactly(const float* in, std::size_t count, std::uint16_t* out);

// y[r] = (accumulate ? y[r] : 0) + sum_i w[r][i] x[i] + (bias ? bias[r] : 0)
// for r in [0, rows), w row-major with `in` halves per row. Requires
// available().
void matVec(const std::uint16_t* w, int rows, int in, const float* x, const float* bias,
            float* y, bool accumulate);

}  // namespace tolvo::speech::whisper::half
