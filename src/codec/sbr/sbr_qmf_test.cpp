#include "src/codec/sbr/sbr_qmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec_data.h"

namespace codec {
namespace {

// Runs the 32-band analysis and a synthesis of `bands` bands over a core signal; the upper
// 32 bands of the 64-band synthesis stay empty, as without SBR data.
std::vector<int32_t> round_trip(const std::vector<int32_t>& in, int bands, const sbr_qmf_mode_t* mode) {
  sbr_qmf_ana_t a;
  sbr_qmf_syn_t s;
  sbr_qmf_ana_init(&a, mode);
  sbr_qmf_syn_init(&s, bands, mode);
  std::vector<int32_t> out;
  int32_t re[64] = {}, im[64] = {}, o[64];
  for (std::size_t slot = 0; slot + 32 <= in.size(); slot += 32) {
    sbr_qmf_analysis(&a, &in[slot], re, im);
    sbr_qmf_synthesis(&s, re, im, o);
    out.insert(out.end(), o, o + bands);
  }
  return out;
}

// Signal-to-error ratio of out against a sine of frequency f (cycles per output sample) at the
// best integer delay.
double best_snr_db(const std::vector<int32_t>& out, double amp, double f) {
  double best = -1e9;
  for (int d = 0; d < 1400; ++d) {
    double sig = 0, err = 0;
    for (std::size_t n = 2000; n < out.size(); ++n) {
      double ref = amp * std::sin(2 * M_PI * f * (double(n) - d));
      sig += ref * ref;
      err += (out[n] - ref) * (out[n] - ref);
    }
    best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-9)));
  }
  return best;
}

TEST(SbrQmf, AnalysisThenSynthesisReproducesTheCoreSignal) {
  struct Case {
    int bands;
    const sbr_qmf_mode_t* mode;
    double freq;  // cycles per core sample
  } cases[] = {
      {64, &sbr_qmf_complex, 1000.0 / 44100}, {64, &sbr_qmf_complex, 5000.0 / 44100},
      {64, &sbr_qmf_complex, 12000.0 / 44100}, {64, &sbr_qmf_complex, 300.0 / 44100},
      {64, &sbr_qmf_real, 1000.0 / 44100},    {64, &sbr_qmf_real, 12000.0 / 44100},
      {64, &sbr_qmf_real, 300.0 / 44100},     {32, &sbr_qmf_complex, 1000.0 / 44100},
      {32, &sbr_qmf_complex, 12000.0 / 44100}, {32, &sbr_qmf_real, 5000.0 / 44100},
      {32, &sbr_qmf_real, 15000.0 / 44100},
  };
  for (const auto& c : cases) {
    const double amp = double(1 << 29);
    std::vector<int32_t> in(32 * 160);
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = int32_t(amp * std::sin(2 * M_PI * c.freq * double(n)));
    const auto out = round_trip(in, c.bands, c.mode);
    ASSERT_EQ(out.size(), in.size() * std::size_t(c.bands) / 32);
    // 64 bands: the same sine at twice the rate (half the frequency per output sample).
    const double f_out = c.bands == 64 ? c.freq / 2 : c.freq;
    EXPECT_GT(best_snr_db(out, amp, f_out), 58.0) << c.bands << " bands, real " << (c.mode == &sbr_qmf_real) << ", f " << c.freq;
  }
}

TEST(SbrQmf, SilenceGivesExactZeros) {
  for (const sbr_qmf_mode_t* mode : {&sbr_qmf_complex, &sbr_qmf_real})
    for (int bands : {64, 32}) {
      const auto out = round_trip(std::vector<int32_t>(32 * 40, 0), bands, mode);
      for (int32_t v : out) ASSERT_EQ(v, 0);
    }
}


// The fast transforms of both forms against the modulated sums in double precision, slot by
// slot on random signals: the analysis of random time samples and the synthesis of random
// subband samples, for 64 and 32 synthesis bands and several levels. Real analysis:
// cos(pi (k+.5)(2n-96)/64); complex: e^(j pi (k+.5)(2n-.5)/64). Real synthesis:
// 4 cos(pi (k+.5)(2n-m)/(2m)); complex: 2 Re e^(j pi (k+.5)(2n-D)/(2m)), D = 255 or 127.5.
TEST(SbrQmf, BanksMatchTheDirectSums) {
  const double* c = data::sbr_qmf_window.v;
  std::mt19937 rng(7);
  for (const sbr_qmf_mode_t* mode : {&sbr_qmf_real, &sbr_qmf_complex}) {
    const bool real = mode == &sbr_qmf_real;
    for (int level : {30, 20, 9}) {
      std::uniform_int_distribution<int32_t> dist(-(1 << level), (1 << level));
      sbr_qmf_ana_t a;
      sbr_qmf_ana_init(&a, mode);
      std::vector<double> x(320, 0.0);
      double worst = 0;
      for (int slot = 0; slot < 24; ++slot) {
        int32_t in[32], re[32], im[32];
        for (auto& v : in) v = dist(rng);
        sbr_qmf_analysis(&a, in, re, im);
        x.insert(x.begin(), 32, 0.0);
        x.resize(320);
        for (int n = 0; n < 32; ++n) x[std::size_t(n)] = in[31 - n];
        for (int k = 0; k < 32; ++k) {
          double sr = 0, si = 0;
          for (int n = 0; n < 64; ++n) {
            double u = 0;
            for (int j = 0; j < 5; ++j) u += x[std::size_t(n + 64 * j)] * c[2 * (n + 64 * j)];
            const double th = real ? M_PI * (k + 0.5) * (2 * n - 96) / 64 : M_PI * (k + 0.5) * (2 * n - 0.5) / 64;
            sr += u * std::cos(th);
            si += real ? 0.0 : u * std::sin(th);
          }
          worst = std::max({worst, std::abs(re[k] - sr / 64), std::abs(im[k] - si / 64)});
        }
      }
      // Block-normalised transforms keep at least 24 bits of the slot's largest windowed value.
      EXPECT_LT(worst, std::ldexp(1.0, level - 23) + 4.0) << "analysis, real " << real << ", level " << level;
    }
    for (int m : {64, 32})
      for (int level : {22, 14, 6}) {
        std::uniform_int_distribution<int32_t> dist(-(1 << level), (1 << level));
        sbr_qmf_syn_t s;
        sbr_qmf_syn_init(&s, m, mode);
        std::vector<double> v(std::size_t(20 * m), 0.0);
        const int step = 64 / m;
        const double d = m == 64 ? 255.0 : 127.5;
        double worst = 0;
        for (int slot = 0; slot < 24; ++slot) {
          int32_t re[64], im[64] = {}, out[64];
          for (int k = 0; k < m; ++k) re[k] = dist(rng), im[k] = real ? 0 : dist(rng);
          sbr_qmf_synthesis(&s, re, im, out);
          v.insert(v.begin(), std::size_t(2 * m), 0.0);
          v.resize(std::size_t(20 * m));
          for (int n = 0; n < 2 * m; ++n) {
            double sum = 0;
            for (int k = 0; k < m; ++k) {
              if (real) {
                sum += 4 * re[k] * std::cos(M_PI * (k + 0.5) * (2 * n - m) / (2 * m));
              } else {
                const double th = M_PI * (k + 0.5) * (2 * n - d) / (2 * m);
                sum += 2 * (re[k] * std::cos(th) - im[k] * std::sin(th));
              }
            }
            v[std::size_t(n)] = sum;
          }
          for (int j = 0; j < m; ++j) {
            double ref = 0;
            for (int i = 0; i < 5; ++i)
              ref += v[std::size_t(4 * m * i + j)] * c[step * (2 * m * i + j)] +
                     v[std::size_t(4 * m * i + 3 * m + j)] * c[step * (2 * m * i + m + j)];
            worst = std::max(worst, std::abs(out[j] - ref));
          }
        }
        // Outputs reach about 2^(level + 6); the transforms keep about 24 bits of the slot's
        // largest value (less what the butterflies lose).
        EXPECT_LT(worst, std::ldexp(1.0, level + 6 - 20) + 4.0) << m << " bands, real " << real << ", level " << level;
      }
  }
}

}  // namespace
}  // namespace codec
