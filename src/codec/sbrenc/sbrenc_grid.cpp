// SBR time grids: the transient detector over the high band's time-slot energies and the
// FIXFIX / FIXVAR / VARFIX / VARVAR grids that put an envelope border on a transient.
#include <algorithm>

#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// A slot is a transient when its energy exceeds this many times the mean of the four slots
// before it, and the floor below (units of the detector's energies), so silence never triggers.
constexpr int64_t k_rise = 10;
constexpr int64_t k_floor = 4096;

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
  for (int t = from; t <= to; ++t) {
    int64_t ref = 0;
    for (int j = 1; j <= 4; ++j) ref += t - j >= 0 ? energies[t - j] : hist[16 + t - j];
    ref /= 4;
    if (energies[t] > k_floor && energies[t] > k_rise * ref) return t;
  }
  return -1;
}

sbrenc_grid_t sbrenc_make_grid(int prev_cls, int start, int transient, int ahead_transient, bool split) {
  sbrenc_grid_t g{};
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
