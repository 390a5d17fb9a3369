// Scale-factor estimation and quantisation: the power-law quantiser on the lines' logarithms,
// first scale factors from each band's threshold and form factor, the legal-range rules of the
// bit stream, and the static side-information count of an element.
#include <algorithm>
#include <array>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

constexpr int32_t k_round = 26568;        // 0.4054 in Q16
constexpr int32_t k_ld_6_75 = 180543;     // log2(6.75) in ld16
constexpr int32_t k_ld_q_max = 1135864;   // (4/3) log2(8191.5) in ld16: largest legal line

[[gnu::always_inline]] inline int quantize_line(int32_t ld, int32_t x, int sf) {
  if (ld == AACENC_LD_ZERO) return 0;
  const int32_t l = int32_t((3 * (int64_t(ld) - 16384 * int64_t(sf - 100))) / 4);
  if (l >= 14 * 65536) return x < 0 ? -8193 : 8193;
  const uint64_t v = aacenc_exp2_16(l, 16);
  const int q = int((v + k_round) >> 16);
  return x < 0 ? -q : q;
}

constexpr int32_t k_ld_0_8 = -21097;  // log2(0.8) in ld16

// The lines of one band as the distortion measure needs them at every step it tries: the
// band's largest line (ld16) and each line as a Q30 fraction of it.
struct band_lines {
  const int32_t* line_ld;
  const int32_t* x;
  int lo, hi;
  int32_t ref = AACENC_LD_ZERO;
  std::array<int64_t, AACENC_FRAME> xr;

  band_lines(const int32_t* ld, const int32_t* spec, int l, int h) : line_ld(ld), x(spec), lo(l), hi(h) {
    for (int k = lo; k < hi; ++k) ref = std::max(ref, line_ld[k]);
    if (ref == AACENC_LD_ZERO) return;
    for (int k = lo; k < hi; ++k)
      if (line_ld[k] != AACENC_LD_ZERO) xr[std::size_t(k - lo)] = int64_t(aacenc_exp2_16(line_ld[k] - ref, 30));
  }
};

// Quantisation noise energy of a band at step sf (ld16); AACENC_LD_ZERO for none, INT32_MAX for a
// step at which a line leaves the escape range. Lines and their reconstructions are compared as
// Q30 fractions of the band's largest line.
int32_t band_distortion(const band_lines& b, int sf) {
  const int32_t ref = b.ref;
  if (ref == AACENC_LD_ZERO) return AACENC_LD_ZERO;
  uint64_t sum = 0;
  for (int k = b.lo; k < b.hi; ++k) {
    if (b.line_ld[k] == AACENC_LD_ZERO) continue;
    int q = quantize_line(b.line_ld[k], b.x[k], sf);
    q = q < 0 ? -q : q;
    if (q > 8191) return INT32_MAX;
    const int64_t xr = b.xr[std::size_t(k - b.lo)];
    int64_t dr = 0;
    if (q > 0) {
      const int64_t ld_dq = int64_t(aacenc_ld16(uint64_t(q))) * 4 / 3 + 16384 * int64_t(sf - 100);
      dr = int64_t(aacenc_exp2_16(int32_t(std::clamp<int64_t>(ld_dq - ref, -64 * 65536, 2 * 65536)), 30));
    }
    const int64_t d = xr - dr;
    sum += uint64_t(d * d) >> 30;
  }
  if (sum == 0) return AACENC_LD_ZERO;
  return int32_t(std::min<int64_t>(INT32_MAX - 1, int64_t(aacenc_ld16(sum)) - 30 * 65536 + 2 * int64_t(ref)));
}

// Distortion-guided refinement of a band's first step: coarser steps are taken while the noise
// stays lower and under the threshold; a band whose noise is above its threshold keeps the step
// of least noise among the next three coarser ones and one finer one.
int refine_step(const int32_t* line_ld, const int32_t* x, int lo, int hi, int32_t thr, int sf0,
                int sf_min) {
  const band_lines band(line_ld, x, lo, hi);
  const int32_t d0 = band_distortion(band, sf0);
  if (d0 == AACENC_LD_ZERO || d0 == INT32_MAX) return sf0;
  int best = sf0;
  int32_t bd = d0;
  if (int64_t(thr) < int64_t(d0) + k_ld_0_8) {
    int32_t last = d0;
    for (int i = 1; i <= 3 && int64_t(thr) < int64_t(last) + k_ld_0_8; ++i) {
      last = band_distortion(band, sf0 + i);
      if (last < bd) { best = sf0 + i; bd = last; }
    }
    if (int64_t(thr) < int64_t(bd) + k_ld_0_8 && sf0 > sf_min) {
      const int32_t d = band_distortion(band, sf0 - 1);
      if (d < bd) { best = sf0 - 1; bd = d; }
    }
    return best;
  }
  for (int i = 1; i <= 3; ++i) {
    const int32_t d = band_distortion(band, sf0 + i);
    if (d == INT32_MAX) break;
    if (int64_t(d) + k_ld_0_8 < std::min<int64_t>(bd, int64_t(thr) + k_ld_0_8)) { best = sf0 + i; bd = d; }
  }
  return best;
}

}  // namespace

int aacenc_quantize_spectrum(const aacenc_psy_out_channel_t& po, const int32_t* line_ld,
                             const int16_t* sf, int16_t* quant) {
  std::fill(quant, quant + AACENC_FRAME, 0);
  int maxq = 0;
  for (int g = 0; g < po.n_groups; ++g)
    for (int b = 0; b < po.max_sfb; ++b) {
      const int i = g * po.sfb_per_group + b;
      if (sf[i] == INT16_MIN) continue;
      for (int k = po.sfb_offset[i]; k < po.sfb_offset[i + 1]; ++k) {
        const int q = quantize_line(line_ld[k], po.spectrum[k], sf[i]);
        quant[k] = int16_t(std::clamp(q, -8191, 8191));
        maxq = std::max(maxq, q < 0 ? -q : q);
      }
    }
  return maxq;
}

void aacenc_estimate_scalefactors(const aacenc_psy_out_channel_t& po, const int32_t* line_ld,
                                  int16_t* sf_base, int16_t* sf_min) {
  for (int i = 0; i < AACENC_MAX_BANDS; ++i) sf_base[i] = sf_min[i] = INT16_MIN;
  for (int g = 0; g < po.n_groups; ++g)
    for (int b = 0; b < po.max_sfb; ++b) {
      const int i = g * po.sfb_per_group + b;
      if (po.en[i] == AACENC_LD_ZERO) continue;
      // Noise of the power-law quantiser over a band: (4/27) 2^(3 g / 8) sum sqrt|x|; the step
      // that puts it at the threshold.
      uint64_t ff = 0;
      int32_t ld_max = AACENC_LD_ZERO;
      for (int k = po.sfb_offset[i]; k < po.sfb_offset[i + 1]; ++k) {
        if (line_ld[k] == AACENC_LD_ZERO) continue;
        ff += aacenc_exp2_16(line_ld[k] / 2, 8);
        ld_max = std::max(ld_max, line_ld[k]);
      }
      if (ff == 0) continue;
      const int32_t ld_ff = aacenc_ld16(ff) - 8 * 65536;
      int32_t g = int32_t((8 * (int64_t(po.thr[i]) + k_ld_6_75 - ld_ff)) / (3 * 65536));
      // Never a step so small that a line leaves the escape range.
      const int32_t g_min = int32_t((4 * (int64_t(ld_max) - k_ld_q_max) + 65535) / 65536) + 1;
      g = std::max(g, g_min);
      g = refine_step(line_ld, po.spectrum, po.sfb_offset[i], po.sfb_offset[i + 1], po.thr[i], g + 100,
                      g_min + 100) - 100;
      sf_base[i] = int16_t(std::clamp(g + 100, -1000, 1000));
      sf_min[i] = int16_t(std::clamp(g_min + 100, -1000, 1000));
    }
}

int32_t aacenc_static_bits(const aacenc_psy_out_channel_t* po, int n_ch, int ms_mask_present) {
  const int ics_info = po[0].window_sequence == EIGHT_SHORT ? 15 : 11;
  // Per channel stream: global_gain 8, pulse, TNS and gain-control flags 3.
  int32_t bits = 3 + 4;  // id_syn_ele, element_instance_tag
  const bool is_short = po[0].window_sequence == EIGHT_SHORT;
  (void)is_short;
  if (n_ch == 1) return bits + ics_info + 8 + 3 + aacenc_tns_channel_bits(po[0]);
  bits += 1 + ics_info + 2;
  if (ms_mask_present == 1) bits += po[0].n_groups * po[0].max_sfb;
  return bits + 2 * (8 + 3) + aacenc_tns_channel_bits(po[0]) + aacenc_tns_channel_bits(po[1]);
}

}  // namespace codec
