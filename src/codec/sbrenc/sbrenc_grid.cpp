// SBR time grids: the transient detector over the high band's time-slot energies and the
// FIXFIX / FIXVAR / VARFIX / VARVAR grids that put an envelope border on a transient.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <bit>

#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// The rise of a slot over the one before, against the reference (mean plus standard deviation of
// the 16 slots before the scanned range, never below the floor), in Q16: above k_open a peak
// opens a candidate, which counts when the measure has fallen below k_confirm after it and the
// next two slots stay below the peak.
constexpr int64_t k_open = 2 << 16;
constexpr int64_t k_confirm = (2 << 16) * 350 / 255;
constexpr int64_t k_floor = 2048;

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

}  // namespace

int sbrenc_find_transient(const int64_t* energies, const int64_t* hist, int from, int to) {
  constexpr int n_slots = sbrenc_buf_slots / 2;
  auto at = [&](int t) { return t >= 0 ? energies[t] : hist[16 + t]; };
  // Reference over the 16 slots before the range, with values scaled so the squares stay in 64 bits.
  int64_t sum = 0;
  for (int j = 1; j <= 16; ++j) sum += at(from - j);
  const int64_t mean = sum / 16;
  const int sh = std::max(0, int(std::bit_width(uint64_t(std::max<int64_t>(mean, 1)))) - 26);
  uint64_t var = 0;
  for (int j = 1; j <= 16; ++j) {
    const int64_t d = (at(from - j) - mean) >> sh;
    var += uint64_t(d * d);
  }
  const int64_t ref = std::max(k_floor, mean + (isqrt64(var / 16) << sh));
  int64_t m[n_slots + 1] = {};
  const int last = std::min(n_slots - 1, to + 3);
  for (int t = std::max(0, from - 1); t <= last; ++t) {
    const int64_t rise = std::max<int64_t>(0, at(t) - at(t - 1));
    m[t] = std::min<int64_t>(INT32_MAX, (rise >> 8 << 16) / std::max<int64_t>(1, ref >> 8));
  }
  for (int t = from; t <= std::min(to, last); ++t) {
    // A rise in the last slot seen cannot wait for its confirmation: the next frame looks from
    // its slot 4 on, and the grid can still end on this one.
    if (t == last && m[t] > k_open) {
      int p = t;
      while (p > from && m[p - 1] > k_open) --p;
      return p;
    }
    if (t == last || m[t] <= k_open || m[t + 1] >= m[t]) continue;
    const int64_t peak = m[t];
    if (m[t + 1] >= k_confirm) continue;
    bool stays = true;
    for (int j = t + 2; j <= std::min(last, t + 3); ++j) stays = stays && m[j] < peak;
    if (!stays) continue;
    // The attack starts where the run of large rises before the peak begins.
    int p = t;
    while (p > from && m[p - 1] > k_open) --p;
    return p;
  }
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
