// Temporal noise shaping: all-pole filtering of spectral regions with the transmitted filters.
#include <algorithm>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

// Direct-form coefficients a[1..order] from the reflection coefficients (step-up recursion),
// returned in Q(q) with q chosen so that every coefficient stays below 2^27.
int lpc_from_reflection(const aacdec_tns_filt_t& f, int32_t* a_out) {
  const auto& t = aacdec_tables();
  int64_t a[13] = {int64_t(1) << 30}, b[13];
  for (int m = 1; m <= f.order; ++m) {
    int64_t k = t.tns_coef[f.res - 3][uint8_t(f.coef[m - 1]) & ((1 << f.res) - 1)] >> 1;  // Q30
    // A stream's coefficients can grow a[] to 2^42 over twelve steps: the product needs 128 bits.
    for (int i = 1; i < m; ++i) b[i] = a[i] + int64_t((__int128(k) * a[m - i]) >> 30);
    for (int i = 1; i < m; ++i) a[i] = b[i];
    a[m] = k;
  }
  int64_t mx = 0;
  for (int i = 1; i <= f.order; ++i) mx = std::max(mx, a[i] < 0 ? -a[i] : a[i]);
  // Every coefficient below 2^27 keeps the 12-term sum of the filter inside 64 bits.
  int extra = 0;
  while ((mx >> extra) >= (int64_t(1) << 27)) ++extra;
  const int q = 30 - extra;
  for (int i = 1; i <= f.order; ++i) a_out[i] = int32_t(a[i] >> (30 - q));
  return q;
}

}  // namespace

void aacdec_tns(aacdec_chan_t* ch) {
  if (!ch->tns_present) return;
  const auto& ics = ch->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const auto& row = aacdec_tables().rate[ics.sf_index];
  const int tns_max = is_short ? row.tns_max_short : row.tns_max_long;
  const uint16_t* swb = aacdec_swb(ch);
  const int nwin = is_short ? 8 : 1;
  for (int w = 0; w < nwin; ++w) {
    int32_t* x = ch->spec + 128 * w;
    for (int fi = 0; fi < ch->tns.n_filt[w]; ++fi) {
      const auto& f = ch->tns.filt[w][fi];
      if (!f.order) continue;
      const int lo = std::min<int>({f.bottom, tns_max, ics.max_sfb});
      const int hi = std::min<int>({f.top, tns_max, ics.max_sfb});
      const int start = swb[lo], end = swb[hi];
      if (start >= end) continue;
      int32_t a[13];
      const int q = lpc_from_reflection(f, a);
      int32_t state[12] = {};
      const int n = end - start;
      const int inc = f.direction < 0 ? -1 : 1;
      int pos = f.direction < 0 ? end - 1 : start;
      for (int j = 0; j < n; ++j, pos += inc) {
        int64_t acc = int64_t(x[pos]) << q;
        for (int k = 0; k < f.order; ++k) acc -= int64_t(a[k + 1]) * state[k];
        int32_t y = sat32(acc >> q);
        for (int k = f.order - 1; k > 0; --k) state[k] = state[k - 1];
        state[0] = y;
        x[pos] = y;
      }
    }
  }
}

}  // namespace codec
