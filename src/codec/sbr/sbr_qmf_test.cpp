#include "src/codec/sbr/sbr_qmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

}  // namespace
}  // namespace codec
