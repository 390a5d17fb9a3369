// HF adjustment in the low-power form: the aliasing reduction against the limiter.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "src/codec/sbr/sbr_frame.h"

namespace codec {
namespace {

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

}  // namespace
}  // namespace codec
