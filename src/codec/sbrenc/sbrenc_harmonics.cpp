// Missing harmonics of the SBR encoder: the sinusoids a decoder has to add where the input's high
// band holds a tonal line that the transposed low band lacks. Every estimate (half a frame) is
// judged against guides that the previous estimate left, so a line once found is held with a
// lower threshold and dropped a step at a time; without a transient a band's flag follows the
// guide of the last frame, so that a flag starts and ends only on evidence from two frames. The
// bands beside a line on their edge get their envelope lowered by the leak the decoder would
// regenerate there.
#include <algorithm>
#include <bit>
#include <cstring>

#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

constexpr int32_t k_one = 0x800;               // 1.0 (Q11)
constexpr int32_t k_thr_new = 0xa000;          // 20: tonal difference of a band without guide
constexpr int32_t k_thr_low = 0xa14;           // 1.26: the lowest threshold and the fallback guide
constexpr int32_t k_thr_orig_max = 0x7800;     // 15: input quota of a new tone
constexpr int32_t k_orig_share = 0x26666680;   // 0.3 (Q31) of an input-value guide
constexpr int32_t k_sfm_orig_max = 0x0cccccd0; // 0.1 (Q31): a peaked input band
constexpr int32_t k_sfm_sbr_min = 0x26666666;  // 0.3 (Q31): a flat transposed band
constexpr int32_t k_single_side_max = 0x88;    // 0.066: neighbours of a one-channel band
constexpr int k_trans_reach = 8;               // slots after a frame's start a transient still counts
constexpr int k_quota_q16_to_q11 = 5;

// 2^(-i/4) in units of 2^-31 (1.0 itself exact, so that equal values come out flat).
constexpr uint32_t k_pow2_quarter[4] = {0x80000000u, 0x6ba27e65u, 0x5a82799au, 0x4c1bf829u};

// a * b / c, saturated; a, b >= 0, c > 0.
int32_t muldiv(int32_t a, int32_t b, int32_t c) {
  if (c <= 0) return a > 0 && b > 0 ? INT32_MAX : 0;
  return sat32(int64_t(a) * b / c);
}

int peak_channel(const int32_t* quota, int k0, int k1) {
  int kmax = k0;
  for (int k = k0 + 1; k < k1; ++k)
    if (quota[k] > quota[kmax]) kmax = k;
  return kmax;
}

// The envelope steps by which a band beside (or under) an added line is lowered: the line's
// tonal ratio in octaves, at most 2.
int8_t compensation(int32_t ratio) {
  return int8_t(std::min(2, (std::abs(aacenc_ld4(ratio) + 80) + 2) / 4));
}

void realign(auto* v, int n_old, int n_new) {
  if (n_new >= n_old) {
    const int d = n_new - n_old;
    std::move_backward(v, v + n_old, v + n_new);
    std::fill(v, v + d, 0);
  } else {
    std::move(v + (n_old - n_new), v + n_old, v);
    std::fill(v + n_new, v + sbr_max_bands, 0);
  }
}

}  // namespace

int32_t sbrenc_tonality_q16(const int32_t (*re)[64], const int32_t (*im)[64], int k, int l0, int l1) {
  int64_t r00 = 0, r11 = 0, cr = 0, ci = 0;
  for (int l = std::max(l0, 1); l < l1; ++l) {
    const int64_t ar = re[l][k] >> 8, ai = im[l][k] >> 8;
    const int64_t br = re[l - 1][k] >> 8, bi = im[l - 1][k] >> 8;
    r00 += ar * ar + ai * ai;
    r11 += br * br + bi * bi;
    cr += ar * br + ai * bi;
    ci += ai * br - ar * bi;
  }
  if (r00 <= 0 || r11 <= 0) return 0;
  const int64_t mx = std::max({r00, r11, cr < 0 ? -cr : cr, ci < 0 ? -ci : ci});
  const int sh = std::max(0, int(std::bit_width(uint64_t(mx))) - 30);
  r00 >>= sh; r11 >>= sh; cr >>= sh; ci >>= sh;
  const uint64_t num = uint64_t(cr * cr) + uint64_t(ci * ci);
  const uint64_t den = uint64_t(r00) * uint64_t(r11);
  if ((den >> 30) == 0) return 0;
  const uint64_t rho2 = std::min<uint64_t>(num / (den >> 30), (uint64_t(1) << 30) - 1);  // Q30
  const uint64_t q = (rho2 << 16) / std::max<uint64_t>(1, (uint64_t(1) << 30) - rho2);
  return int32_t(std::min<uint64_t>(q, uint64_t(10000) << 16));
}

void sbrenc_tonality_quotas(sbrenc_chan_t* c, int k_end, int32_t (*quotas)[64]) {
  constexpr int len = sbrenc_slots / sbrenc_mh_est;
  for (int e = 0; e < sbrenc_mh_carry; ++e) std::copy(c->quota_carry[e], c->quota_carry[e] + 64, quotas[e]);
  for (int e = 0; e < sbrenc_mh_est; ++e) {
    int32_t* q = quotas[sbrenc_mh_carry + e];
    std::fill(q, q + 64, 0);
    for (int k = 0; k < std::min(k_end, 64); ++k)
      q[k] = sbrenc_tonality_q16(c->re, c->im, k, e * len, (e + 1) * len) >> k_quota_q16_to_q11;
  }
  for (int e = 0; e < sbrenc_mh_carry; ++e)
    std::copy(quotas[sbrenc_mh_est + e], quotas[sbrenc_mh_est + e] + 64, c->quota_carry[e]);  // the last rows
}

int32_t aacenc_sbr_mh_tonal_diff(const int32_t* quota, const int8_t* patch_map, int k0, int k1) {
  int32_t orig = 0, sbr = 0;
  for (int k = k0; k < k1; ++k) {
    orig = std::max(orig, quota[k]);
    if (patch_map[k] >= 0) sbr = std::max(sbr, quota[patch_map[k]]);
  }
  return sbr < k_one ? orig : muldiv(orig, k_one, sbr);
}

int32_t aacenc_sbr_mh_flatness(const int32_t* quota, const int8_t* patch_map, int k0, int k1) {
  int64_t sum = 0, sum_ld = 0;
  int n = 0;
  for (int k = k0; k < k1; ++k) {
    const int src = patch_map == nullptr ? k : patch_map[k];
    if (src < 0) continue;
    sum += quota[src];
    sum_ld += aacenc_ld4(quota[src]);
    ++n;
  }
  if (n == 0) return 0;
  // 2 to the mean quarter-octave logarithm (rounded down): a quarter step from the table, the
  // whole octaves as a shift.
  const int64_t mean_ld = sum_ld >= 0 ? sum_ld / n : -((-sum_ld + n - 1) / n);
  const int down = int(-std::min<int64_t>(mean_ld, 0));
  const int64_t geo = down / 4 > 31 ? 0 : int64_t(k_pow2_quarter[down % 4] >> (down / 4));
  const int64_t arith = sum / n;
  if (arith <= geo) return 0x7fffffff;
  return aacenc_div_q31(int32_t(geo), int32_t(arith));
}

int aacenc_sbr_mh_create(aacenc_sbr_mh_t* s, int n_bands) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->n_est = sbrenc_mh_est;
  s->hist_len = sbrenc_mh_hist;
  s->trans_offset = 4;
  s->time_slots = sbr_time_slots;
  s->prev_trans_pos = -1;
  s->n_bands = std::clamp(n_bands, 0, sbr_max_bands);
  return 0;
}

void aacenc_sbr_mh_reset(aacenc_sbr_mh_t* s, int n_bands) {
  n_bands = std::clamp(n_bands, 0, sbr_max_bands);
  const int n_old = s->n_bands;
  for (int e = 0; e < sbrenc_mh_carry; ++e) {
    realign(s->tonal_diff[e], n_old, n_bands);
    realign(s->sfm_orig[e], n_old, n_bands);
    realign(s->sfm_sbr[e], n_old, n_bands);
  }
  realign(s->guide.detect, n_old, n_bands);
  realign(s->guide.tonal_diff, n_old, n_bands);
  realign(s->guide.orig, n_old, n_bands);
  realign(s->prev_comp, n_old, n_bands);
  realign(s->prev_detect, n_old, n_bands);
  s->n_bands = n_bands;
}

void aacenc_sbr_mh_frame(aacenc_sbr_mh_guide_t* guide, uint8_t* detect, const int32_t* quota,
                         const int8_t* patch_map, const uint8_t* band_borders, int n_bands,
                         const int32_t* tonal_diff, const int32_t* sfm_orig, const int32_t* sfm_sbr) {
  for (int i = 0; i < n_bands; ++i) {
    const int k0 = band_borders[i], k1 = band_borders[i + 1];
    bool found = false;
    // (a) The tonal difference against 20, or against half the guide (1.26 .. 20); a band that
    // loses its line keeps the lowest guide for one more look.
    const int32_t g = guide->tonal_diff[i];
    const int32_t thr = g == 0 ? k_thr_new : std::clamp(g >> 1, k_thr_low, k_thr_new);
    int32_t next_td = 0;
    if (tonal_diff[i] > thr) {
      found = true;
      next_td = tonal_diff[i];
    } else if (g != 0) {
      next_td = k_thr_low;
    }
    // (b) A band with an input-value guide: any channel above 0.3 of it (1.26 .. 15).
    int32_t next_orig = guide->orig[i];
    if (guide->orig[i] != 0) {
      const int32_t thr_orig = std::clamp(mul_q31(guide->orig[i], k_orig_share), k_thr_low, k_thr_orig_max);
      int32_t best = 0;
      for (int k = k0; k < k1; ++k)
        if (quota[k] > thr_orig) best = std::max(best, quota[k]);
      if (best != 0) {
        found = true;
        next_orig = best;
      }
    }
    // (c) A new tone: a strong channel in a peaked input band over a flat transposed band. A
    // one-channel band has no flatness of its own: it counts when the input of both its
    // neighbours (the one it has, at either end of the range) is noise-like against what is
    // transposed there (tonal difference at most 0.066). Every band is judged by its own
    // neighbours, not by a fixed band of the range, so that the test looks where the line is.
    const int32_t qmax = quota[peak_channel(quota, k0, k1)];
    bool tone = false;
    if (qmax > k_thr_orig_max) {
      if (k1 - k0 >= 2) {
        tone = sfm_sbr[i] > k_sfm_sbr_min && sfm_orig[i] < k_sfm_orig_max;
      } else {
        tone = (i == 0 || tonal_diff[i - 1] <= k_single_side_max) &&
               (i + 1 == n_bands || tonal_diff[i + 1] <= k_single_side_max);
      }
    }
    if (tone) {
      found = true;
      next_orig = std::max(next_orig, qmax);
      next_td = std::max(next_td, std::max(tonal_diff[i], k_thr_low));
    }
    detect[i] = found ? 1 : 0;
    guide->detect[i] = detect[i];
    guide->tonal_diff[i] = next_td;
    guide->orig[i] = next_orig;
  }
}

void aacenc_sbr_mh_adjacent(aacenc_sbr_mh_guide_t* guide, uint8_t* detect, const uint8_t* held,
                            const int32_t* quota, const uint8_t* band_borders, int n_bands) {
  for (int i = 0; i + 1 < n_bands; ++i) {
    if (!detect[i] || !detect[i + 1]) continue;
    const int p0 = peak_channel(quota, band_borders[i], band_borders[i + 1]);
    const int p1 = peak_channel(quota, band_borders[i + 1], band_borders[i + 2]);
    if (p0 + 1 != p1) continue;
    // A line right on the edge is about as strong on both sides and would hop from band to band
    // with every estimate, losing its guide each time: it stays where it was held.
    int weak = quota[p0] >= quota[p1] ? i + 1 : i;
    if (held[i] != held[i + 1]) weak = held[i] ? i + 1 : i;
    detect[weak] = 0;
    guide->detect[weak] = 0;
    guide->tonal_diff[weak] = 0;
    guide->orig[weak] = 0;
  }
}

void aacenc_sbr_mh_detect(aacenc_sbr_mh_t* s, uint8_t* add_harmonic_flag, uint8_t* add_harmonic,
                          const uint8_t* band_borders, int n_bands, int8_t* env_comp,
                          const sbrenc_grid_t& frame_info, int transient, const int32_t (*quotas)[64],
                          const int8_t* patch_map) {
  n_bands = std::clamp(n_bands, 0, sbr_max_bands);
  if (n_bands != s->n_bands) aacenc_sbr_mh_reset(s, n_bands);
  const int hist = sbrenc_mh_hist, cur = sbrenc_mh_carry;
  // 1. A transient well inside this frame, or one late in the last frame, opens the estimates
  // from its own on to new detections.
  const int last_border = frame_info.border[frame_info.num_env];
  bool trans = false;
  int first = cur;
  if (transient >= 0 && transient < last_border - s->trans_offset) {
    trans = true;
    first = cur + std::min(transient, s->time_slots - 1) * s->n_est / s->time_slots;
  } else if (transient < 0 && s->prev_trans_flag && s->time_slots - s->prev_trans_pos <= k_trans_reach) {
    trans = true;
    first = std::max(0, cur - s->n_est + s->prev_trans_pos * s->n_est / s->time_slots);
  }
  s->prev_trans_flag = transient >= 0 ? 1 : 0;
  s->prev_trans_pos = int8_t(transient >= 0 ? std::min(transient, s->time_slots - 1) : -1);
  // 2. The history: the carried estimates first, this frame's behind them.
  int32_t td[sbrenc_mh_hist][sbr_max_bands] = {}, sfm_o[sbrenc_mh_hist][sbr_max_bands] = {},
          sfm_s[sbrenc_mh_hist][sbr_max_bands] = {};
  for (int e = 0; e < cur; ++e) {
    std::copy(s->tonal_diff[e], s->tonal_diff[e] + sbr_max_bands, td[e]);
    std::copy(s->sfm_orig[e], s->sfm_orig[e] + sbr_max_bands, sfm_o[e]);
    std::copy(s->sfm_sbr[e], s->sfm_sbr[e] + sbr_max_bands, sfm_s[e]);
  }
  // 3. This frame's tonal differences and flatness values.
  for (int e = cur; e < hist; ++e)
    for (int i = 0; i < n_bands; ++i) {
      const int k0 = band_borders[i], k1 = band_borders[i + 1];
      td[e][i] = aacenc_sbr_mh_tonal_diff(quotas[e], patch_map, k0, k1);
      const bool wide = k1 - k0 >= 2;
      sfm_o[e][i] = wide ? aacenc_sbr_mh_flatness(quotas[e], nullptr, k0, k1) : 0;
      sfm_s[e][i] = wide ? aacenc_sbr_mh_flatness(quotas[e], patch_map, k0, k1) : 0;
    }
  for (int e = 0; e < cur; ++e) {
    std::copy(td[hist - cur + e], td[hist - cur + e] + sbr_max_bands, s->tonal_diff[e]);
    std::copy(sfm_o[hist - cur + e], sfm_o[hist - cur + e] + sbr_max_bands, s->sfm_orig[e]);
    std::copy(sfm_s[hist - cur + e], sfm_s[hist - cur + e] + sbr_max_bands, s->sfm_sbr[e]);
  }
  // 4, 5. Every counted estimate in order, the guides running through them.
  uint8_t prev_guide[sbr_max_bands];
  std::copy(s->guide.detect, s->guide.detect + sbr_max_bands, prev_guide);
  uint8_t det[sbrenc_mh_hist][sbr_max_bands] = {};
  for (int e = first; e < hist; ++e) {
    uint8_t held[sbr_max_bands];
    std::copy(s->guide.detect, s->guide.detect + sbr_max_bands, held);
    aacenc_sbr_mh_frame(&s->guide, det[e], quotas[e], patch_map, band_borders, n_bands, td[e], sfm_o[e],
                        sfm_s[e]);
    aacenc_sbr_mh_adjacent(&s->guide, det[e], held, quotas[e], band_borders, n_bands);
  }
  // 6. Flags; without a transient only a band the last frame's guide held.
  for (int i = 0; i < n_bands; ++i) {
    bool any = false;
    for (int e = first; e < hist; ++e) any = any || det[e][i];
    add_harmonic[i] = any && (trans || prev_guide[i]) ? 1 : 0;
  }
  // The same over the frame's counted estimates, by the strongest quota of each channel in them:
  // a line that crossed an edge between two estimates is still one sine.
  int32_t peak_row[64] = {};
  for (int e = first; e < hist; ++e)
    for (int k = 0; k < 64; ++k) peak_row[k] = std::max(peak_row[k], quotas[e][k]);
  aacenc_sbr_mh_guide_t unused = s->guide;
  aacenc_sbr_mh_adjacent(&unused, add_harmonic, prev_guide, peak_row, band_borders, n_bands);
  // 7. Envelope compensation around each line from the estimate and channel of its strongest
  // quota; without a transient only for lines that were flagged in the last frame as well.
  std::fill(env_comp, env_comp + n_bands, int8_t(0));
  for (int i = 0; i < n_bands; ++i) {
    if (!add_harmonic[i] || (!trans && !s->prev_detect[i])) continue;
    const int k0 = band_borders[i], k1 = band_borders[i + 1];
    int ep = first, kp = k0;
    for (int e = first; e < hist; ++e)
      for (int k = k0; k < k1; ++k)
        if (quotas[e][k] > quotas[ep][kp]) {
          ep = e;
          kp = k;
        }
    const int32_t peak = quotas[ep][kp];
    const int side = kp == k0 && i > 0 ? -1 : kp == k1 - 1 && i + 1 < n_bands ? 1 : 0;
    if (side != 0) {
      const int j = i + side, kn = side < 0 ? k0 - 1 : k1;
      if (!add_harmonic[j] && peak / 10 < quotas[ep][kn])
        env_comp[j] = int8_t(side * compensation(td[ep][j]));
    }
    // A line the transposed band already carries at its channel comes back from both.
    if (patch_map[kp] >= 0) {
      const int32_t src = quotas[ep][patch_map[kp]];
      const int32_t ratio = src < k_one ? peak : muldiv(peak, k_one, src);
      if (ratio < k_one) env_comp[i] = compensation(ratio);
    }
  }
  // 8. Results and what the next frame starts from: the guides as the last estimate left them
  // where a detection remains in the frame (a line that slipped in the last estimate keeps the
  // lowest guide for one more frame), none elsewhere.
  *add_harmonic_flag = 0;
  for (int i = 0; i < n_bands; ++i) *add_harmonic_flag |= add_harmonic[i];
  std::copy(env_comp, env_comp + n_bands, s->prev_comp);
  std::copy(add_harmonic, add_harmonic + n_bands, s->prev_detect);
  for (int i = 0; i < n_bands; ++i) {
    bool remains = false;
    for (int e = first; e < hist; ++e) remains = remains || det[e][i];
    s->guide.detect[i] = remains ? 1 : 0;
    if (!remains) s->guide.tonal_diff[i] = s->guide.orig[i] = 0;
  }
}

}  // namespace codec
