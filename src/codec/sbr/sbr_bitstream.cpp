// SBR bit-stream syntax (ISO/IEC 14496-3 4.4.2.8): header, grid, delta directions, inverse
// filtering, envelope, noise floor, harmonics and extended data with parametric stereo. Every
// count read is checked against the arrays it indexes before use.
#include <cstring>

#include "src/codec/ps/psdec.h"
#include "src/codec/sbr/sbrdec.h"

namespace codec {

namespace {

uint32_t get(bitrd_t* r, int n) { return bitrd_get_bits(r, n); }

// Finds the smallest b with 2^b >= num_env + 1, so the pointer field can hold every value
// 0..num_env: 1 bit for one envelope, 2 for three, 3 for four.
int pointer_bits(int num_env) {
  int b = 0;
  while ((1 << b) < num_env + 1) ++b;
  return b;
}

// Reads the class-specific fields first, then builds the envelope borders, then derives the
// transient and noise borders from them. A false return covers bad counts and pointers; the
// borders themselves are judged by check_frame_info, which the callers run straight after.
bool grid(bitrd_t* r, sbr_frame_info_t* fi) {
  std::memset(fi, 0, sizeof *fi);
  fi->frame_class = uint8_t(get(r, 2));
  const int nts = sbr_time_slots;
  int num_env = 0, ptr = 0;
  int rel0[4] = {}, rel1[4] = {};
  int n_rel0 = 0, n_rel1 = 0, abs0 = 0, abs1 = nts;
  switch (fi->frame_class) {
    case SBR_FIXFIX: {
      num_env = 1 << get(r, 2);
      if (num_env > sbr_max_env) return false;
      const uint8_t res = uint8_t(get(r, 1));
      for (int e = 0; e < num_env; ++e) fi->freq_res[e] = res;
      // Integer division spaces the envelopes evenly: with 16 time slots and four envelopes the
      // borders are 0, 4, 8, 12 and 16.
      for (int e = 0; e <= num_env; ++e) fi->border[e] = uint8_t(e * nts / num_env);
      break;
    }
    case SBR_FIXVAR:
      abs1 = int(get(r, 2)) + nts;
      n_rel1 = int(get(r, 2));
      for (int i = 0; i < n_rel1; ++i) rel1[i] = 2 * int(get(r, 2)) + 2;
      num_env = n_rel1 + 1;
      ptr = int(get(r, pointer_bits(num_env)));
      // This class sends the resolutions last envelope first, hence the falling index.
      for (int e = num_env - 1; e >= 0; --e) fi->freq_res[e] = uint8_t(get(r, 1));
      break;
    case SBR_VARFIX:
      abs0 = int(get(r, 2));
      n_rel0 = int(get(r, 2));
      for (int i = 0; i < n_rel0; ++i) rel0[i] = 2 * int(get(r, 2)) + 2;
      num_env = n_rel0 + 1;
      ptr = int(get(r, pointer_bits(num_env)));
      for (int e = 0; e < num_env; ++e) fi->freq_res[e] = uint8_t(get(r, 1));
      break;
    default:
      abs0 = int(get(r, 2));
      abs1 = int(get(r, 2)) + nts;
      n_rel0 = int(get(r, 2));
      n_rel1 = int(get(r, 2));
      num_env = n_rel0 + n_rel1 + 1;
      // Two 2-bit counts can add up to 3 + 3 + 1 = 7 envelopes, so the limit is tested before
      // freq_res and border are indexed.
      if (num_env > sbr_max_env) return false;
      for (int i = 0; i < n_rel0; ++i) rel0[i] = 2 * int(get(r, 2)) + 2;
      for (int i = 0; i < n_rel1; ++i) rel1[i] = 2 * int(get(r, 2)) + 2;
      ptr = int(get(r, pointer_bits(num_env)));
      for (int e = 0; e < num_env; ++e) fi->freq_res[e] = uint8_t(get(r, 1));
      break;
  }
  // The field width is rounded up, so it can carry values past num_env, such as 5..7 with four
  // envelopes.
  if (ptr > num_env) return false;
  fi->num_env = uint8_t(num_env);
  if (fi->frame_class != SBR_FIXFIX) {
    fi->border[0] = uint8_t(abs0);
    fi->border[num_env] = uint8_t(abs1);
    // Leading borders add widths to the first border, trailing ones subtract widths from the last:
    // abs1 = 18 with widths 4 and 2 gives 14, then 12. A result below zero wraps to a large
    // uint8_t, which check_frame_info refuses because borders must rise to at most sbr_time_slots
    // + 3.
    for (int i = 1; i <= n_rel0; ++i) fi->border[i] = uint8_t(fi->border[i - 1] + rel0[i - 1]);
    for (int i = 1; i <= n_rel1; ++i) fi->border[num_env - i] = uint8_t(fi->border[num_env - i + 1] - rel1[i - 1]);
  }
  // Transient envelope and noise borders.
  int transient = -1;
  // The pointer counts back from the frame's end here: with four envelopes, 1 gives 4 (the end
  // border) and 4 gives 1. Zero means no transient, stored as 255.
  if (fi->frame_class == SBR_FIXVAR || fi->frame_class == SBR_VARVAR) transient = ptr ? num_env + 1 - ptr : -1;
  else if (fi->frame_class == SBR_VARFIX) transient = ptr > 1 ? ptr - 1 : -1;
  fi->transient = transient < 0 ? 255 : uint8_t(transient);
  fi->num_noise = num_env > 1 ? 2 : 1;
  fi->noise_border[0] = fi->border[0];
  fi->noise_border[fi->num_noise] = fi->border[num_env];
  if (fi->num_noise == 2) {
    int mid;
    if (fi->frame_class == SBR_FIXFIX) mid = num_env / 2;
    else if (fi->frame_class == SBR_VARFIX) mid = ptr == 0 ? 1 : ptr == 1 ? num_env - 1 : ptr - 1;
    else mid = ptr <= 1 ? num_env - 1 : ptr - 1;
    if (mid < 1 || mid >= num_env) return false;
    fi->noise_border[1] = fi->border[mid];
  }
  return true;
}

bool check_frame_info(const sbr_frame_info_t* fi) {
  const int ne = fi->num_env;
  if (ne < 1 || ne > sbr_max_env) return false;
  if (fi->transient != 255 && fi->transient > ne) return false;
  if (fi->num_noise > 2 || (ne == 1 && fi->num_noise != 1)) return false;
  // Strictly rising borders rule out empty envelopes.
  for (int e = 0; e < ne; ++e)
    if (fi->border[e] >= fi->border[e + 1]) return false;
  if (fi->border[0] > 3 || fi->border[ne] < sbr_time_slots || fi->border[ne] > sbr_time_slots + 3) return false;
  if (fi->noise_border[0] != fi->border[0] || fi->noise_border[fi->num_noise] != fi->border[ne]) return false;
  // A noise floor may change only where an envelope does, so each noise border must equal some
  // envelope border.
  for (int q = 0; q <= fi->num_noise; ++q) {
    bool found = false;
    for (int e = 0; e <= ne; ++e) found = found || fi->border[e] == fi->noise_border[q];
    if (!found) return false;
  }
  return true;
}

// Needs the counts in f->info, so the grid must be read, or copied for a coupled pair, beforehand.
// A flag of 1 selects deltas against the previous envelope or noise floor, 0 deltas from band to
// band.
void dtdf(bitrd_t* r, sbr_frame_t* f) {
  for (int e = 0; e < f->info.num_env; ++e) f->df_env[e] = uint8_t(get(r, 1));
  for (int q = 0; q < f->info.num_noise; ++q) f->df_noise[q] = uint8_t(get(r, 1));
}

void invf(bitrd_t* r, const sbr_header_t* h, sbr_frame_t* f) {
  for (int q = 0; q < h->freq.n_q; ++q) f->invf[q] = uint8_t(get(r, 2));
}

bool envelope(bitrd_t* r, const sbr_header_t* h, sbr_frame_t* f, bool balance) {
  const auto& fi = f->info;
  // A lone FIXFIX envelope uses 1.5 dB steps (0) whatever the header says, so the resolution is
  // kept per frame and later decoding must read it from there.
  f->amp_res = (fi.frame_class == SBR_FIXFIX && fi.num_env == 1) ? 0 : h->amp_res;
  const bool res3 = f->amp_res == 1;
  int tf, tt;
  if (res3) {
    tf = balance ? SBR_F_ENV_BAL_3_0 : SBR_F_ENV_3_0;
    tt = balance ? SBR_T_ENV_BAL_3_0 : SBR_T_ENV_3_0;
  } else {
    tf = balance ? SBR_F_ENV_BAL_1_5 : SBR_F_ENV_1_5;
    tt = balance ? SBR_T_ENV_BAL_1_5 : SBR_T_ENV_1_5;
  }
  int pos = 0;
  for (int e = 0; e < fi.num_env; ++e) {
    const int nb = fi.freq_res[e] ? h->freq.n_high : h->freq.n_low;
    // Envelopes are packed without gaps, each taking n_high or n_low values, so the space is
    // checked anew for each one.
    if (pos + nb > sbr_max_env * sbr_max_bands) return false;
    for (int b = 0; b < nb; ++b) {
      int v;
      // The first band of a frequency-coded envelope is an absolute value of 7 bits at 1.5 dB or 6
      // at 3 dB. Balance values take one bit less because they are sent at half scale and doubled
      // when stored.
      if (!f->df_env[e] && b == 0) v = int(get(r, (res3 ? 6 : 7) - (balance ? 1 : 0)));
      else v = sbr_huff_decode(f->df_env[e] ? tt : tf, r);
      f->env[pos++] = int16_t(balance ? v * 2 : v);
    }
  }
  f->n_env_values = pos;
  return true;
}

void noise(bitrd_t* r, const sbr_header_t* h, sbr_frame_t* f, bool balance) {
  for (int q = 0; q < f->info.num_noise; ++q) {
    for (int b = 0; b < h->freq.n_q; ++b) {
      int v;
      if (!f->df_noise[q] && b == 0) v = int(get(r, 5));
      else if (f->df_noise[q]) v = sbr_huff_decode(balance ? SBR_T_NOISE_BAL_3_0 : SBR_T_NOISE_3_0, r);
      else v = sbr_huff_decode(balance ? SBR_F_ENV_BAL_3_0 : SBR_F_ENV_3_0, r);
      // Rows are five values apart whatever n_q is; sbrdec_decode_noise relies on the same
      // spacing.
      f->noise[5 * q + b] = int16_t(balance ? v * 2 : v);
    }
  }
}

void harmonics(bitrd_t* r, const sbr_header_t* h, sbr_frame_t* f) {
  std::memset(f->harmonic, 0, sizeof f->harmonic);
  if (get(r, 1))
    for (int b = 0; b < h->freq.n_high; ++b) f->harmonic[b] = uint8_t(get(r, 1));
}

bool extended(bitrd_t* r, sbr_header_t* h, psdec_state_t* ps) {
  if (!get(r, 1)) return true;
  int cnt = int(get(r, 4));
  // 15 is an escape: a following byte of 20 makes the size 35 bytes, or 280 bits.
  if (cnt == 15) cnt += int(get(r, 8));
  int left = 8 * cnt;
  bool ps_seen = false;
  while (left > 7) {
    const int id = int(get(r, 2));
    left -= 2;
    if (id == 2) {
      // Parametric stereo may appear once and only on a mono element; mode 4 is mono for which it
      // has already been parsed.
      if (ps_seen || (h->channel_mode != 1 && h->channel_mode != 4)) return false;
      ps_seen = true;
      if (ps && !ps->disabled) {
        left -= psdec_parse(ps, r, left);
        h->channel_mode = 4;
      } else {
        while (left > 0) {
          int n = left > 8 ? 8 : left;
          get(r, n);
          left -= n;
        }
      }
    } else {
      while (left > 0) {
        int n = left > 8 ? 8 : left;
        get(r, n);
        left -= n;
      }
    }
  }
  // A negative remainder means more bits were consumed than the size field announced, so the frame
  // is refused and marked for concealment.
  if (left < 0) {
    h->conceal = 1;
    return false;
  }
  // Up to 7 bits can remain, too few for another extension; reading them leaves the reader at the
  // announced end.
  if (left > 0) get(r, left);
  return true;
}

}  // namespace

// Returns 1 when the frequency tables must be rebuilt: a band-defining field changed, or state is
// not 2. Amplitude resolution and limiter changes alone return 0.
int sbrdec_parse_header(sbr_header_t* h, bitrd_t* r, int elem_type) {
  const uint8_t old[6] = {h->start_freq, h->stop_freq, h->xover_band, h->freq_scale, h->alter_scale, h->noise_bands};
  h->amp_res = uint8_t(get(r, 1));
  h->start_freq = uint8_t(get(r, 4));
  h->stop_freq = uint8_t(get(r, 4));
  h->xover_band = uint8_t(get(r, 3));
  get(r, 2);
  const bool extra1 = get(r, 1), extra2 = get(r, 1);
  if (extra1) {
    h->freq_scale = uint8_t(get(r, 2));
    h->alter_scale = uint8_t(get(r, 1));
    h->noise_bands = uint8_t(get(r, 2));
  } else {
    // An absent optional group restores these defaults instead of keeping the values of an earlier
    // header.
    h->freq_scale = 2;
    h->alter_scale = 1;
    h->noise_bands = 2;
  }
  if (extra2) {
    h->limiter_bands = uint8_t(get(r, 2));
    h->limiter_gains = uint8_t(get(r, 2));
    h->interpol_freq = uint8_t(get(r, 1));
    h->smoothing_mode = uint8_t(get(r, 1));
  } else {
    h->limiter_bands = 2;
    h->limiter_gains = 2;
    h->interpol_freq = 1;
    h->smoothing_mode = 1;
  }
  h->channel_mode = elem_type == 1 ? 2 : (h->channel_mode == 4 ? 4 : 1);
  const uint8_t now[6] = {h->start_freq, h->stop_freq, h->xover_band, h->freq_scale, h->alter_scale, h->noise_bands};
  return (h->state != 2 || std::memcmp(old, now, 6) != 0) ? 1 : 0;
}

int sbrdec_parse_sce(sbr_header_t* h, sbr_frame_t* f, psdec_state_t* ps, bitrd_t* r) {
  if (get(r, 1)) get(r, 4);
  f->coupling = 0;
  if (!grid(r, &f->info) || !check_frame_info(&f->info)) return 0;
  dtdf(r, f);
  // A frequency-coded first envelope needs no history, so it ends a running concealment.
  if (!f->df_env[0]) h->conceal = 0;
  invf(r, h, f);
  if (!envelope(r, h, f, false)) return 0;
  noise(r, h, f, false);
  harmonics(r, h, f);
  return extended(r, h, ps) ? 1 : 0;
}

int sbrdec_parse_cpe(sbr_header_t* h, sbr_frame_t* l, sbr_frame_t* rc, bitrd_t* r) {
  if (h->channel_mode != 2) {
    // Leaving state at 1 makes the next sbrdec_parse_header report a reset.
    h->state = 1;
    return 0;
  }
  if (get(r, 1)) get(r, 8);
  const bool coupled = get(r, 1);
  l->coupling = coupled ? 1 : 0;
  rc->coupling = coupled ? 2 : 0;
  if (!grid(r, &l->info) || !check_frame_info(&l->info)) return 0;
  // The coupled right channel has no grid of its own, and its copy must be in place before dtdf
  // reads the counts.
  if (coupled) rc->info = l->info;
  else if (!grid(r, &rc->info) || !check_frame_info(&rc->info)) return 0;
  dtdf(r, l);
  dtdf(r, rc);
  if (!l->df_env[0] && !rc->df_env[0]) h->conceal = 0;
  invf(r, h, l);
  if (coupled) std::memcpy(rc->invf, l->invf, sizeof rc->invf);
  else invf(r, h, rc);
  if (coupled) {
    // Coupled data come channel by channel, level then balance; uncoupled data come as both
    // envelopes, then both noise floors.
    if (!envelope(r, h, l, false)) return 0;
    noise(r, h, l, false);
    if (!envelope(r, h, rc, true)) return 0;
    noise(r, h, rc, true);
  } else {
    if (!envelope(r, h, l, false) || !envelope(r, h, rc, false)) return 0;
    noise(r, h, l, false);
    noise(r, h, rc, false);
  }
  harmonics(r, h, l);
  harmonics(r, h, rc);
  return extended(r, h, nullptr) ? 1 : 0;
}

int sbrdec_crc_check(bitrd_t* r, int32_t payload_bits) {
  const uint32_t want = get(r, 10);
  int32_t n = payload_bits - 14;
  uint32_t c = 0;
  // The sum runs on a copy, leaving the caller's reader just behind the 10 CRC bits. The 14 bits
  // left out are the 4-bit type and the CRC: 17 bytes give 136 - 14 = 122 covered bits, read as
  // seven chunks of 16 and one of 10.
  bitrd_t rd = *r;
  while (n > 0) {
    const int k = n > 16 ? 16 : int(n);
    const uint32_t bits = get(&rd, k);
    for (int i = k - 1; i >= 0; --i) {
      const uint32_t top = ((c >> 9) & 1) ^ ((bits >> i) & 1);
      c = (c << 1) & 0x3ff;
      if (top) c ^= 0x233;
    }
    n -= k;
  }
  return c == want ? 1 : 0;
}

}  // namespace codec
