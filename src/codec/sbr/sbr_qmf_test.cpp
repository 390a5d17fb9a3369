#include "src/codec/sbr/sbr_qmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec_data.h"

namespace codec {
namespace sbr_qmf_test {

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

// The banks run a frame's slots in batches side by side: the results must be those of the
// slot-by-slot path exactly, for every mode and band count, with silent, quiet, loud and full
// scale slots mixed in one batch and a count that leaves a remainder.
TEST(SbrQmf, SlotBatchesMatchSlotBySlot) {
  std::mt19937 rng(11);
  constexpr int kSlots = 19;
  for (const sbr_qmf_mode_t* mode : {&sbr_qmf_real, &sbr_qmf_complex})
    for (int m : {64, 32}) {
      const bool real = mode == &sbr_qmf_real;
      std::vector<int32_t> in(32 * kSlots);
      for (int l = 0; l < kSlots; ++l) {
        const int level = l % 5 == 0 ? -1 : l % 5 == 1 ? 31 : 4 + 6 * (l % 5);
        std::uniform_int_distribution<int32_t> dist(level < 0 ? 0 : level >= 31 ? INT32_MIN : -(1 << level),
                                                    level < 0 ? 0 : level >= 31 ? INT32_MAX : (1 << level));
        for (int n = 0; n < 32; ++n) in[std::size_t(32 * l + n)] = dist(rng);
      }
      sbr_qmf_ana_t a1, a2;
      sbr_qmf_ana_init(&a1, mode);
      sbr_qmf_ana_init(&a2, mode);
      std::vector<int32_t> re1(64 * kSlots, 0), im1(64 * kSlots, 0), re2(64 * kSlots, 0), im2(64 * kSlots, 0);
      for (int rep = 0; rep < 2; ++rep) {
        for (int l = 0; l < kSlots; ++l) sbr_qmf_analysis(&a1, &in[std::size_t(32 * l)], &re1[std::size_t(64 * l)], &im1[std::size_t(64 * l)]);
        sbr_qmf_analysis_slots(&a2, in.data(), kSlots, re2.data(), im2.data(), 64);
        ASSERT_EQ(re1, re2) << "analysis, real " << real;
        ASSERT_EQ(im1, im2) << "analysis, real " << real;
      }
      // Synthesis of the analysed slots with random upper bands (full scale in some slots).
      for (int l = 0; l < kSlots; ++l)
        for (int k = 32; k < m; ++k) {
          const int32_t v = l % 4 == 1 ? int32_t(rng()) : int32_t(rng()) >> (8 + l % 7);
          re1[std::size_t(64 * l + k)] = v;
          if (!real) im1[std::size_t(64 * l + k)] = v ^ 0x5a5a5a5a;
        }
      sbr_qmf_syn_t s1, s2;
      sbr_qmf_syn_init(&s1, m, mode);
      sbr_qmf_syn_init(&s2, m, mode);
      std::vector<int32_t> o1(std::size_t(m * kSlots)), o2(std::size_t(m * kSlots));
      for (int rep = 0; rep < 2; ++rep) {
        for (int l = 0; l < kSlots; ++l)
          sbr_qmf_synthesis(&s1, &re1[std::size_t(64 * l)], &im1[std::size_t(64 * l)], &o1[std::size_t(m * l)]);
        sbr_qmf_synthesis_slots(&s2, re1.data(), im1.data(), 64, kSlots, o2.data());
        ASSERT_EQ(o1, o2) << m << " bands, real " << real;
      }
    }
}

}  // namespace sbr_qmf_test
}  // namespace codec
