// Inverse quantisation (|q|^(4/3) * 2^(sf/4)) into block floating point, pulse data, and the
// block normalisation that gives every window one exponent before noise substitution and TNS.
// Number format: value = mantissa * 2^(exponent - 31).
#include <algorithm>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

constexpr int16_t kNoExp = -10000;  // band without coefficients

// |x|^(4/3) * 2^(f/4) split as a Q31 mantissa and an exponent (value = m * 2^(e - 31)).
inline int32_t pow43(uint32_t x, int f, int* e_out) {
  // x must not be 0, since the table index would be negative. The shift brings x to 13 bits, so mm
  // lies in 4096..8191 and i in 0..255. For x = 100, e is 7, mm is 6400, i is 144 and fr is 0.
  // Above 8191 the low bits are dropped.
  const auto& t = aacdec_tables();
  int e = bitlen32(x);
  uint32_t mm = e <= 13 ? x << (13 - e) : x >> (e - 13);
  int i = int(mm >> 4) - 256;
  int fr = int(mm & 15);
  int32_t tv = t.pow_t[i];
  // Linear interpolation in sixteenths between neighbouring entries; x = 8191 gives i = 255 and fr
  // = 15, so the table needs an entry 256.
  if (fr) tv += int32_t((int64_t(t.pow_t[i + 1] - tv) * fr) >> 4);
  *e_out = t.step_e[f][e];
  return mul_q31(tv, t.step_m[f][e]);
}

// Most quantised values are small: their results, computed once by pow43 itself.
struct small_values {
  int32_t m[4][16];
  int8_t e[4][16];
  small_values() {
    for (int f = 0; f < 4; ++f) {
      // Zero gets its entry by hand because pow43 cannot take it.
      m[f][0] = 0;
      e[f][0] = 0;
      for (uint32_t x = 1; x < 16; ++x) {
        int ex;
        m[f][x] = pow43(x, f, &ex);
        e[f][x] = int8_t(ex);
      }
    }
  }
};

const small_values& small() {
  static const small_values s;
  return s;
}

// Offsets add up from the start of the first pulse's band, and number_pulse is one less than the
// pulse count. A pulse moves a line away from zero, and a zero line goes negative: with amp 3, 5
// becomes 8, -5 becomes -8 and 0 becomes -3.
void apply_pulses(aacdec_chan_t* ch) {
  const auto& p = ch->pulse;
  const uint16_t* swb = aacdec_swb(ch);
  int pos = swb[p.pulse_start_sfb];
  for (int k = 0; k <= p.number_pulse; ++k) {
    pos += p.offset[k];
    if (pos >= aacdec_frame_samples) break;  // checked when read; kept as a last guard
    int32_t& v = ch->spec[pos];
    v = v > 0 ? v + p.amp[k] : v - p.amp[k];
  }
  // Pulses can raise a band's peak, and aacdec_dequant takes the band exponent from maxq, so the
  // peaks are measured again.
  for (int b = 0; b < ch->ics.max_sfb; ++b) {
    int32_t m = 0;
    for (int k = swb[b]; k < swb[b + 1]; ++k) m = std::max(m, ch->spec[k] < 0 ? -ch->spec[k] : ch->spec[k]);
    ch->maxq[b] = m;
  }
}

}  // namespace

void aacdec_dequant(aacdec_chan_t* ch) {
  const auto& ics = ch->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const uint16_t* swb = aacdec_swb(ch);
  if (!is_short && ch->pulse.present) apply_pulses(ch);
  // Bands skipped below keep this marker, which aacdec_normalise reads as "clear this band".
  for (auto& e : ch->band_exp) e = kNoExp;
  const small_values& sv = small();
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int i = 16 * g + b;
      const int cb = ch->cb[i];
      if (cb == 0 || cb >= 13 || ch->maxq[i] == 0) continue;
      const int s = ch->sf[i];
      // The low two bits select a quarter-step table row and the rest goes into the exponent. This
      // holds for negative factors too: -3 gives f = 1 and s >> 2 = -1, and -4 + 1 = -3.
      const int f = s & 3;
      int emax;
      // Only the exponent of the group's peak is wanted; smaller values are shifted right to match
      // it, so maxq must cover every window of the group.
      pow43(uint32_t(ch->maxq[i]), f, &emax);
      ch->band_exp[i] = int16_t(emax + (s >> 2));
      for (int w = 0; w < ics.group_len[g]; ++w) {
        int32_t* x = ch->spec + (is_short ? 128 * (win + w) : 0);
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          int32_t q = x[k];
          if (!q) continue;
          const uint32_t a = uint32_t(q < 0 ? -q : q);
          int e;
          int32_t m;
          if (a < 16) {
            m = sv.m[f][a];
            e = sv.e[f][a];
          } else {
            m = pow43(a, f, &e);
          }
          m = shr_clamp(m, emax - e);
          x[k] = q < 0 ? -m : m;
        }
      }
    }
    win += ics.group_len[g];
  }
}

void aacdec_normalise(aacdec_chan_t* ch) {
  const auto& ics = ch->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const uint16_t* swb = aacdec_swb(ch);
  // With TNS, raising the exponent by 2 makes the mantissas four times smaller, which leaves room
  // for growth in the filter.
  const int headroom = ch->tns_present ? 2 : 0;
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    int we = kNoExp;
    for (int b = 0; b < ics.max_sfb; ++b) we = std::max<int>(we, ch->band_exp[16 * g + b]);
    if (we == kNoExp) we = 0;
    we += headroom;
    for (int w = 0; w < ics.group_len[g]; ++w) {
      ch->win_exp[win + w] = int16_t(we);
      int32_t* x = ch->spec + (is_short ? 128 * (win + w) : 0);
      for (int b = 0; b < ics.max_sfb; ++b) {
        int be = ch->band_exp[16 * g + b];
        if (be == kNoExp) {
          for (int k = swb[b]; k < swb[b + 1]; ++k) x[k] = 0;
          continue;
        }
        // we is at least the largest band exponent, so sh is not negative: bands at 12 and 9 with
        // headroom 2 give we = 14 and shifts of 2 and 5.
        int sh = we - be;
        if (sh == 0) continue;
        for (int k = swb[b]; k < swb[b + 1]; ++k) x[k] = shr_clamp(x[k], sh);
      }
    }
    win += ics.group_len[g];
  }
  if (!is_short)
    for (int w = 1; w < 8; ++w) ch->win_exp[w] = ch->win_exp[0];
}

}  // namespace codec
