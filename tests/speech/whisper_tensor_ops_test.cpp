// The network's arithmetic against plain double-precision loops: exp and
// GELU over their whole range, softmax with and without the causal mask,
// layer norm, the products split by rows and by columns over pools of
// several sizes (odd sizes, so that every slice boundary is exercised), and
// the half-precision copies and products of the decoder's steps.

#include "speech/whisper/half_kernels.h"
#include "speech/whisper/tensor_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tolvo::speech::whisper {
namespace {

std::vector<float> randomFloats(std::size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

TEST(WhisperTensorOps, ExpIsWithinAFewUlpsAndZeroBelowTheRange) {
  std::vector<float> x;
  for (float v = -87.0f; v <= 88.0f; v += 0.0137f) x.push_back(v);
  x.push_back(0.0f);
  x.push_back(-1e-8f);
  std::vector<float> y = x;
  ops::expInPlace(y.data(), y.size());  // the count is not a multiple of the vector width
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(static_cast<double>(x[i]));
    worst = std::max(worst, std::fabs(y[i] - want) / want);
  }
  EXPECT_LT(worst, 5e-7);
  std::vector<float> low = {-87.5f, -100.0f, -1e30f, -INFINITY, -90.0f};
  ops::expInPlace(low.data(), low.size());
  for (float v : low) EXPECT_EQ(v, 0.0f);
}

TEST(WhisperTensorOps, GeluMatchesTheErfForm) {
  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.00731f) x.push_back(v);
  std::vector<float> y = x;
  ThreadPool pool(3);
  ops::gelu(pool, y.data(), y.size());
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    worst = std::max(worst, std::fabs(y[i] - want) / std::max(1.0, std::fabs(v)));
  }
  EXPECT_LT(worst, 3e-7);
}

TEST(WhisperTensorOps, SoftmaxRowsWithAndWithoutTheCausalMask) {
  const int rows = 5, cols = 37, ld = 41;
  for (int firstValid : {0, 1, 30}) {
    SCOPED_TRACE(firstValid);
    std::vector<float> x = randomFloats(static_cast<std::size_t>(rows) * ld, 20.0f, 7);
    const std::vector<float> in = x;
    ops::softmaxRows(x.data(), rows, cols, ld, firstValid);
    for (int r = 0; r < rows; ++r) {
      const int valid = firstValid > 0 ? std::min(cols, firstValid + r) : cols;
      double top = -1e30, sum = 0;
      for (int i = 0; i < valid; ++i) top = std::max<double>(top, in[r * ld + i]);
      for (int i = 0; i < valid; ++i) sum += std::exp(in[r * ld + i] - top);
      for (int i = 0; i < cols; ++i) {
        const double want = i < valid ? std::exp(in[r * ld + i] - top) / sum : 0.0;
        EXPECT_NEAR(x[r * ld + i], want, 1e-6) << "row " << r << " column " << i;
      }
      for (int i = cols; i < ld; ++i) EXPECT_EQ(x[r * ld + i], in[r * ld + i]) << "past the row";
    }
  }
}

TEST(WhisperTensorOps, LayerNormMatchesItsDefinition) {
  const int rows = 70, d = 45;
  const auto x = randomFloats(static_cast<std::size_t>(rows) * d, 3.0f, 1);
  const auto gain = randomFloats(d, 2.0f, 2);
  const auto bias = randomFloats(d, 1.0f, 3);
  ThreadPool pool(4);
  std::vector<float> y(x.size());
  ops::layerNorm(pool, x.data(), rows, d, gain.data(), bias.data(), y.data());
  for (int r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (int i = 0; i < d; ++i) mean += x[r * d + i];
    mean /= d;
    for (int i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
    var /= d;
    for (int i = 0; i < d; ++i) {
      const double want = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * gain[i] + bias[i];
      ASSERT_NEAR(y[r * d + i], want, 1e-5) << "row " << r;
    }
  }
}

TEST(WhisperTensorOps, LinearSplitsByRowsAndByColumns) {
  struct Case {
    int rows, in, out;
  };
  // One row and three rows are split by output columns (out not a multiple
  // of the column grain), 64 rows by rows, 2 x 3 x 5 not at all.
  const Case cases[] = {{1, 300, 1001}, {3, 70, 333}, {64, 70, 101}, {2, 3, 5}};
  for (int threads : {1, 2, 3, 7}) {
    ThreadPool pool(threads);
    for (const Case& c : cases) {
      for (bool withBias : {false, true}) {
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(testing::Message() << threads << " threads, " << c.rows << "x" << c.in << "x"
                                          << c.out << (withBias ? " bias" : "")
                                          << (accumulate ? " accumulate" : ""));
          const auto x = randomFloats(static_cast<std::size_t>(c.rows) * c.in, 1.0f, 4);
          const auto w = randomFloats(static_cast<std::size_t>(c.out) * c.in, 1.0f, 5);
          const auto b = randomFloats(c.out, 1.0f, 6);
          const auto start = randomFloats(static_cast<std::size_t>(c.rows) * c.out, 1.0f, 8);
          std::vector<float> y = start;
          ops::linear(pool, {w.data(), withBias ? b.data() : nullptr, c.in, c.out}, x.data(),
                      c.rows, y.data(), accumulate);
          for (int r = 0; r < c.rows; ++r) {
            for (int o = 0; o < c.out; ++o) {
              double want = (accumulate ? start[r * c.out + o] : 0.0) + (withBias ? b[o] : 0.0);
              for (int i = 0; i < c.in; ++i) want += double(x[r * c.in + i]) * w[o * c.in + i];
              ASSERT_NEAR(y[r * c.out + o], want, 1e-4) << "row " << r << " output " << o;
            }
          }
        }
      }
    }
  }
}

// Values that half precision holds exactly are copied bit for bit; one
// that it does not hold makes the copy fail.
TEST(WhisperTensorOps, HalfCopiesOnlyExactValues) {
  std::vector<float> exact = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, std::ldexp(1.0f, -24),
                              std::ldexp(3.0f, -20), INFINITY, -INFINITY, 0.333251953125f};
  for (int i = 0; i < 40; ++i) exact.push_back(std::ldexp(static_cast<float>(i - 20), -(i % 9)));
  std::vector<std::uint16_t> halves(exact.size());
  if (!half::available()) {
    // Without the kernels nothing is copied: the steps use single precision.
    EXPECT_FALSE(half::toHalfExactly(exact.data(), exact.size(), halves.data()));
    return;
  }
  ASSERT_TRUE(half::toHalfExactly(exact.data(), exact.size(), halves.data()));
  EXPECT_EQ(halves[0], 0x0000);
  EXPECT_EQ(halves[1], 0x8000);
  EXPECT_EQ(halves[2], 0x3C00);
  EXPECT_EQ(halves[4], 0x7BFF);
  EXPECT_EQ(halves[5], 0x0001);
  EXPECT_EQ(halves[7], 0x7C00);
  // Each inexact value, in the vector part and in the tail of the copy.
  for (float bad : {0.1f, 65520.0f, std::ldexp(1.0f, -26), 1.0f + std::ldexp(1.0f, -12)}) {
    for (std::size_t at : {std::size_t{3}, exact.size() - 1}) {
      std::vector<float> values = exact;
      values[at] = bad;
      EXPECT_FALSE(half::toHalfExactly(values.data(), values.size(), halves.data()))
          << bad << " at " << at;
    }
  }
}

// (Only where the processor has the kernels; elsewhere the copies are
// never made, as the test above checks.)
TEST(WhisperTensorOps, HalfProductsMatchSinglePrecision) {
  if (!half::available()) return;
  // Rows not a multiple of four, inputs not a multiple of sixteen or eight.
  for (int rows : {1, 3, 4, 37}) {
    for (int in : {5, 8, 24, 100, 384}) {
      SCOPED_TRACE(testing::Message() << rows << " x " << in);
      std::vector<float> w = randomFloats(static_cast<std::size_t>(rows) * in, 1.0f, 9);
      for (float& v : w) v = std::round(v * 1024.0f) / 1024.0f;  // exact in half precision
      std::vector<std::uint16_t> wh(w.size());
      ASSERT_TRUE(half::toHalfExactly(w.data(), w.size(), wh.data()));
      const auto x = randomFloats(in, 1.0f, 10);
      const auto bias = randomFloats(rows, 1.0f, 11);
      const auto start = randomFloats(rows, 1.0f, 12);
      for (bool accumulate : {false, true}) {
        std::vector<float> y = start;
        half::matVec(wh.data(), rows, in, x.data(), bias.data(), y.data(), accumulate);
        for (int r = 0; r < rows; ++r) {
          double want = (accumulate ? start[r] : 0.0) + bias[r];
          for (int i = 0; i < in; ++i) want += double(w[r * in + i]) * x[i];
          ASSERT_NEAR(y[r], want, 1e-4) << "row " << r;
        }
      }
      // Through linear(), one row split over a pool by columns.
      ThreadPool pool(3);
      std::vector<float> y(rows), reference(rows);
      ops::linear(pool, {w.data(), bias.data(), in, rows, wh.data()}, x.data(), 1, y.data());
      ops::linear(pool, {w.data(), bias.data(), in, rows, nullptr}, x.data(), 1, reference.data());
      for (int r = 0; r < rows; ++r) EXPECT_NEAR(y[r], reference[r], 1e-4);
    }
  }
}

}  // namespace
}  // namespace tolvo::speech::whisper
