// Joint stereo of a channel pair: M/S and intensity stereo, on block-floating-point bands.
#include <algorithm>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {
// Rebuilds the left and right spectra in place from jointly coded bands. Each band has its own
// exponent, so both passes change mantissas and band_exp together; kNoExp marks a band whose
// values count as zero. The passes touch disjoint bands: M/S skips codebooks from 13 up, while
// intensity handles only right-channel codebooks 14 and 15 and leaves the left channel as it is.
constexpr int16_t kNoExp = -10000;
}

void aacdec_ms_stereo(aacdec_chan_t* l, aacdec_chan_t* r) {
  const aacdec_ms_t* ms = l->ms;
  if (!l->common_window || (ms->ms_mask_present != 1 && ms->ms_mask_present != 2)) return;
  const auto& ics = l->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const uint16_t* swb = aacdec_swb(l);
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int i = 16 * g + b;
      // Noise and intensity bands carry no M/S coded values.
      if (!ms->used[i] || l->cb[i] >= 13 || r->cb[i] >= 13) continue;
      int le = l->band_exp[i], re = r->band_exp[i];
      if (le == kNoExp && re == kNoExp) continue;
      // One more than the larger exponent shifts both inputs right by at least one bit, so sum and
      // difference fit. With le = 5 and re = 3, e is 6 and the shifts are 1 and 3.
      int e = std::max(le, re) + 1;
      for (int w = 0; w < ics.group_len[g]; ++w) {
        int32_t* xl = l->spec + (is_short ? 128 * (win + w) : 0);
        int32_t* xr = r->spec + (is_short ? 128 * (win + w) : 0);
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          int32_t a = le == kNoExp ? 0 : shr_clamp(xl[k], e - le);
          int32_t c = re == kNoExp ? 0 : shr_clamp(xr[k], e - re);
          xl[k] = add_sat(a, c);
          xr[k] = sub_sat(a, c);
        }
      }
      l->band_exp[i] = r->band_exp[i] = int16_t(e);
    }
    win += ics.group_len[g];
  }
}

void aacdec_intensity(aacdec_chan_t* l, aacdec_chan_t* r) {
  if (!l->common_window) return;  // intensity positions refer to the left channel's bands
  const auto& t = aacdec_tables();
  const aacdec_ms_t* ms = l->ms;
  const auto& ics = r->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const uint16_t* swb = aacdec_swb(r);
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int i = 16 * g + b;
      const int cb = r->cb[i];
      if (cb != 14 && cb != 15) continue;
      int sign = cb == 15 ? 1 : -1;
      // The band flag inverts the phase in mask mode 1 only, not in mode 2.
      if (ms->ms_mask_present == 1 && ms->used[i]) sign = -sign;
      // The gain is 2^(a/4): a & 3 picks the fraction, stored halved, and (a >> 2) + 1 goes to the
      // exponent. For sf = -97, a = -3 gives quarter[1] and an exponent change of 0, hence
      // 2^(-3/4).
      const int a = -(r->sf[i] + 100);
      const int le = l->band_exp[i];
      for (int w = 0; w < ics.group_len[g]; ++w) {
        int32_t* xl = l->spec + (is_short ? 128 * (win + w) : 0);
        int32_t* xr = r->spec + (is_short ? 128 * (win + w) : 0);
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          int32_t v = le == kNoExp ? 0 : mul_q31(xl[k], t.quarter[a & 3]);
          xr[k] = sign < 0 ? -v : v;
        }
      }
      // The clamp keeps a real exponent from colliding with kNoExp.
      r->band_exp[i] = le == kNoExp ? kNoExp : int16_t(std::clamp(le + (a >> 2) + 1, -9000, 9000));
    }
    win += ics.group_len[g];
  }
}

}  // namespace codec
