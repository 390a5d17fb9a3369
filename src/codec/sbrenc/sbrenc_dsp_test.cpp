// The encoder's signal kernels against the standard's formulas in double precision: the 64-band
// complex analysis bank (fast form) and the 2:1 decimator (symmetric, phase-split form).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_data.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {
namespace sbrenc_dsp_test {

std::vector<int16_t> signal(const std::string& kind, int n) {
  std::vector<int16_t> v(std::size_t(n), 0);
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(int32_t(seed) >> 16);
    double x = 0;
    if (kind == "noise") x = noise;
    else if (kind == "loud_sine") x = 32767 * std::sin(0.37 * i);
    else if (kind == "quiet") x = noise / 4096;
    else if (kind == "full_square") x = (i / 37) % 2 ? 32767 : -32768;
    v[std::size_t(i)] = int16_t(std::clamp(std::lround(x), -32768L, 32767L));
  }
  return v;
}

// X(k) = 2^9 sum_n u(n) e^(j pi (k+.5)(2n-1)/128), u(n) = sum_j x(n + 128 j) c(n + 128 j), x(n)
// the newest sample at n = 0 (the values are the Q9 window products' sums).
TEST(SbrencQmf, AnalysisMatchesTheStandardSums) {
  const double* c = data::sbr_qmf_window.v;
  for (const std::string kind : {"noise", "loud_sine", "quiet", "full_square"}) {
    SCOPED_TRACE(kind);
    const int slots = 24;
    const auto in = signal(kind, 64 * slots);
    std::array<int32_t, 640> delay{};
    std::vector<int16_t> hist(640, 0);
    double err2 = 0, sig2 = 0, max_err = 0;
    for (int l = 0; l < slots; ++l) {
      std::array<int32_t, 64> re{}, im{};
      sbrenc_qmf_analysis(delay.data(), in.data() + 64 * l, 1, re.data(), im.data());
      hist.erase(hist.begin(), hist.begin() + 64);
      hist.insert(hist.end(), in.begin() + 64 * l, in.begin() + 64 * (l + 1));
      std::array<double, 128> u{};
      for (int n = 0; n < 128; ++n)
        for (int j = 0; j < 5; ++j) u[std::size_t(n)] += hist[std::size_t(639 - n - 128 * j)] * c[n + 128 * j];
      for (int k = 0; k < 64; ++k) {
        std::complex<double> x = 0;
        for (int n = 0; n < 128; ++n)
          x += 512.0 * u[std::size_t(n)] * std::polar(1.0, M_PI / 128 * (k + 0.5) * (2 * n - 1));
        const double e = std::hypot(re[std::size_t(k)] - x.real(), im[std::size_t(k)] - x.imag());
        err2 += e * e;
        sig2 += std::norm(x);
        max_err = std::max(max_err, e);
      }
    }
    // Within the 24-bit resolution of the transform on loud signals (far below the samples'
    // own 16 bits), and within two units on a quiet one, whose values must not drown in the
    // rounding of the window products.
    const double rms = std::sqrt(sig2 / (64.0 * slots));
    EXPECT_LT(10 * std::log10(err2 / sig2), kind == "quiet" ? -80.0 : -110.0);
    EXPECT_LT(max_err, 1e-5 * rms + 2.0);
  }
}

TEST(SbrencQmf, SilenceGivesExactZeros) {
  std::array<int32_t, 640> delay{};
  std::array<int16_t, 64> in{};
  std::array<int32_t, 64> re, im;
  re.fill(1);
  im.fill(1);
  sbrenc_qmf_analysis(delay.data(), in.data(), 1, re.data(), im.data());
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(re[std::size_t(k)], 0);
    EXPECT_EQ(im[std::size_t(k)], 0);
  }
}

// The delay line carries over: a signal decimated in chunks of any even size, in place or into a
// separate buffer, gives the same samples as in one go.
TEST(SbrencDownsampler, ChunksAndInPlaceGiveTheSameSamples) {
  const auto in = signal("noise", 4096);
  auto whole = in;
  sbrenc_downsampler_t d;
  sbrenc_downsampler_init(&d);
  ASSERT_EQ(sbrenc_downsample(&d, whole.data(), 4096, 1, whole.data()), 2048);
  for (int chunk : {2, 46, 50, 1024}) {
    SCOPED_TRACE(chunk);
    sbrenc_downsampler_init(&d);
    std::vector<int16_t> out(2048);
    int done = 0;
    for (int at = 0; at < 4096; at += chunk) {
      const int n = std::min(chunk, 4096 - at);
      done += sbrenc_downsample(&d, in.data() + at, n, 1, out.data() + at / 2);
    }
    EXPECT_EQ(done, 2048);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
  }
}

}  // namespace sbrenc_dsp_test
}  // namespace codec
