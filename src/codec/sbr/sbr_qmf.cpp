#include "src/codec/sbr/sbr_qmf.h"

#include <array>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/sbr/sbr_vec.h"

namespace codec {

namespace {

int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN : int32_t(s);
}

// The prototype window laid out in the order the loops read it: the analysis takes every second
// coefficient, tap j of position n at [j][n]; the synthesis of m bands takes every (64 / m)th,
// the two taps of position j in pair i at [i][0][j] and [i][1][j].
struct qmf_tables {
  std::array<int32_t, 5 * 64> ana{};
  std::array<int32_t, 5 * 2 * 64> syn64{};
  std::array<int32_t, 5 * 2 * 32> syn32{};
  qmf_tables() {
    std::array<int32_t, 640> c{};
    for (int i = 0; i < 640; ++i) c[std::size_t(i)] = q31(data::sbr_qmf_window.v[i]);
    for (int j = 0; j < 5; ++j)
      for (int n = 0; n < 64; ++n) ana[std::size_t(j * 64 + n)] = c[std::size_t(2 * (n + 64 * j))];
    fill_syn(c, 64, syn64.data());
    fill_syn(c, 32, syn32.data());
  }
  static void fill_syn(const std::array<int32_t, 640>& c, int m, int32_t* w) {
    const int step = 64 / m;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < m; ++j) {
        w[(2 * i) * m + j] = c[std::size_t(step * (2 * m * i + j))];
        w[(2 * i + 1) * m + j] = c[std::size_t(step * (2 * m * i + m + j))];
      }
  }
};

const qmf_tables& tables() {
  static const qmf_tables t;
  return t;
}

// The five taps of each of the 64 positions; the sums of the 32 x 32-bit products taken back to
// the samples' scale.
// Sixteen positions at a time, so that their sums stay in registers over the five taps.
SBR_VEC_CLONES void ana_window(const int32_t* x, const int32_t* c, int64_t* u) {
  constexpr int B = 16;
  for (int n0 = 0; n0 < 64; n0 += B) {
    int64_t acc[B] = {};
    for (int j = 0; j < 5; ++j)
      for (int n = 0; n < B; ++n) acc[n] += int64_t(x[64 * j + n0 + n]) * c[64 * j + n0 + n];
    for (int n = 0; n < B; ++n) u[n0 + n] = acc[n] >> 31;
  }
}

// The ten taps of each output sample: pairs of history blocks 4m apart, the second of each pair
// 3m into it.
// Sixteen outputs at a time, so that their sums stay in registers over the ten taps.
template <int M>
[[gnu::always_inline]] inline void syn_window(const int32_t* v, const int32_t* w, int32_t* out) {
  constexpr int B = 16;
  for (int j0 = 0; j0 < M; j0 += B) {
    int64_t acc[B] = {};
    for (int i = 0; i < 5; ++i) {
      const int32_t* va = v + 4 * M * i + j0;
      const int32_t* vb = va + 3 * M;
      const int32_t* wa = w + 2 * i * M + j0;
      const int32_t* wb = wa + M;
      for (int j = 0; j < B; ++j) acc[j] += int64_t(va[j]) * wa[j] + int64_t(vb[j]) * wb[j];
    }
    for (int j = 0; j < B; ++j) out[j0 + j] = sat32(acc[j] >> 31);
  }
}

SBR_VEC_CLONES void syn_window64(const int32_t* v, const int32_t* w, int32_t* out) { syn_window<64>(v, w, out); }
SBR_VEC_CLONES void syn_window32(const int32_t* v, const int32_t* w, int32_t* out) { syn_window<32>(v, w, out); }

}  // namespace

void sbr_qmf_ana_init(sbr_qmf_ana_t* a, const sbr_qmf_mode_t* mode) {
  tables();
  a->mode = mode;
  a->pos = sbr_qmf_ana_cap - sbr_qmf_ana_len;
  std::memset(a->x, 0, sizeof a->x);
}

void sbr_qmf_syn_init(sbr_qmf_syn_t* s, int bands, const sbr_qmf_mode_t* mode) {
  tables();
  s->mode = mode;
  s->bands = bands == 32 ? 32 : 64;
  s->pos = sbr_qmf_syn_cap - 20 * s->bands;
  std::memset(s->v, 0, sizeof s->v);
}

namespace {

// 32 new samples into the analysis history, newest first; the history slides down its longer
// buffer and is moved back to the top only when it reaches the bottom.
const int32_t* push_slot(sbr_qmf_ana_t* a, const int32_t* in) {
  if (a->pos < 32) {
    std::memmove(a->x + sbr_qmf_ana_cap - sbr_qmf_ana_len + 32, a->x + a->pos,
                 sizeof(int32_t) * (sbr_qmf_ana_len - 32));
    a->pos = sbr_qmf_ana_cap - sbr_qmf_ana_len + 32;
  }
  a->pos -= 32;
  int32_t* x = a->x + a->pos;
  for (int n = 0; n < 32; ++n) x[n] = in[31 - n];
  return x;
}

}  // namespace

void sbr_qmf_analysis(sbr_qmf_ana_t* a, const int32_t* in, int32_t* re, int32_t* im) {
  int64_t u[64];
  ana_window(push_slot(a, in), tables().ana.data(), u);
  a->mode->ana_mod(u, re, im);
}

void sbr_qmf_analysis_slots(sbr_qmf_ana_t* a, const int32_t* in, int slots, int32_t* re, int32_t* im, int row) {
  const qmf_tables& t = tables();
  int l = 0;
  for (; l + 8 <= slots; l += 8) {
    // The windows of eight slots, then their modulation side by side.
    int64_t u[8 * 64];
    for (int i = 0; i < 8; ++i) ana_window(push_slot(a, in + 32 * (l + i)), t.ana.data(), u + 64 * i);
    a->mode->ana_mod_x8(u, re + row * l, im + row * l, row);
  }
  for (; l < slots; ++l) sbr_qmf_analysis(a, in + 32 * l, re + row * l, im + row * l);
}

// A batch of eight slots must fit below a freshly moved history.
static_assert(sbr_qmf_syn_cap - sbr_qmf_syn_len >= 8 * 2 * 64 - 2 * 64);

void sbr_qmf_synthesis_slots(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int row, int slots,
                             int32_t* out) {
  const qmf_tables& t = tables();
  const int m = s->bands;
  const int vlen = 20 * m;
  int l = 0;
  for (; l + 8 <= slots; l += 8) {
    // The modulation of eight slots side by side straight into their places in the history
    // (room for all eight made first; the later slots lie below the earlier ones' histories),
    // then each slot's window.
    if (s->pos < 8 * 2 * m) {
      std::memmove(s->v + sbr_qmf_syn_cap - vlen + 2 * m, s->v + s->pos, sizeof(int32_t) * std::size_t(vlen - 2 * m));
      s->pos = sbr_qmf_syn_cap - vlen + 2 * m;
    }
    s->mode->syn_mod_x8(m, re + row * l, im + row * l, row, s->v + s->pos - 2 * m, -2 * m);
    for (int i = 0; i < 8; ++i) {
      s->pos -= 2 * m;
      int32_t* v = s->v + s->pos;
      if (m == 32) syn_window32(v, t.syn32.data(), out + m * (l + i));
      else syn_window64(v, t.syn64.data(), out + m * (l + i));
    }
  }
  for (; l < slots; ++l) sbr_qmf_synthesis(s, re + row * l, im + row * l, out + m * l);
}

void sbr_qmf_synthesis(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int32_t* out) {
  const qmf_tables& t = tables();
  const int m = s->bands;
  const int vlen = 20 * m;
  if (s->pos < 2 * m) {
    std::memmove(s->v + sbr_qmf_syn_cap - vlen + 2 * m, s->v + s->pos, sizeof(int32_t) * std::size_t(vlen - 2 * m));
    s->pos = sbr_qmf_syn_cap - vlen + 2 * m;
  }
  s->pos -= 2 * m;
  int32_t* v = s->v + s->pos;
  s->mode->syn_mod(m, re, im, v);
  if (m == 32) syn_window32(v, t.syn32.data(), out);
  else syn_window64(v, t.syn64.data(), out);
}

}  // namespace codec
