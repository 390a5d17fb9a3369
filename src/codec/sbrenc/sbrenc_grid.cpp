// SBR time grids: the transient detector over the high band's time-slot energies and the
// FIXFIX / FIXVAR / VARFIX / VARVAR grids that put an envelope border on a transient.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <bit>
#include <span>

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

// Segments after a transient border, nearest first: a short envelope on the attack, then the
// decay in envelopes of at most 8 slots; at most three (the relative borders of the syntax).
int attack_segments(int d, int* seg) {
  if (d <= 4) {
    seg[0] = d;
    return 1;
  }
  seg[0] = 4;
  if (d <= 12) {
    seg[1] = d - 4;
    return 2;
  }
  seg[1] = 8;
  seg[2] = d - 12;
  return 3;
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
  for (int t = from; t <= std::min(to, last - 1); ++t) {
    if (m[t] <= k_open || m[t + 1] >= m[t]) continue;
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
  if (a.cls != b.cls || a.num_env != b.num_env || a.ptr != b.ptr || a.num_noise != b.num_noise) return false;
  for (int e = 0; e <= a.num_env; ++e)
    if (a.border[e] != b.border[e]) return false;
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

// Envelopes a variable grid can carry: three relative borders (2-bit bs_num_rel) and the one
// the variable border closes.
constexpr int k_max_var_env = 4;

// The grid around a transient at slot p of a frame that starts at s: short envelopes of 2 and 4
// slots at the attack (low frequency resolution), before it equal even segments of at most 8
// inserted backwards from p until the first envelope from the frame start is at most 12 slots,
// after it even segments forwards up to the first border from slot 16 on (at most 19). Empty
// when no such grid fits the syntax.
bool transient_grid(int s, int p, sbrenc_grid_t* g) {
  int b[16], res[16], n = 0;
  const int d = p - s;
  if (d < 1) return false;
  int seg = 0, k = 1;
  for (;; ++k) {
    seg = std::min(8, 2 * ((d / k - 2) / 2) + 2);
    if (d / k < 2) return false;
    if (d - (k - 1) * seg <= 12) break;
  }
  b[n] = s;
  res[n++] = 1;
  for (int i = k - 1; i >= 1; --i) {
    b[n] = p - i * seg;
    res[n++] = 1;
  }
  const int attack[3] = {p, p + 2, p + 6};
  for (int i = 0; i < 3 && (n == 0 || b[n - 1] < sbr_time_slots); ++i) {
    b[n] = attack[i];
    res[n++] = i < 2 ? 0 : 1;
  }
  const int limit = p < 4 ? 6 : p < 6 ? 4 : 8;
  for (int pass = 0; pass < 2; ++pass) {
    const int step = pass == 0 ? limit : 8;
    int m = n;
    int bb[16];
    std::copy(b, b + n, bb);
    while (bb[m - 1] < sbr_time_slots) {
      const int gap = sbr_time_slots - bb[m - 1];
      const int next = gap <= step ? bb[m - 1] + gap + (gap & 1) : bb[m - 1] + step;
      bb[m] = next;
      res[m++] = 1;
    }
    // The frame ends on the first border from slot 16 on.
    int end = 0;
    while (bb[end] < sbr_time_slots) ++end;
    if (bb[end] > sbr_time_slots + 3 || end > k_max_var_env || end < 1) continue;
    g->num_env = uint8_t(end);
    for (int i = 0; i <= end; ++i) g->border[i] = uint8_t(bb[i]);
    for (int i = 0; i < end; ++i) g->res[i] = uint8_t(res[i]);
    // The decoder's transient envelope is the one that starts at p.
    int ti = 0;
    while (g->border[ti] != p) ++ti;
    g->ptr = uint8_t(g->num_env + 1 - ti);
    return true;
  }
  return false;
}

}  // namespace

sbrenc_grid_t sbrenc_make_grid(int prev_cls, int start, int transient, int ahead_transient, bool split) {
  sbrenc_grid_t g{};
  std::fill(std::begin(g.res), std::end(g.res), uint8_t(1));
  const bool var_start = prev_cls == SBR_FIXVAR || prev_cls == SBR_VARVAR;
  const int s = var_start ? std::clamp(start, 0, 3) : 0;
  const bool var_end = transient >= 0 || ahead_transient > 16;
  g.cls = uint8_t(var_start ? (var_end ? SBR_VARVAR : SBR_VARFIX) : (var_end ? SBR_FIXVAR : SBR_FIXFIX));
  int b[sbr_max_env + 1];
  int n = 0;
  b[0] = s;
  if (!var_end) {
    if (split && sbr_time_slots - s >= 10) b[++n] = s + 8;
    b[++n] = sbr_time_slots;
  } else if (transient >= s + 2 && transient_grid(s, transient, &g)) {
    g.num_noise = g.num_env > 1 ? 2 : 1;
    return g;
  } else if (transient >= s + 2) {
    // The transient starts an envelope (border index 1); the frame ends on an even distance.
    const int end = sbr_time_slots + ((sbr_time_slots - transient) & 1);
    int seg[3];
    const int k = attack_segments(end - transient, seg);
    b[++n] = transient;
    for (int i = 0; i < k; ++i) {
      b[n + 1] = b[n] + seg[i];
      ++n;
    }
    g.ptr = uint8_t(n);  // the decoder's transient envelope: num_env + 1 - ptr = 1
  } else {
    // A transient on the first border (or none in this frame): the frame ends on the transient
    // of the next frame, if any, in envelopes of even length counted back from the end.
    const int end = ahead_transient > 16 ? std::min(ahead_transient, sbr_time_slots + 3) : sbr_time_slots;
    int rest[3];
    int nr = 0, rem = end - s;
    while (rem > 8 && nr < 3) {
      const int t = std::min(8, (rem - 4) & ~1);
      rest[nr++] = t;
      rem -= t;
    }
    b[++n] = s + rem;
    for (int i = nr - 1; i >= 0; --i) {
      b[n + 1] = b[n] + rest[i];
      ++n;
    }
  }
  g.num_env = uint8_t(n);
  for (int i = 0; i <= n; ++i) g.border[i] = uint8_t(b[i]);
  g.num_noise = n > 1 ? 2 : 1;
  return g;
}

}  // namespace codec
