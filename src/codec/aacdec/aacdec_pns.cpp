// Perceptual noise substitution: noise bands are filled from the decoder's 16-bit generator and
// scaled to the band energy 2^(n/2) that the noise energy n asks for. The generator state and
// its step are shared by all channels and never reset (program lifetime), as the format allows.
#include <algorithm>
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

uint16_t g_state = 0;  // noise generator state
uint16_t g_step = 0;   // advance of the state after each channel
// Pair map: bands whose noise is the same in both channels (M/S noise bands), with the state
// the left channel started from.
uint8_t g_same[128];
uint16_t g_saved[128];

uint64_t isqrt64(uint64_t v) {
  uint64_t r = 0, bit = uint64_t(1) << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

void fill_band(int32_t* x, int n_lines, int nrg, int we, uint16_t* state) {
  int16_t rnd[128];
  uint64_t energy = 0;
  for (int k = 0; k < n_lines; ++k) {
    *state = uint16_t(*state * 1321u + 14975u);
    rnd[k] = int16_t(*state);
    energy += uint64_t(int64_t(rnd[k]) * rnd[k]);
  }
  uint64_t s = isqrt64(energy);
  if (s == 0) {
    for (int k = 0; k < n_lines; ++k) x[k] = 0;
    return;
  }
  const int64_t q = (int64_t(aacdec_tables().noise_q30[nrg & 3]) << 30) / int64_t(s);
  int sh = 29 + we - (nrg >> 2);
  if (sh > 63) sh = 63;
  for (int k = 0; k < n_lines; ++k) {
    int64_t p = int64_t(rnd[k]) * q;
    x[k] = sh >= 0 ? sat32(p >> sh) : sat32(p << std::min(-sh, 30));
  }
}

}  // namespace

void aacdec_pns_reset_pair() { std::memset(g_same, 0, sizeof g_same); }

void aacdec_pns_prepare_pair(aacdec_chan_t* l, aacdec_chan_t* r) {
  std::memset(g_same, 0, sizeof g_same);
  if (!l->common_window || (!l->noise_started && !r->noise_started)) return;
  const aacdec_ms_t* ms = l->ms;
  if (ms->ms_mask_present != 1 && ms->ms_mask_present != 2) return;
  for (int i = 0; i < 128; ++i)
    if (ms->used[i] && l->noise_map[i] && r->noise_map[i]) g_same[i] = 1;
}

void aacdec_pns(aacdec_chan_t* ch, int pair_channel) {
  if (!ch->noise_started) return;
  const auto& ics = ch->ics;
  const bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
  const uint16_t* swb = aacdec_swb(ch);
  int win = 0;
  for (int g = 0; g < ics.num_groups; ++g) {
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int i = 16 * g + b;
      if (!ch->noise_map[i]) continue;
      const int nrg = std::clamp<int>(ch->sf[i], -2000, 2000);
      const int width = swb[b + 1] - swb[b];
      uint16_t slot_state = 0;
      uint16_t* state = &g_state;
      if (pair_channel >= 0 && g_same[i]) {
        if (pair_channel == 0) g_saved[i] = g_state;
        else {
          slot_state = g_saved[i];
          state = &slot_state;
        }
      }
      for (int w = 0; w < ics.group_len[g]; ++w) {
        const int wi = win + w;
        int32_t* x = ch->spec + (is_short ? 128 * wi : 0);
        // Make room: the noise must fit the window's exponent.
        int k = ch->win_exp[wi] - (nrg >> 2) - 4;
        if (k < 0) {
          const int n = is_short ? 128 : 1024;
          for (int j = 0; j < n; ++j) x[j] = shr_clamp(x[j], -k);
          ch->win_exp[wi] = int16_t(ch->win_exp[wi] - k);
          if (!is_short)
            for (int j = 1; j < 8; ++j) ch->win_exp[j] = ch->win_exp[0];
        }
        fill_band(x + swb[b], width, nrg, ch->win_exp[wi], state);
      }
    }
    win += ics.group_len[g];
  }
  g_state = uint16_t(g_state + g_step);
}

void aacdec_pns_next_element(bool first_channel_done) {
  if (first_channel_done) g_step = uint16_t(g_step + 1);
}

}  // namespace codec
