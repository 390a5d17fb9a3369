// The encoder's fixed-point transform against the A/52 forward transform computed directly in
// double precision, for long blocks and for the interleaved pair of short transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {
namespace ac3enc_transform_test {

// A/52: X[k] = -2/N sum x[n] w[n] cos(2pi/(4N) (2n+1)(2k+1) + pi/4 (2k+1)(1 + alpha)).
std::vector<double> direct(const std::vector<double>& x, int N, int alpha, int n0) {
  // The window comes from the encoder's own table, so this reference checks the transform
  // arithmetic and not the window values.
  const tables& t = tab();
  std::vector<double> X(std::size_t(N / 2));
  for (int k = 0; k < N / 2; ++k) {
    double s = 0;
    for (int n = 0; n < N; ++n) {
      const int wi = N == 512 ? n : n0 + n;  // the short pair windows the whole 512 span
      // Only the rising half of the symmetric window is stored; the falling half is read
      // backwards, so position 300 uses entry 511 - 300 = 211. The division turns Q31 into a
      // fraction.
      const double w = (wi < 256 ? t.window[std::size_t(wi)] : t.window[std::size_t(511 - wi)]) / 2147483648.0;
      // alpha selects the phase: 0 for a long block, -1 for the first short transform, where the
      // second term vanishes, and 1 for the second.
      s += x[std::size_t(n0 + n)] * w *
           std::cos(2 * std::numbers::pi / (4.0 * N) * (2 * n + 1) * (2 * k + 1) +
                    std::numbers::pi / 4 * (2 * k + 1) * (1 + alpha));
    }
    X[std::size_t(k)] = -2.0 / N * s;
  }
  return X;
}

// The switch applies to the second of two blocks, the one whose coefficients are compared.
struct transform_case {
  int blksw;
};

class Ac3encTransform : public ::testing::TestWithParam<transform_case> {};

TEST_P(Ac3encTransform, MatchesTheA52Definition) {
  build_tables();
  state& s = st();
  // Starts from an empty overlap, so results do not depend on tests that ran earlier.
  s.ch[0] = chan_state{};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  std::vector<double> x(512);
  for (auto& v : x) v = u(rng);
  // One transform spans 512 samples, but each call takes 256. Block 0 only puts the first half
  // into the overlap; block 1 adds the second half and yields the coefficients to compare.
  for (int blk = 0; blk < 2; ++blk) {
    for (int i = 0; i < 256; ++i) s.work_dc[std::size_t(i)] = int32_t(x[std::size_t(blk * 256 + i)] * 2147483648.0);
    s.blksw[std::size_t(blk)][0] = int16_t(blk == 1 ? GetParam().blksw : 0);
    ac3enc_mdct(blk, 0);
  }
  std::vector<double> want(256);
  if (GetParam().blksw == 0) {
    want = direct(x, 512, 0, 0);
  } else {
    // The short pair covers samples 0 to 255 and 256 to 511. Their 128 coefficients each are
    // interleaved, the first transform on even bins and the second on odd ones.
    const auto a = direct(x, 256, -1, 0), b = direct(x, 256, 1, 256);
    for (int k = 0; k < 128; ++k) {
      want[std::size_t(2 * k)] = a[std::size_t(k)];
      want[std::size_t(2 * k + 1)] = b[std::size_t(k)];
    }
  }
  // The DC filter halves the input before the transform; fed directly, the output is doubled.
  const double scale = 2.0;
  // err is the largest deviation and ref the largest expected magnitude, so the limit is relative
  // to the peak. dot and gotsq only serve the failure message, where they help to tell a wrong
  // sign or scale from noise.
  double err = 0, ref = 0, dot = 0, gotsq = 0;
  for (int k = 0; k < 256; ++k) {
    const double got = s.coef[1][0][std::size_t(k)] / 2147483648.0;
    err = std::max(err, std::abs(got - want[std::size_t(k)] * scale));
    ref = std::max(ref, std::abs(want[std::size_t(k)]));
    dot += got * want[std::size_t(k)];
    gotsq += got * got;
  }
  // About 2^-23 of the peak as built (each FFT stage rounds once); a transform that lost bits
  // would show in the coded signal, whose noise lies near -90 dB at the highest rates.
  EXPECT_LT(err, ref * 1e-6) << "dot " << dot << " gotsq " << gotsq << " ref " << ref << " c0 "
                             << s.coef[1][0][0] / 2147483648.0 << " want0 " << want[0] << " c1 "
                             << s.coef[1][0][1] / 2147483648.0 << " want1 " << want[1];
}

INSTANTIATE_TEST_SUITE_P(Blocks, Ac3encTransform, ::testing::Values(transform_case{0}, transform_case{1}));


TEST(Ac3encFft, BitReversedForwardTransformScaledByLength) {
  build_tables();
  // The two sizes the encoder uses: 64 points for each short transform and 128 for a long one.
  for (int n : {64, 128}) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    std::vector<double> x(std::size_t(2 * n));
    std::vector<int32_t> buf(std::size_t(2 * n));
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = u(rng);
      // Real and imaginary parts alternate, so n complex points take 2n values.
      buf[i] = int32_t(x[i] * 2147483648.0);
    }
    ac3enc_fft(buf, n);
    const int bits = n == 64 ? 6 : 7;
    double err = 0;
    for (int k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        // Plain DFT sum with a negative exponent, quadratic in n but independent of the tables.
        const double a = -2 * std::numbers::pi * j * k / n;
        re += x[std::size_t(2 * j)] * std::cos(a) - x[std::size_t(2 * j + 1)] * std::sin(a);
        im += x[std::size_t(2 * j)] * std::sin(a) + x[std::size_t(2 * j + 1)] * std::cos(a);
      }
      int r = 0;
      // Output k is found at the bit-reversed position: with 6 bits, k = 1 is read from 32.
      for (int b = 0; b < bits; ++b)
        if (k & (1 << b)) r |= 1 << (bits - 1 - b);
      // The expected sum is divided by n because each stage halves its values: six stages for 64
      // points give 1/64.
      err = std::max(err, std::abs(buf[std::size_t(2 * r)] / 2147483648.0 - re / n));
      err = std::max(err, std::abs(buf[std::size_t(2 * r + 1)] / 2147483648.0 - im / n));
    }
    EXPECT_LT(err, 1e-6) << n;
  }
}

// The butterflies as defined, every product, half and sum saturating, counting the sums that
// saturated: the oracle for inputs loud enough to overflow.
int saturating_fft(std::vector<int32_t>& x, int points) {
  // Works in place and uses the same twiddle table as the encoder, so a comparison covers
  // arithmetic and rounding, not the table.
  const tables& t = tab();
  int clipped = 0;
  auto sat64 = [&clipped](int64_t v) {
    if (v > INT32_MAX || v < INT32_MIN) ++clipped;
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  // Only INT32_MIN times itself leaves the range: 2^62 >> 31 is 2^31, one above INT32_MAX.
  auto mul = [&](int32_t a, int32_t b) { return sat64((int64_t(a) * b) >> 31); };
  // Each stage doubles the groups and halves the span. 128 points run through spans 64, 32 and so
  // on down to 1, seven stages.
  for (int groups = 1, span = points / 2; span >= 1; groups *= 2, span /= 2)
    for (int g = 0; g < groups; ++g) {
      // One twiddle serves a whole group. As the table is in bit-reversed order, group g finds its
      // factor at entry g in each stage.
      const int32_t c = t.tw_fft[std::size_t(2 * g)], s = t.tw_fft[std::size_t(2 * g + 1)];
      for (int j = 0; j < span; ++j) {
        // Offsets count int32_t values, two per point. In group 1 with span 32, p starts at 2 * 64
        // = 128 and q at 192.
        int32_t* p = &x[std::size_t(2 * (g * 2 * span + j))];
        int32_t* q = p + 2 * span;
        // Half of q times (c - i s). Each product is halved before the sum, and moving the shift
        // behind the addition would change the rounding that the exact comparison relies on.
        const int32_t wr = sat64(int64_t(mul(q[0], c) >> 1) + (mul(q[1], s) >> 1));
        const int32_t wi = sat64(int64_t(mul(q[1], c) >> 1) - (mul(q[0], s) >> 1));
        // The new p is held back in ar and ai because the q results below still need the old p.
        const int32_t ar = sat64(int64_t(p[0] >> 1) + wr), ai = sat64(int64_t(p[1] >> 1) + wi);
        q[0] = sat64(int64_t(p[0] >> 1) - wr);
        q[1] = sat64(int64_t(p[1] >> 1) - wi);
        p[0] = ar;
        p[1] = ai;
      }
    }
  return clipped;
}

TEST(Ac3encFft, FullScaleInputSaturatesExactlyAsDefined) {
  build_tables();
  std::mt19937 rng(11);
  int clipped = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Odd trials use 64 points, even ones 128, so both sizes meet loud input.
    const int n = trial % 2 ? 64 : 128;
    std::vector<int32_t> buf(std::size_t(2 * n));
    // Values sit at either end of the range. INT32_MIN itself is included, as it is the one
    // operand whose square saturates in the multiplication.
    for (auto& v : buf) v = (rng() & 1) ? INT32_MAX : INT32_MIN + int32_t(rng() % 3);
    std::vector<int32_t> want = buf;
    clipped += saturating_fft(want, n);
    ac3enc_fft(buf, n);
    // Bit-exact equality: a fast path that rounds or clips at a different point fails here even if
    // the difference is inaudible.
    ASSERT_EQ(buf, want) << "trial " << trial;
  }
  EXPECT_GT(clipped, 0);  // the loud inputs did reach the saturating path
}

// The high-pass sections as defined (each partial sum saturating) against the encoder's, over
// quiet, loud and clipping blocks in a row, so that the state carries across both of its paths.
TEST(Ac3encHighPass, LoudAndQuietBlocksFilterExactlyAsDefined) {
  build_tables();
  // Per section, in order: the factors of y1, y2, x, x1 and x2. The first and fourth are stored at
  // half size and doubled in use, which allows effective values beyond the Q31 range: 0x40c60000
  // is about 0.506 and acts as about 1.012.
  constexpr int32_t k48[2][5] = {{0x32820000, 0x17e10000, 0x2cd1ffff, int32_t(0xd3680000), 0x2cd1ffff},
                                 {0x40c60000, 0x47d40001, 0x3b160001, int32_t(0xc6a2ffff), 0x3b160001}};
  auto sat64 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  auto mul = [&](int32_t a, int32_t b) { return sat64((int64_t(a) * b) >> 31); };
  state& s = st();
  // Selects the 48 kHz filter, which the coefficients above must match.
  s.fscod = 0;
  // Clears the encoder's filter memory so that it starts level with the zeroed oracle state.
  s.ch[0] = chan_state{};
  std::array<int32_t, 8> z{};  // oracle state: y1, y2, x1, x2 per section
  std::mt19937 rng(5);
  const double scales[] = {0.01, 0.45, 1.0, 0.2, 1.0, 0.001};
  for (double scale : scales) {
    std::array<int32_t, kBins> in{}, out{};
    for (int i = 0; i < kBins; ++i) {
      // A random sign on a magnitude that swings between 0 and scale, so that even a loud block
      // has quiet stretches.
      const double v = scale * (std::uniform_real_distribution<double>(-1, 1)(rng) > 0 ? 1 : -1) *
                       (0.5 + 0.5 * std::sin(i * 0.7));
      // Full scale, 1.0 * 2^31, does not fit an int32_t and is clamped to INT32_MAX.
      in[std::size_t(i)] = sat64(int64_t(v * 2147483648.0));
    }
    ac3enc_hpf_block(in, out, 0);
    for (int i = 0; i < kBins; ++i) {
      int32_t x = in[std::size_t(i)];
      for (int sec = 0; sec < 2; ++sec) {
        int32_t* q = z.data() + 4 * sec;
        const int32_t* k = k48[sec];
        // The order of the terms is part of the definition: as each partial sum is clamped,
        // reordering them could change a clipped result.
        int32_t y = sat64(int64_t(mul(k[0], q[0])) * 2);
        y = sat64(int64_t(y) - mul(k[1], q[1]));
        y = sat64(int64_t(y) + mul(k[2], x));
        y = sat64(int64_t(y) + sat64(int64_t(mul(k[3], q[2])) * 2));
        y = sat64(int64_t(y) + mul(k[4], q[3]));
        // The older values must move first; storing y before the shift would lose the previous
        // output.
        q[1] = q[0];
        q[0] = y;
        q[3] = q[2];
        q[2] = x;
        // The output of the first section is the input of the second.
        x = y;
      }
      ASSERT_EQ(out[std::size_t(i)], x) << "scale " << scale << " sample " << i;
    }
  }
}

// Full-scale blocks through the whole transform against its steps as defined (fold, twiddles,
// FFT and output order, every sum saturating), long and short, with the overlap carried.
TEST(Ac3encTransformSaturation, FullScaleBlocksTransformExactlyAsDefined) {
  build_tables();
  const tables& t = tab();
  auto sat64 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  auto mul = [&](int32_t a, int32_t b) { return sat64((int64_t(a) * b) >> 31); };
  auto add = [&](int32_t a, int32_t b) { return sat64(int64_t(a) + b); };
  auto sub = [&](int32_t a, int32_t b) { return sat64(int64_t(a) - b); };
  state& s = st();
  s.ch[0] = chan_state{};
  // The reference's own overlap. It starts at zero like the fresh chan_state and is carried
  // through all blocks, so an early mistake would spread.
  std::array<int32_t, 128> d{};
  std::mt19937 rng(9);
  for (int blk = 0; blk < 12; ++blk) {
    // Blocks 2, 5, 8 and 11 are short, so both directions of switching occur with a filled
    // overlap.
    const int sw = blk % 3 == 2;
    std::array<int32_t, 256> x{};
    for (auto& v : x) v = (rng() & 1) ? INT32_MAX - int32_t(rng() % 1000) : INT32_MIN + int32_t(rng() % 1000);
    s.work_dc = x;
    // Each pass uses block 0 and channel 0; continuity comes only from the channel's overlap.
    s.blksw[0][0] = int16_t(sw);
    ac3enc_mdct(0, 0);
    std::vector<int32_t> z(256);
    const int32_t* w = t.window.data();
    // Folds 256 new samples and 128 saved values into 128 complex points, working outwards from
    // the middle. For i = 0, z[128] is x[0] w[255] + x[255] w[0] and z[129] is d[64], while z[127]
    // and z[126] are filled from x[1], x[254] and d[63]. Each d entry must be read before it is
    // replaced with the value for the next block.
    for (int i = 0; i < 64; ++i) {
      z[std::size_t(128 + 2 * i)] = add(mul(x[std::size_t(2 * i)], w[255 - 2 * i]), mul(x[std::size_t(255 - 2 * i)], w[2 * i]));
      z[std::size_t(129 + 2 * i)] = d[std::size_t(64 + i)];
      d[std::size_t(64 + i)] = sub(mul(x[std::size_t(255 - 2 * i)], w[255 - 2 * i]), mul(x[std::size_t(2 * i)], w[2 * i]));
      z[std::size_t(127 - 2 * i)] = add(mul(x[std::size_t(2 * i + 1)], w[254 - 2 * i]), mul(x[std::size_t(254 - 2 * i)], w[2 * i + 1]));
      z[std::size_t(126 - 2 * i)] = d[std::size_t(63 - i)];
      d[std::size_t(63 - i)] = sub(mul(x[std::size_t(254 - 2 * i)], w[254 - 2 * i]), mul(x[std::size_t(2 * i + 1)], w[2 * i + 1]));
    }
    std::array<int32_t, 256> X{};
    if (!sw) {
      for (int k = 0; k < 128; ++k) {
        // Copies, because both parts of the result need both old values. The result is the negated
        // conjugate of z times (C + i S).
        const int32_t re = z[std::size_t(2 * k)], im = z[std::size_t(2 * k + 1)];
        const int32_t C = t.tw_long[std::size_t(2 * k)], S = t.tw_long[std::size_t(2 * k + 1)];
        z[std::size_t(2 * k)] = sub(mul(im, S), mul(re, C));
        z[std::size_t(2 * k + 1)] = add(mul(re, S), mul(im, C));
      }
      saturating_fft(z, 128);
      for (int k = 0; k < 128; ++k) {
        // The FFT leaves its output in bit-reversed order, so bin k is fetched from there while
        // the twiddle is taken in natural order.
        const int j = t.bitrev[std::size_t(k)];
        const int32_t re = z[std::size_t(2 * j)], im = z[std::size_t(2 * j + 1)];
        const int32_t C = t.tw_long[std::size_t(2 * k)], S = t.tw_long[std::size_t(2 * k + 1)];
        // Even bins fill upwards and odd bins downwards: k = 0 gives 0 and 255, k = 127 gives 254
        // and 1.
        X[std::size_t(2 * k)] = sub(mul(im, C), mul(re, S));
        X[std::size_t(255 - 2 * k)] = add(mul(re, C), mul(im, S));
      }
    } else {
      for (int k = 0; k < 64; ++k) {
        const std::size_t p = std::size_t(2 * k), q = std::size_t(2 * (64 + k));
        const int32_t C = t.tw_short[std::size_t(2 * k)], S = t.tw_short[std::size_t(2 * k + 1)];
        // All four values are read first, since each output mixes a part from the lower half with
        // one from the upper half.
        const int32_t pr = z[p], pi = z[p + 1], qr = z[q], qi = z[q + 1];
        z[p] = sub(mul(qi, S), mul(pr, C));
        z[p + 1] = add(mul(pr, S), mul(qi, C));
        z[q] = sub(mul(pi, S), mul(qr, C));
        z[q + 1] = add(mul(qr, S), mul(pi, C));
      }
      // From here the halves are two independent 64-point transforms.
      std::vector<int32_t> lo(z.begin(), z.begin() + 128), hi(z.begin() + 128, z.end());
      saturating_fft(lo, 64);
      saturating_fft(hi, 64);
      for (int k = 0; k < 64; ++k) {
        // The table reverses 7 bits, and bitrev7(2k) equals the 6-bit reversal of k. Doubling it
        // gives the offset of the real part: k = 1 reads entry 2, which is 32, so j = 64.
        const std::size_t j = std::size_t(2 * t.bitrev[std::size_t(2 * k)]);
        const int32_t C = t.tw_short[std::size_t(2 * k)], S = t.tw_short[std::size_t(2 * k + 1)];
        // lo supplies the even bins and hi the odd ones, each from both ends: k = 0 gives 0 and
        // 254 from lo, 1 and 255 from hi; k = 63 gives 252 and 2, 253 and 3. That is the
        // interleaving of the short pair.
        X[std::size_t(4 * k)] = sub(mul(lo[j + 1], C), mul(lo[j], S));
        X[std::size_t(255 - 4 * k)] = add(mul(hi[j], C), mul(hi[j + 1], S));
        X[std::size_t(4 * k + 1)] = sub(mul(hi[j + 1], C), mul(hi[j], S));
        X[std::size_t(254 - 4 * k)] = add(mul(lo[j], C), mul(lo[j + 1], S));
      }
    }
    ASSERT_EQ(s.coef[0][0], X) << "block " << blk;
    // Comparing the overlap too pins a folding error to the block that caused it, not to the one
    // after.
    ASSERT_EQ(s.ch[0].overlap, d) << "block " << blk;
  }
}

}  // namespace ac3enc_transform_test
}  // namespace codec::ac3e
