#include "src/codec/common/fft_q31.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_q31.h"

namespace codec {
namespace {

TEST(FftQ31, MatchesADoubleDftForEverySize) {
  std::mt19937 rng(3);
  for (int log2n = 1; log2n <= fft_max_log2; ++log2n) {
    const int n = 1 << log2n;
    std::vector<int32_t> v(std::size_t(2 * n));
    std::vector<std::complex<double>> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[std::size_t(2 * i)] = int32_t(rng()) >> 2;
      v[std::size_t(2 * i + 1)] = int32_t(rng()) >> 2;
      x[std::size_t(i)] = {double(v[std::size_t(2 * i)]), double(v[std::size_t(2 * i + 1)])};
    }
    const int e = fft_cplx_q31(v.data(), log2n);
    double err = 0, ref_max = 0;
    for (int k = 0; k < n; ++k) {
      std::complex<double> s = 0;
      for (int i = 0; i < n; ++i) s += x[std::size_t(i)] * std::polar(1.0, -2 * M_PI * i * k / n);
      std::complex<double> got(std::ldexp(v[std::size_t(2 * k)], e), std::ldexp(v[std::size_t(2 * k + 1)], e));
      err = std::max(err, std::abs(got - s));
      ref_max = std::max(ref_max, std::abs(s));
    }
    EXPECT_LT(err / ref_max, 1e-6) << "size " << n;
  }
}

TEST(FftQ31, BlockScalingHalvesOnlyWhereNeeded) {
  // An impulse does not grow through the stages: a full-scale one needs the first stage's
  // halving and one more (its results then keep the two bits a complex butterfly can use);
  // at 1/256 of full scale only the first stage halves.
  struct Case {
    int32_t impulse;
    int exponent;
  } cases[] = {{INT32_MAX, 2}, {INT32_MAX / 256, 1}};
  for (const auto& c : cases) {
    std::vector<int32_t> v(512, 0);
    v[0] = c.impulse;
    EXPECT_EQ(fft_cplx_q31(v.data(), 8), c.exponent) << c.impulse;
    EXPECT_EQ(fft_cplx_q31(std::vector<int32_t>(512, 0).data(), 8, fft_scale_always), 8);
  }
}

TEST(FftQ31, StagesInPiecesEqualTheWholeTransform) {
  // A caller that runs the stages in pieces, carrying the magnitudes between them, gets the
  // very same values and exponent as the whole transform, loud or quiet.
  std::mt19937 rng(5);
  for (int shift : {0, 1, 9}) {
    for (int log2n : {6, 7, 9}) {
      const int n = 1 << log2n;
      std::vector<int32_t> v(std::size_t(2 * n));
      for (auto& x : v) x = int32_t(rng()) >> shift;
      std::vector<int32_t> whole = v, parts(v.size());
      const int e_whole = fft_cplx_q31(whole.data(), log2n);
      const uint16_t* rev = fft_bitrev(log2n);
      for (int i = 0; i < n; ++i) {
        parts[std::size_t(2 * rev[i])] = v[std::size_t(2 * i)];
        parts[std::size_t(2 * rev[i] + 1)] = v[std::size_t(2 * i + 1)];
      }
      uint32_t used = 0;
      for (int32_t x : parts) used |= uint32_t(x ^ (x >> 31));
      int e = fft_cplx_q31_stages(parts.data(), log2n, fft_scale_cond, 1, 2, &used);
      e += fft_cplx_q31_stages(parts.data(), log2n, fft_scale_cond, 3, log2n, &used);
      EXPECT_EQ(e, e_whole) << n << " shift " << shift;
      EXPECT_EQ(parts, whole) << n << " shift " << shift;
    }
  }
}

TEST(FixedQ31, RoundingAndShiftsNeverWrap) {
  struct Case {
    int32_t in;
    int16_t out;
  } rounds[] = {{0x7fff0000, 0x7fff}, {INT32_MAX, 0x7fff}, {0x7ffeffff, 0x7fff}, {INT32_MIN, -32768},
                {0x00008000, 1},      {-0x8000, -1}, {-0x18000, -2}};
  for (const auto& c : rounds) EXPECT_EQ(round_q31_to_16(c.in), c.out) << c.in;
  // Shift counts of 32 and more are clamped rather than reaching the hardware shift.
  EXPECT_EQ(shift_sat(1, 40), INT32_MAX);
  EXPECT_EQ(shift_sat(-1, 40), INT32_MIN);
  EXPECT_EQ(shift_sat(INT32_MIN, -40), -1);
  EXPECT_EQ(shift_sat(12345, -200), 0);
  EXPECT_EQ(shr_clamp(-5, 99), -1);
  int32_t v[3] = {0, 1 << 20, -(1 << 10)};
  EXPECT_EQ(vec_headroom(v, 3), 10);
  int e = 0;
  vec_normalise(v, 3, &e);
  EXPECT_EQ(e, -10);
  EXPECT_EQ(v[1], 1 << 30);
}

}  // namespace
}  // namespace codec
