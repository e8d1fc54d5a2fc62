// The network's arithmetic against plain double-precision loops: exp and
// GELU over their whole range, softmax with and without the causal mask,
// layer norm, and the products split by rows and by columns over pools of
// several sizes (odd sizes, so that every slice boundary is exercised).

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

}  // namespace
}  // namespace tolvo::speech::whisper
