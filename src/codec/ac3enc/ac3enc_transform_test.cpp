// The encoder's fixed-point transform against the A/52 forward transform computed directly in
// double precision, for long blocks and for the interleaved pair of short transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {
namespace {

// A/52: X[k] = -2/N sum x[n] w[n] cos(2pi/(4N) (2n+1)(2k+1) + pi/4 (2k+1)(1 + alpha)).
std::vector<double> direct(const std::vector<double>& x, int N, int alpha, int n0) {
  const tables& t = tab();
  std::vector<double> X(std::size_t(N / 2));
  for (int k = 0; k < N / 2; ++k) {
    double s = 0;
    for (int n = 0; n < N; ++n) {
      const int wi = N == 512 ? n : n0 + n;  // the short pair windows the whole 512 span
      const double w = (wi < 256 ? t.window[std::size_t(wi)] : t.window[std::size_t(511 - wi)]) / 2147483648.0;
      s += x[std::size_t(n0 + n)] * w *
           std::cos(2 * std::numbers::pi / (4.0 * N) * (2 * n + 1) * (2 * k + 1) +
                    std::numbers::pi / 4 * (2 * k + 1) * (1 + alpha));
    }
    X[std::size_t(k)] = -2.0 / N * s;
  }
  return X;
}

struct transform_case {
  int blksw;
};

class Ac3encTransform : public ::testing::TestWithParam<transform_case> {};

TEST_P(Ac3encTransform, MatchesTheA52Definition) {
  build_tables();
  state& s = st();
  s.ch[0] = chan_state{};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  std::vector<double> x(512);
  for (auto& v : x) v = u(rng);
  for (int blk = 0; blk < 2; ++blk) {
    for (int i = 0; i < 256; ++i) s.work_dc[std::size_t(i)] = int32_t(x[std::size_t(blk * 256 + i)] * 2147483648.0);
    s.blksw[std::size_t(blk)][0] = int16_t(blk == 1 ? GetParam().blksw : 0);
    ac3enc_mdct(blk, 0);
  }
  std::vector<double> want(256);
  if (GetParam().blksw == 0) {
    want = direct(x, 512, 0, 0);
  } else {
    const auto a = direct(x, 256, -1, 0), b = direct(x, 256, 1, 256);
    for (int k = 0; k < 128; ++k) {
      want[std::size_t(2 * k)] = a[std::size_t(k)];
      want[std::size_t(2 * k + 1)] = b[std::size_t(k)];
    }
  }
  // The DC filter halves the input before the transform; fed directly, the output is doubled.
  const double scale = 2.0;
  double err = 0, ref = 0, dot = 0, gotsq = 0;
  for (int k = 0; k < 256; ++k) {
    const double got = s.coef[1][0][std::size_t(k)] / 2147483648.0;
    err = std::max(err, std::abs(got - want[std::size_t(k)] * scale));
    ref = std::max(ref, std::abs(want[std::size_t(k)]));
    dot += got * want[std::size_t(k)];
    gotsq += got * got;
  }
  EXPECT_LT(err, ref * 1e-3) << "dot " << dot << " gotsq " << gotsq << " ref " << ref << " c0 "
                             << s.coef[1][0][0] / 2147483648.0 << " want0 " << want[0] << " c1 "
                             << s.coef[1][0][1] / 2147483648.0 << " want1 " << want[1];
}

INSTANTIATE_TEST_SUITE_P(Blocks, Ac3encTransform, ::testing::Values(transform_case{0}, transform_case{1}));

}  // namespace
}  // namespace codec::ac3e

namespace codec::ac3e {
namespace {

TEST(Ac3encFft, BitReversedForwardTransformScaledByLength) {
  build_tables();
  for (int n : {64, 128}) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    std::vector<double> x(std::size_t(2 * n));
    std::vector<int32_t> buf(std::size_t(2 * n));
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = u(rng);
      buf[i] = int32_t(x[i] * 2147483648.0);
    }
    ac3enc_fft(buf, n);
    const int bits = n == 64 ? 6 : 7;
    double err = 0;
    for (int k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        const double a = -2 * std::numbers::pi * j * k / n;
        re += x[std::size_t(2 * j)] * std::cos(a) - x[std::size_t(2 * j + 1)] * std::sin(a);
        im += x[std::size_t(2 * j)] * std::sin(a) + x[std::size_t(2 * j + 1)] * std::cos(a);
      }
      int r = 0;
      for (int b = 0; b < bits; ++b)
        if (k & (1 << b)) r |= 1 << (bits - 1 - b);
      err = std::max(err, std::abs(buf[std::size_t(2 * r)] / 2147483648.0 - re / n));
      err = std::max(err, std::abs(buf[std::size_t(2 * r + 1)] / 2147483648.0 - im / n));
    }
    EXPECT_LT(err, 1e-6) << n;
  }
}

}  // namespace
}  // namespace codec::ac3e
