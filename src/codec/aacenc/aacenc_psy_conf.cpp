// Per-band constants of the psychoacoustic analysis, built in integers at set-up: Bark values of
// the bands, thresholds in quiet, the masking and energy spreading slopes, and the minimum SNR
// that the bit rate affords each band.
#include <algorithm>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

// Threshold in quiet by Bark, in dB.
constexpr int8_t k_quiet_db[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,  0,  0, 0, 0, 0, 0, 3, 5, 10, 20, 30};

// 1000 * atan(x / 1000), a rational approximation in integers.
int64_t atan1000(int64_t x) {
  if (x < 1000) {
    const int64_t sq = int64_t((uint64_t(x * x) * 0x93459be7ull) >> 32) >> 11;
    return x * 1000 / (sq + 1000);
  }
  return 1571 - x * 1000 / (x * x / 1000 + 281);
}

// Bark value (1/100 Bark) of frequency f in Hz.
int32_t bark_of_freq(int64_t f) {
  const int64_t u = atan1000(f * 4 * 8 / 15 / 16);  // 1000 atan(f / 7500)
  const int64_t v = atan1000(f * 76 / 100);         // 1000 atan(0.00076 f)
  return int32_t((7 * u * u + 26600 * v) / 20000);
}

}  // namespace

void aacenc_barc_values(int32_t rate, int n_bands, const int16_t* offsets, int total_lines,
                        int32_t* bark) {
  int32_t lower = 0;
  for (int b = 0; b < n_bands; ++b) {
    const int64_t f = int64_t(rate) * offsets[b + 1] / (2 * total_lines);
    const int32_t upper = bark_of_freq(f);
    bark[b] = (lower + upper) / 2;
    lower = upper;
  }
}

void aacenc_thr_quiet(int n_bands, const int32_t* bark, const int16_t* offsets, int32_t* quiet) {
  auto entry = [](int32_t b) { return int(k_quiet_db[b >= 2400 ? 24 : std::max(0, b / 100)]); };
  for (int i = 0; i < n_bands; ++i) {
    const int32_t b1 = i == 0 ? bark[0] / 2 : (bark[i - 1] + bark[i]) / 2;
    const int32_t b2 = i == n_bands - 1 ? bark[i] : (bark[i] + bark[i + 1]) / 2;
    const int t = std::min(entry(b1), entry(b2));
    const int64_t width = offsets[i + 1] - offsets[i];
    quiet[i] = int32_t(std::min<int64_t>(INT32_MAX, width * aacenc_pow2_xy(100 * t - 6816, 301)));
  }
}

void aacenc_spreading_factors(int n_bands, const int32_t* bark, int is_short, int32_t bit_rate,
                              aacenc_spread_t* s) {
  const int m = is_short ? 15 : (bit_rate > 22000 ? 20 : 15);
  const int l = is_short ? 20 : 30;
  s->thr_high[0] = s->en_high[0] = 0;
  s->thr_low[n_bands - 1] = s->en_low[n_bands - 1] = 0;
  for (int i = 1; i < n_bands; ++i) {
    const int32_t d = bark[i] - bark[i - 1];
    s->thr_high[i] = aacenc_pow2_xy(-15 * d, 301);
    s->thr_low[i - 1] = aacenc_pow2_xy(-30 * d, 301);
    s->en_high[i] = aacenc_pow2_xy(-m * d, 301);
    s->en_low[i - 1] = aacenc_pow2_xy(-l * d, 301);
  }
}

void aacenc_min_snr(int32_t bit_rate, int32_t rate, int n_bands, int active_bands,
                    const int16_t* offsets, int total_lines, const int32_t* bark, int32_t* min_snr) {
  const int32_t pe_window = aacenc_bits2pe(int32_t(int64_t(bit_rate) * total_lines / rate));
  const int64_t bark_top = std::max<int32_t>(1, bark[n_bands - 1]);
  int32_t edge_prev = 0;
  for (int i = 0; i < n_bands; ++i) {
    const int32_t edge = 2 * bark[i] - edge_prev;
    min_snr[i] = 0x7fffffff;
    if (i < active_bands) {
      const int64_t width = offsets[i + 1] - offsets[i];
      int64_t pe_part = int64_t(pe_window) * (edge - edge_prev) * 576 / (bark_top * width);
      pe_part = std::clamp<int64_t>(pe_part, 1400, 8400);
      // 1 / (2^(pe / 1000) - 1.5) with both terms scaled by 2^-16 so that they stay fractions.
      const int32_t denom = aacenc_pow2_xy(int32_t(pe_part) - 16000, 1000) - 0xc000;
      min_snr[i] = std::clamp(aacenc_div_q31_limited(0x8000, denom), 0x624dd3, 0x66666680);
    }
    edge_prev = edge;
  }
}

}  // namespace codec
