// SBR envelope and noise-floor decoding (ISO/IEC 14496-3 4.6.18.3.3): delta decoding in time
// and frequency, range limits that switch a frame to concealment, and the mantissa-exponent
// words of the HF adjuster.
#include <algorithm>
#include <cstring>

#include "src/codec/sbr/sbrdec.h"

namespace codec {

namespace {

constexpr int32_t kHalf = 0x40000000;           // 0.5, Q31
constexpr int32_t kHalfSqrt2 = 0x5a827999;      // sqrt(2)/2, Q31

// Packs 64 * 2^(v / a) with the mantissa in the upper 24 bits and the exponent in the low byte;
// the mask clears room for it. At 1.5 dB, v = 41 splits into 20 whole steps and a half: mantissa
// sqrt(2)/2, exponent 43.
int32_t env_word(int v, int amp_res) {
  const int a = amp_res ? 1 : 2;
  const int whole = v / a, half = v % a;
  const int32_t m = (half ? kHalfSqrt2 : kHalf) & int32_t(0xffffff00);
  return m | ((23 + whole) & 0xff);
}

int32_t noise_word(int v) { return (kHalf & int32_t(0xffffff00)) | ((45 - v) & 0xff); }

// The frame's data become one time-coded envelope that moves each band one step towards its
// rest point, with the previous frame's settings.
void conceal(sbr_header_t* h, sbr_frame_t* f, const sbr_prev_t* prev) {
  auto& fi = f->info;
  std::memset(&fi, 0, sizeof fi);
  fi.frame_class = SBR_FIXFIX;
  fi.num_env = 1;
  // The previous end is carried into this frame's slots so the two join: a last border of 18 with
  // 16 slots starts this frame at 2.
  const int start = prev->last_border > sbr_time_slots ? prev->last_border - sbr_time_slots : 0;
  fi.border[0] = uint8_t(std::min(start, sbr_time_slots - 1));
  fi.border[1] = sbr_time_slots;
  fi.freq_res[0] = 1;
  fi.transient = 255;
  fi.num_noise = 1;
  fi.noise_border[0] = fi.border[0];
  fi.noise_border[1] = sbr_time_slots;
  f->df_env[0] = 1;
  f->df_noise[0] = 1;
  // prev->env is in units of the previous resolution, so that resolution must come back with it.
  f->amp_res = prev->amp_res;
  f->coupling = prev->coupling;
  std::memcpy(f->invf, prev->invf, sizeof f->invf);
  std::memset(f->harmonic, 0, sizeof f->harmonic);
  const int step = f->amp_res ? 1 : 2;
  // A balance channel rests at its midpoint, 12 or 24 by resolution, other channels at 0.
  const int rest = f->coupling == 2 ? (f->amp_res ? 12 : 24) : 0;
  for (int b = 0; b < h->freq.n_high; ++b) {
    const int p = prev->env[b];
    // These are time deltas, not levels, so delta_decode must run afterwards; 30 at 3 dB becomes
    // 29.
    f->env[b] = int16_t(p > rest ? -step : p < rest ? step : 0);
  }
  f->n_env_values = h->freq.n_high;
  for (int b = 0; b < 5; ++b) f->noise[b] = 0;
}

// Delta decoding into f->env; returns false when a value leaves the range.
bool delta_decode(const sbr_header_t* h, sbr_frame_t* f, int16_t* prev_hr) {
  const auto& fq = h->freq;
  const int limit = f->amp_res ? 35 : 70;
  bool ok = true;
  int pos = 0;
  for (int e = 0; e < f->info.num_env; ++e) {
    const bool hi = f->info.freq_res[e];
    const int nb = hi ? fq.n_high : fq.n_low;
    int16_t* v = f->env + pos;
    for (int b = 0; b < nb; ++b) {
      int val;
      if (!f->df_env[e]) {
        // Sums in place over values already decoded: 40, 1, -2, 3 becomes 40, 41, 39, 42.
        val = b == 0 ? v[0] : v[b - 1] + v[b];
      } else if (hi) {
        val = prev_hr[b] + v[b];
      } else {
        // History is held in high resolution, so a low band takes its reference from the high band
        // sharing its lower edge.
        int i = 0;
        while (i < fq.n_high && fq.f_high[i] != fq.f_low[b]) ++i;
        val = prev_hr[std::min(i, fq.n_high - 1)] + v[b];
      }
      if (val < 0) val = 0;
      // Decoding carries on after a failure and still overwrites prev_hr, so the caller must
      // restore it.
      if (val > limit) ok = false;
      v[b] = int16_t(val);
    }
    // The previous envelope, in high-resolution form, becomes this one.
    for (int b = 0; b < nb; ++b) {
      if (hi) {
        prev_hr[b] = v[b];
      } else {
        for (int i = 0; i < fq.n_high; ++i)
          if (fq.f_high[i] >= fq.f_low[b] && fq.f_high[i] < fq.f_low[b + 1]) prev_hr[i] = v[b];
      }
    }
    pos += nb;
  }
  return ok;
}

}  // namespace

void sbrdec_decode_envelope(sbr_header_t* h, sbr_frame_t* f, sbr_prev_t* prev) {
  if (!h->conceal) {
    // Last frame's borders lie sbr_time_slots higher on this frame's scale. If the envelopes do
    // not meet, a time-coded first one lacks its reference and is concealed, unless the previous
    // frame was concealed too.
    const bool gap = f->info.border[0] + sbr_time_slots != prev->last_border;
    if (!h->prev_conceal && gap && f->df_env[0]) h->conceal = 1;
  }
  if (h->conceal) conceal(h, f, prev);
  int16_t kept[sbr_max_bands];
  std::memcpy(kept, prev->env, sizeof kept);
  if (!delta_decode(h, f, prev->env)) {
    // A value out of range: restore the previous envelope and conceal this frame.
    std::memcpy(prev->env, kept, sizeof kept);
    h->conceal = 1;
    conceal(h, f, prev);
    delta_decode(h, f, prev->env);
  }
  // Computed only now because conceal may have replaced amp_res.
  const int limit = f->amp_res ? 35 : 70;
  for (auto& v : prev->env) v = int16_t(std::clamp<int>(v, 0, limit));
  int pos = 0;
  for (int e = 0; e < f->info.num_env; ++e) {
    const int nb = f->info.freq_res[e] ? h->freq.n_high : h->freq.n_low;
    for (int b = 0; b < nb; ++b, ++pos) {
      f->env[pos] = int16_t(std::clamp<int>(f->env[pos], 0, limit));
      f->env_word[pos] = env_word(f->env[pos], f->amp_res);
    }
  }
  f->n_env_values = pos;
  prev->last_border = f->info.border[f->info.num_env];
  prev->amp_res = f->amp_res;
  prev->coupling = f->coupling;
  std::memcpy(prev->invf, f->invf, sizeof prev->invf);
}

// Must follow sbrdec_decode_envelope, whose concealment rewrites the noise count, direction flags
// and deltas read here.
void sbrdec_decode_noise(sbr_header_t* h, sbr_frame_t* f, sbr_prev_t* prev) {
  const int nq = h->freq.n_q;
  for (int q = 0; q < f->info.num_noise; ++q) {
    int16_t* v = f->noise + 5 * q;
    // The second floor refers to the first, already decoded in place in row 0.
    const int16_t* ref = q == 0 ? prev->noise : f->noise;
    for (int b = 0; b < nq; ++b) {
      int val = f->df_noise[q] ? ref[b] + v[b] : (b == 0 ? v[0] : v[b - 1] + v[b]);
      v[b] = int16_t(std::clamp(val, 0, 35));
    }
  }
  const int last = f->info.num_noise - 1;
  std::memcpy(prev->noise, f->noise + 5 * last, sizeof prev->noise);
  // Coupled channels get no words here, since their floors depend on level and balance together.
  if (f->coupling == 0)
    for (int q = 0; q < f->info.num_noise; ++q)
      for (int b = 0; b < nq; ++b) f->noise_word[5 * q + b] = noise_word(f->noise[5 * q + b]);
}

}  // namespace codec
