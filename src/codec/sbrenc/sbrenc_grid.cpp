// SBR time grids: the transient detector over the high band's time-slot energies and the
// FIXFIX / FIXVAR / VARFIX / VARVAR grids that put an envelope border on a transient.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <bit>

#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

constexpr int32_t k_detect_thr = 13000 / 64;  // configured 13000 over the 64 QMF bands
constexpr int64_t k_q31_one = int64_t(1) << 31;

int64_t isqrt64(uint64_t v) {
  uint64_t r = 0;
  for (uint64_t bit = uint64_t(1) << 62; bit != 0; bit >>= 2) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
  }
  return int64_t(r);
}

// rise / 64 / ref as a Q31 fraction, saturated both ways.
int32_t rise_measure(int64_t rise, int64_t ref) {
  const int sh = std::max(0, int(std::bit_width(uint64_t(ref))) - 31);
  const int64_t r = rise >> sh, f = std::max<int64_t>(1, ref >> sh);
  if (r >= 64 * f) return INT32_MAX;
  if (r <= -64 * f) return INT32_MIN;
  return int32_t(std::clamp<int64_t>((r << 25) / f, INT32_MIN, INT32_MAX));
}

}  // namespace

void sbrenc_trans_setup(sbrenc_trans_t* d, int32_t sbr_rate, int channels, int32_t bit_rate, int32_t std_bit_rate,
                        int kx, int k2) {
  // 7500000 / max(1, frame duration in 0.1 ms - 100)^2, scaled by channels x 24000 / bit rate.
  const int64_t dur = sbr_rate > 0 ? int64_t(2048) * 10000 / sbr_rate : 0;
  const int64_t q = std::max<int64_t>(1, dur - 100);
  int64_t thr = (int64_t(7500000) << 8) / (q * q);
  if (bit_rate > 0) thr = thr * std::max(1, channels) * std::max(1, std_bit_rate) / bit_rate;
  d->split_thr = int32_t(std::min<int64_t>(thr, INT32_MAX));
  d->thr = k_detect_thr;
  const int k5000 = sbr_rate > 0 ? int((int64_t(5000) * 128 / sbr_rate + 1) / 2) : kx;
  d->band = std::clamp(std::min(k5000, kx), 0, 63);
  d->n_bands = std::max(1, k2 - d->band);
}

int sbrenc_transient_detect(sbrenc_trans_t* d, const int64_t* slot_e, int n) {
  constexpr int T = sbr_time_slots;
  // The detector's frame starts at buffer slot 4: the three frames move on by one, the last
  // frame's final slot is this buffer's slot 3, and this frame holds what the analysis has seen.
  std::copy(d->energy + T, d->energy + sbrenc_trans_buf, d->energy);
  std::fill(d->energy + 2 * T, d->energy + sbrenc_trans_buf, 0);
  n = std::clamp(n, 4, sbrenc_trans_buf - T + 4);
  d->energy[T - 1] = slot_e[3];
  const int avail = n - 4;  // this frame's slots (and look-ahead) with an energy
  for (int j = 0; j < avail; ++j) d->energy[T + j] = slot_e[4 + j];
  // Reference: mean plus standard deviation over the last frame's slots, never below the
  // threshold.
  int64_t sum = 0;
  for (int j = 0; j < T; ++j) sum += d->energy[j];
  const int64_t mean = sum / T;
  // A slot is at most 16 times the mean: 28-bit deviations, squares and their sum within 64 bits.
  const int sh = std::max(0, int(std::bit_width(uint64_t(std::max<int64_t>(mean, 1)))) - 24);
  uint64_t var = 0;
  for (int j = 0; j < T; ++j) {
    const int64_t x = (d->energy[j] - mean) >> sh;
    var += uint64_t(x * x);
  }
  const int64_t ref = std::max<int64_t>(d->thr, mean + (isqrt64(var / T) << sh));
  // m[j + 1]: measure of frame slot j (j = -1 is the last frame's final slot).
  int32_t m[sbrenc_trans_buf] = {};
  for (int j = -1; j < avail; ++j) m[j + 1] = rise_measure(d->energy[T + j] - d->energy[T + j - 1], ref);
  auto at = [&m](int j) { return m[j + 1]; };
  const int64_t nb = std::max(1, d->n_bands);
  const int32_t open_thr = int32_t((int64_t(255) << 25) / nb);     // 255 / (64 x bands), Q31
  const int32_t confirm_thr = int32_t((int64_t(350) << 25) / nb);  // 350 / (64 x bands), Q31
  // A slot opens a candidate when the measure before it exceeds the opening threshold and its own
  // is lower (the peak, the rise, was the slot before); a candidate of the last frame is open from
  // the first slot. It is confirmed once the measure is below the confirmation threshold and the
  // next two stay below the largest seen.
  bool cand = d->pending != 0;
  int32_t mx = cand ? d->max : INT32_MIN;
  int pos = cand ? 0 : -1;
  for (int j = 0; j < avail; ++j) {
    if (!cand) {
      if (!(at(j - 1) > open_thr && at(j) < at(j - 1))) continue;
      cand = true;
      mx = at(j - 1);
      // The position is the attack's start: the saturated measure cannot tell which slot of a
      // run of large rises peaked, so the run's first slot counts.
      pos = j - 1;
      while (pos > 0 && at(pos - 1) > open_thr) --pos;
      // The scan goes on into the look-ahead for the fall of a peak near the frame's end; an
      // attack that starts beyond the frame is the next frame's.
      if (pos >= T) {
        cand = false;
        break;
      }
    }
    mx = std::max(mx, at(j));
    if (j + 2 < avail && at(j) < confirm_thr && at(j + 1) < mx && at(j + 2) < mx) {
      d->pending = 0;
      d->max = 0;
      return std::clamp(pos, 0, T - 1);
    }
  }
  d->pending = cand ? 1 : 0;
  d->max = cand ? mx : 0;
  return -1;
}

bool sbrenc_same_grid(const sbrenc_grid_t& a, const sbrenc_grid_t& b) {
  if (a.cls != b.cls || a.num_env != b.num_env || a.ptr != b.ptr || a.num_noise != b.num_noise ||
      a.n_rel0 != b.n_rel0)
    return false;
  for (int e = 0; e <= a.num_env; ++e)
    if (a.border[e] != b.border[e] || (e < a.num_env && a.res[e] != b.res[e])) return false;
  return true;
}

namespace {

// Balance magnitudes a coupled pair may send, in amplitude-resolution steps (1.5 dB, 3.0 dB):
// fine near the centre, coarse towards one side. A decoder doubles every balance value it
// reads, so only even magnitudes can arrive; at 3.0 dB that leaves steps of 6 dB.
constexpr int8_t k_env_balance_1_5[] = {0, 2, 4, 6, 8, 10, 12, 16, 20, 24};
constexpr int8_t k_env_balance_3_0[] = {0, 2, 4, 6, 8, 10, 12};
constexpr int8_t k_noise_balance[] = {0, 2, 4, 8, 12};

int nearest(std::span<const int8_t> tab, int v) {
  const int a = v < 0 ? -v : v;
  std::size_t best = 0;
  for (std::size_t i = 1; i < tab.size(); ++i)
    if (std::abs(tab[i] - a) < std::abs(tab[best] - a)) best = i;
  return v < 0 ? -tab[best] : tab[best];
}

}  // namespace

int sbrenc_env_balance(int steps, int amp_res) {
  const int pan = amp_res == 0 ? 24 : 12;
  const std::span<const int8_t> tab = amp_res == 0 ? std::span<const int8_t>(k_env_balance_1_5)
                                                   : std::span<const int8_t>(k_env_balance_3_0);
  return (pan + nearest(tab, std::clamp(steps, -pan, pan))) / 2;
}

int sbrenc_noise_balance(int steps) { return (12 + nearest(k_noise_balance, std::clamp(steps, -30, 30))) / 2; }

namespace {

constexpr int k_no_border = -99;            // an empty position of a border list
constexpr int k_attack_seg[3] = {0, 2, 4};  // borders t, t + 2, t + 2 + 4 at an attack
constexpr int k_max_first = 12;             // longest envelope before the borders inserted backwards
constexpr int k_min_last = 4;               // shortest last segment of the forward run
constexpr int k_spread = 8;                 // the segment that replaces a too short last one
constexpr int k_span = 2 * sbr_time_slots;  // the current frame and the look-ahead frame

// Forward steps after the attack: short after an early transient, so that the frame still ends
// on a border of slots 16 to 19 (what bs_var_bord_1 can express).
int forward_step(int p) { return p < 4 ? 6 : p < 6 ? 4 : 8; }

// Rounds an even segment length down from the mean of n equal segments over d slots (at least 2),
// at most 8 (the longest relative border).
int equal_segment(int d, int n) {
  const int mean = d / n - 2;
  return std::min(8, 2 * (mean >= 0 ? mean / 2 : -((1 - mean) / 2)) + 2);
}

}  // namespace

sbrenc_border_list_t sbrenc_transient_borders(std::span<const uint8_t> lead, std::span<const uint8_t> lead_res, int p,
                                              bool allow_spread) {
  sbrenc_border_list_t l{};
  std::fill(std::begin(l.border), std::end(l.border), int8_t(k_no_border));
  std::fill(std::begin(l.res), std::end(l.res), uint8_t(1));
  auto add = [&l](int b, int res) {
    if (l.n < sbrenc_border_list_max) {
      l.border[l.n] = int8_t(b);
      l.res[l.n++] = uint8_t(res);
    }
  };
  const int t = std::clamp(p, 0, sbr_time_slots - 1) + 4;
  // The borders this frame starts with (its start and what the last frame planned beyond its
  // end) as far as they leave two slots before the attack.
  add(lead.empty() ? 0 : std::min<int>(lead[0], 3), lead_res.empty() ? 1 : lead_res[0]);
  for (std::size_t i = 1; i < lead.size() && lead[i] + 2 <= t && lead[i] > l.border[l.n - 1]; ++i)
    add(lead[i], i < lead_res.size() ? lead_res[i] : 1);
  l.n_lead = l.n;
  // Backwards from the attack: the fewest equal even segments that leave a first envelope of
  // at most 12 slots.
  const int base = l.border[l.n - 1], d = t - base;
  int n = 1, seg = 0;
  for (; n < d; ++n) {
    seg = equal_segment(d, n);
    if (d - (n - 1) * seg <= k_max_first) break;
  }
  for (int i = n - 1; i >= 1; --i) add(t - i * seg, 1);
  // The attack: two short envelopes of low frequency resolution, then one of high.
  l.transient = l.n;
  for (int i = 0, b = t; i < 3; ++i) {
    b += k_attack_seg[i];
    add(b, i < 2 ? 0 : 1);
  }
  // Forwards towards the end of the look-ahead frame.
  const int step = forward_step(p);
  int last = l.border[l.n - 1];
  while (last + step <= k_span) add(last += step, 1);
  const int rest = k_span - last;
  if (rest >= k_min_last) {
    add(k_span, 1);
  } else if (rest > 0 && allow_spread) {
    add(last + k_spread, 1);
    l.spread = 1;
  } else if (rest > 0) {
    if (last - l.border[l.n - 2] > 2) {
      l.border[l.n - 1] = int8_t(last - 2);
      l.res[l.n - 1] = 0;
    } else {
      --l.n;
      l.border[l.n] = int8_t(k_no_border);
    }
    add(k_span, 1);
  }
  return l;
}

void sbrenc_grid_init(sbrenc_grid_state_t* st) {
  *st = sbrenc_grid_state_t{};
  st->cls = SBR_FIXFIX;
  st->transient = -1;
  st->n_next = 1;
  st->next_res[0] = 1;
}

namespace {

// Whether a grid fits the syntax: relative borders of 2 to 8 slots (even), at most three on each
// side, at most four envelopes with one variable border and five with two.
bool grid_fits(const sbrenc_grid_t& g) {
  if (g.num_env < 1 || g.border[g.num_env] < sbr_time_slots || g.border[g.num_env] > sbr_time_slots + 3) return false;
  for (int e = 0; e < g.num_env; ++e)
    if (g.border[e + 1] <= g.border[e]) return false;
  auto rel_ok = [&](int e) {
    const int len = g.border[e + 1] - g.border[e];
    return len >= 2 && len <= 8 && len % 2 == 0;
  };
  const int n_rel1 = g.cls == SBR_FIXVAR || g.cls == SBR_VARVAR ? g.num_env - 1 - g.n_rel0 : 0;
  const int n_rel0 = g.cls == SBR_VARFIX ? g.num_env - 1 : g.n_rel0;
  if (n_rel0 < 0 || n_rel0 > 3 || n_rel1 > 3 || g.num_env > (g.cls == SBR_VARVAR ? sbr_max_env : 4)) return false;
  for (int e = 0; e < n_rel0; ++e)
    if (!rel_ok(e)) return false;
  for (int e = g.num_env - n_rel1; e < g.num_env; ++e)
    if (!rel_ok(e)) return false;
  return true;
}

}  // namespace

sbrenc_grid_t sbrenc_make_grid(sbrenc_grid_state_t* st, int p, bool split, bool allow_spread) {
  sbrenc_grid_t g{};
  std::fill(std::begin(g.res), std::end(g.res), uint8_t(1));
  const bool var_start = st->cls == SBR_FIXVAR || st->cls == SBR_VARVAR;
  const int n_lead = var_start ? std::clamp<int>(st->n_next, 1, sbrenc_border_list_max) : 1;
  const uint8_t start = var_start ? uint8_t(std::min<int>(st->next[0], 3)) : 0;
  uint8_t lead[sbrenc_border_list_max], lead_res[sbrenc_border_list_max];
  std::copy(st->next, st->next + n_lead, lead);
  std::copy(st->next_res, st->next_res + n_lead, lead_res);
  lead[0] = start;
  if (!var_start) lead_res[0] = 1;
  sbrenc_grid_state_t next{};
  sbrenc_grid_init(&next);
  if (p >= 0) {
    g.cls = uint8_t(var_start ? SBR_VARVAR : SBR_FIXVAR);
    // The planned borders go first; where they leave no grid that fits, fewer of them.
    for (int keep = n_lead; keep >= 1; --keep) {
      const sbrenc_border_list_t l = sbrenc_transient_borders({lead, std::size_t(keep)},
                                                              {lead_res, std::size_t(keep)}, p, allow_spread);
      // The frame ends on the first border from slot 16 on; the borders from there on are the
      // next frame's start.
      int end = 1;
      while (end < l.n - 1 && l.border[end] < sbr_time_slots) ++end;
      g.num_env = uint8_t(std::min(end, int(sbr_max_env)));
      for (int i = 0; i <= g.num_env; ++i) g.border[i] = uint8_t(std::max<int>(0, l.border[i]));
      for (int i = 0; i < g.num_env; ++i) g.res[i] = l.res[i];
      g.n_rel0 = uint8_t(g.cls == SBR_VARVAR ? l.n_lead - 1 : 0);
      // bs_pointer: the envelope that starts at the attack, counted from the end (none when the
      // attack is this frame's end).
      g.ptr = uint8_t(l.transient < g.num_env ? g.num_env + 1 - l.transient : 0);
      if (!grid_fits(g)) continue;
      next.cls = g.cls;
      next.transient = int8_t(std::clamp(p, 0, sbr_time_slots - 1) + 4);
      next.n_next = 0;
      for (int i = end; i < l.n && l.border[i] < k_span; ++i) {
        next.next[next.n_next] = uint8_t(l.border[i] - sbr_time_slots);
        next.next_res[next.n_next++] = l.res[i];
      }
      if (next.n_next == 0) {
        next.next[0] = uint8_t(g.border[g.num_env] - sbr_time_slots);
        next.next_res[0] = 1;
        next.n_next = 1;
      }
      g.num_noise = g.num_env > 1 ? 2 : 1;
      *st = next;
      return g;
    }
  }
  // No transient (or none that fits, which the border rules never leave): the planned borders
  // of the last frame or the splitter's middle border, up to the frame's end. After a variable
  // end a pending split keeps the end variable (VARVAR, its end at slot 16), so that the next
  // frame may still start from a planned border.
  const bool var_end = var_start && split;
  g.cls = uint8_t(var_start ? (var_end ? SBR_VARVAR : SBR_VARFIX) : SBR_FIXFIX);
  int n = 0;
  g.border[0] = start;
  g.res[0] = var_start ? lead_res[0] : 1;
  for (int i = 1; i < n_lead && n + 1 < 4 && lead[i] > g.border[n] && lead[i] + 2 <= sbr_time_slots; ++i) {
    g.border[++n] = lead[i];
    g.res[n] = lead_res[i];
  }
  if (n == 0 && split && sbr_time_slots - start >= 10) g.border[++n] = uint8_t(start + 8);
  g.border[++n] = sbr_time_slots;
  g.num_env = uint8_t(n);
  if (var_end) g.n_rel0 = uint8_t(n - 1);
  if (!grid_fits(g)) {
    g.num_env = 1;
    g.border[1] = sbr_time_slots;
    g.res[0] = 1;
    g.n_rel0 = 0;
  }
  g.num_noise = g.num_env > 1 ? 2 : 1;
  next.cls = g.cls;
  if (var_end) next.next[0] = 0;  // the next frame starts where this one ends
  *st = next;
  return g;
}

}  // namespace codec
