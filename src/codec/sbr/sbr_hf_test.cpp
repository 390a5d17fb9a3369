// HF adjustment in the low-power form: the aliasing reduction against the limiter, and what
// the real filter banks do with gains that step beside a strong tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "src/codec/sbr/sbr_frame.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace sbr_hf_test {

// Mean square of QMF band k over the 32 slots of one frame.
double band_power(const sbr_chan_t& c, int k) {
  double s = 0;
  for (int t = 0; t < 32; ++t) s += double(c.re[t + sbr_slot_offset][k]) * c.re[t + sbr_slot_offset][k];
  return s / 32;
}

// A strong tone at the bottom of the first limiter band holds every band of that limiter band
// far below the flat envelope; the band above the border is free. With aliasing marked on the
// two bands below the border and the one above it, the reduction may equalise the two held
// bands, but must not lift a held band to its free neighbour's gain across the border.
TEST(SbrAdjustLowPower, AliasingReductionStaysInsideItsLimiterBand) {
  sbr_header_t h;
  sbrdec_init_header(&h, 22050);
  ASSERT_EQ(sbrdec_calc_tables(&h), 0);
  const sbr_freq_t& fq = h.freq;
  ASSERT_GE(fq.n_lim, 2);
  const int kx = fq.kx, border = fq.f_lim[1];
  ASSERT_GE(border - kx, 4);

  auto c = std::make_unique<sbr_chan_t>();
  sbrdec_channel_init(c.get(), sbrdec_dispatch(0), 64);
  sbr_frame_t f{};
  f.info.num_env = 1;
  f.info.border[1] = 16;
  f.info.freq_res[0] = 1;
  f.info.transient = 255;
  f.info.num_noise = 1;
  f.info.noise_border[1] = 16;
  f.n_env_values = fq.n_high;
  for (int t = 0; t < 32; ++t)
    for (int k = kx; k < fq.k2; ++k) {
      const int32_t a = k == kx ? 1 << 24 : 1 << 12;
      c->re[t + sbr_slot_offset][k] = ((t + k) & 1) ? a : -a;
    }
  c->deg[border - 2] = c->deg[border - 1] = c->deg[border] = INT32_MAX;
  std::vector<mant_exp_t> e_orig(std::size_t(fq.n_high), me_from_u64(1, 12));
  std::vector<mant_exp_t> q_orig(std::size_t(fq.n_q), me_from_u64(1, -30));
  const double in_below = band_power(*c, border - 1), in_above = band_power(*c, border);

  sbrdec_adjust_frame(c.get(), &h, &f, 0, e_orig.data(), q_orig.data());

  const double gain_below = band_power(*c, border - 1) / in_below;
  const double gain_above = band_power(*c, border) / in_above;
  EXPECT_GT(gain_above, 1.0);
  EXPECT_LT(gain_below, gain_above * 1e-3);
  // The two held bands form their own group: their gains end up equal.
  EXPECT_NEAR(band_power(*c, border - 2) / band_power(*c, border - 1), 1.0, 0.05);
}

// Energy (dB) between f0 and f1 Hz of a 44.1 kHz signal (Hann-windowed 2048-point transforms,
// half overlapped, after the first 4096 samples).
double band_db(const std::vector<double>& x, double f0, double f1) {
  return 10 * std::log10(1e-9 + test::band_power(x, 44100, f0, f1, 2048, 4096, 1024));
}

// The residual the low-power form keeps beside a strong tone, shown on the filter banks alone.
// A 5300 Hz tone over faint noise is analysed, bands 10 to 27 are copied 18 bands up with the
// gains the adjuster gives such a stream (the tone's limiter band, 28 to 35, held some 55 dB
// down and the tone's own band 67 dB; the next limiter band 11 dB up), and synthesised. The
// tone's leakage into the bands above its own is folded by the real banks into those bands'
// passbands, and only equal gains on the bands around the tone would cancel it: the real banks
// put out several dB more between 12.0 and 13.2 kHz than the complex banks with the very same
// gains. With one gain for all bands both forms agree.
TEST(SbrLowPowerBanks, GainStepsBesideAToneLeaveAliasOnlyInTheRealBanks) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 3000);
  std::vector<int32_t> in(32 * 400);
  for (std::size_t n = 0; n < in.size(); ++n)
    in[n] = int32_t(double(1 << 26) * std::sin(2 * M_PI * 5300.0 / 22050 * double(n)) + noise(rng));
  const auto run = [&](const sbr_qmf_mode_t* mode, bool stepped) {
    double gain_db[64] = {};
    for (int k = 28; k < 46; ++k) gain_db[k] = !stepped ? 0 : k == 33 ? -67.2 : k < 36 ? -54.7 : 11.3;
    sbr_qmf_ana_t a;
    auto s = std::make_unique<sbr_qmf_syn_t>();
    sbr_qmf_ana_init(&a, mode);
    sbr_qmf_syn_init(s.get(), 64, mode);
    std::vector<double> out;
    int32_t re[64] = {}, im[64] = {}, hr[64], hi[64], o[64];
    for (std::size_t slot = 0; slot + 32 <= in.size(); slot += 32) {
      sbr_qmf_analysis(&a, &in[slot], re, im);
      std::fill(hr, hr + 64, 0);
      std::fill(hi, hi + 64, 0);
      for (int k = 28; k < 46; ++k) {
        const double g = std::pow(10, gain_db[k] / 20) / 8;
        hr[k] = int32_t(std::clamp(re[k - 18] * g, -2e9, 2e9));
        hi[k] = int32_t(std::clamp(im[k - 18] * g, -2e9, 2e9));
      }
      sbr_qmf_synthesis(s.get(), hr, hi, o);
      out.insert(out.end(), o, o + 64);
    }
    return band_db(out, 12025, 13187);
  };
  const double real_stepped = run(&sbr_qmf_real, true), complex_stepped = run(&sbr_qmf_complex, true);
  const double real_flat = run(&sbr_qmf_real, false), complex_flat = run(&sbr_qmf_complex, false);
  std::printf("12.0-13.2 kHz: stepped gains real %.2f dB, complex %.2f dB; one gain real %.2f dB, complex %.2f dB\n",
              real_stepped, complex_stepped, real_flat, complex_flat);
  EXPECT_GT(real_stepped - complex_stepped, 3.0);
  EXPECT_NEAR(real_flat, complex_flat, 0.2);
}

}  // namespace sbr_hf_test
}  // namespace codec
