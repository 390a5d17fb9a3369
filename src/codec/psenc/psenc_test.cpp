// Parametric stereo analysis: the 8/4/4 hybrid split puts each low frequency into its parameter
// band, and the estimated parameters of plain cases (identical channels, one silent channel).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "src/codec/psenc/psenc.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {
namespace psenc_test {

// QMF analysis of a 48 kHz sine, frames of 32 slots.
struct qmf_frames {
  std::vector<std::array<std::array<int32_t, 64>, 32>> re, im;
};

qmf_frames analyse_sine(double hz, int frames) {
  qmf_frames q;
  q.re.resize(std::size_t(frames));
  q.im.resize(std::size_t(frames));
  std::vector<int32_t> delay(640, 0);
  int16_t in[64];
  long n = 0;
  for (int f = 0; f < frames; ++f)
    for (int l = 0; l < 32; ++l) {
      for (int i = 0; i < 64; ++i, ++n) in[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * hz * double(n) / 48000)));
      sbrenc_qmf_analysis(delay.data(), in, 1, q.re[std::size_t(f)][std::size_t(l)].data(),
                          q.im[std::size_t(f)][std::size_t(l)].data());
    }
  return q;
}

TEST(PsencHybrid, LowFrequenciesLandInTheirParameterBands) {
  // QMF bands are 375 Hz wide at 48 kHz; parameter bands 0..3 quarter the first, 4..7 halve the
  // next two.
  const struct {
    double hz;
    int band;
  } cases[] = {{40, 0}, {140, 1}, {230, 2}, {310, 3}, {460, 4}, {660, 5}, {840, 6}, {1040, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    const qmf_frames q = analyse_sine(c.hz, 3);
    int32_t hist_re[psenc_hybrid_qmf][psenc_hybrid_hist] = {}, hist_im[psenc_hybrid_qmf][psenc_hybrid_hist] = {};
    int32_t h_re[32][psenc_hybrid_bands], h_im[32][psenc_hybrid_bands];
    double e[psenc_bands] = {};
    for (int f = 0; f < 3; ++f) {
      int32_t re[32][64], im[32][64];
      for (int l = 0; l < 32; ++l)
        for (int k = 0; k < 64; ++k) {
          re[l][k] = q.re[std::size_t(f)][std::size_t(l)][std::size_t(k)];
          im[l][k] = q.im[std::size_t(f)][std::size_t(l)][std::size_t(k)];
        }
      psenc_hybrid_analysis(re, im, h_re, h_im, hist_re, hist_im);
      if (f == 0) continue;  // the filters settle
      for (int l = 0; l < 32; ++l)
        for (int s = 0; s < psenc_hybrid_bands; ++s)
          e[psenc_hybrid_band(s)] += double(h_re[l][s]) * h_re[l][s] + double(h_im[l][s]) * h_im[l][s];
    }
    double all = 0;
    for (double v : e) all += v;
    ASSERT_GT(all, 0);
    EXPECT_GT(e[c.band] / all, 0.75) << "band " << c.band;
  }
}

TEST(PsencHybrid, ZeroStaysZero) {
  int32_t re[32][64] = {}, im[32][64] = {};
  int32_t hist_re[psenc_hybrid_qmf][psenc_hybrid_hist] = {}, hist_im[psenc_hybrid_qmf][psenc_hybrid_hist] = {};
  int32_t h_re[32][psenc_hybrid_bands], h_im[32][psenc_hybrid_bands];
  psenc_hybrid_analysis(re, im, h_re, h_im, hist_re, hist_im);
  for (int l = 0; l < 32; ++l)
    for (int s = 0; s < psenc_hybrid_bands; ++s) {
      EXPECT_EQ(h_re[l][s], 0);
      EXPECT_EQ(h_im[l][s], 0);
    }
  for (int b = 0; b < psenc_hybrid_qmf; ++b)
    for (int i = 0; i < psenc_hybrid_hist; ++i) EXPECT_EQ(hist_re[b][i] | hist_im[b][i], 0);
}

TEST(PsencHybrid, FullScaleSaturatesAtMost) {
  int32_t re[32][64] = {}, im[32][64] = {};
  for (auto& row : re) row[0] = INT32_MAX;
  for (auto& row : im) row[0] = INT32_MIN;
  int32_t hist_re[psenc_hybrid_qmf][psenc_hybrid_hist] = {}, hist_im[psenc_hybrid_qmf][psenc_hybrid_hist] = {};
  int32_t h_re[32][psenc_hybrid_bands], h_im[32][psenc_hybrid_bands];
  psenc_hybrid_analysis(re, im, h_re, h_im, hist_re, hist_im);
  // A constant is zero frequency: it lands in the pair around it, sub-bands 0 and 7.
  const double in = 2.0 * double(INT32_MAX) * INT32_MAX;
  const double out = double(h_re[31][0]) * h_re[31][0] + double(h_im[31][0]) * h_im[31][0] +
                     double(h_re[31][7]) * h_re[31][7] + double(h_im[31][7]) * h_im[31][7];
  EXPECT_GT(out / in, 0.5);
}

// Parameters of a stationary pair after a few frames.
std::unique_ptr<psenc_t> estimate(double gain_right, int mode_word) {
  auto p = std::make_unique<psenc_t>();
  psenc_init(p.get(), mode_word);
  const qmf_frames q = analyse_sine(700, 5);
  // Each frame with the first slots of the next one.
  auto r_re = std::make_unique<int32_t[][64]>(38), r_im = std::make_unique<int32_t[][64]>(38);
  auto l_re = std::make_unique<int32_t[][64]>(38), l_im = std::make_unique<int32_t[][64]>(38);
  for (int f = 0; f < 4; ++f) {
    for (int l = 0; l < 38; ++l)
      for (int k = 0; k < 64; ++k) {
        const std::size_t ff = std::size_t(f + l / 32), ll = std::size_t(l % 32);
        l_re[l][k] = q.re[ff][ll][std::size_t(k)];
        l_im[l][k] = q.im[ff][ll][std::size_t(k)];
        r_re[l][k] = int32_t(l_re[l][k] * gain_right);
        r_im[l][k] = int32_t(l_im[l][k] * gain_right);
      }
    psenc_estimate(p.get(), l_re.get(), l_im.get(), r_re.get(), r_im.get());
  }
  return p;
}

TEST(PsencEstimate, IdenticalAndSilentChannels) {
  const auto same = estimate(1.0, 0);
  EXPECT_EQ(same->iid[5], 0);
  EXPECT_EQ(same->icc[5], 0);
  const auto silent = estimate(0.0, 0);
  EXPECT_EQ(silent->iid[5], 7);
  // Half the level on the right (-6 dB): the IID step of 5.5 to 8.5 dB.
  const auto half = estimate(0.5, 0);
  EXPECT_EQ(half->iid[5], 3);
  EXPECT_EQ(half->n_bands, 20);
  const auto low_rate = estimate(0.5, 0x20000);
  EXPECT_EQ(low_rate->n_bands, 10);
  EXPECT_EQ(low_rate->iid[2], 3);  // bands 4 and 5 together
}

}  // namespace psenc_test
}  // namespace codec
