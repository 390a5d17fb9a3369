// Polyphase synthesis of the MPEG audio decoder: the matrixing (a 32-point cosine transform by
// Lee's butterflies, with headroom enough that no step can overflow, saturated back to Q29) and
// the windowing against a 16-slot history that is never shifted: a ring index picks the row that
// each new slot's transform fills.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/codec/common/vec_clones.h"
#include "src/codec/mpadec/mpadec_internal.h"
#include "src/codec/common/vec_lanes.h"

namespace codec {

namespace {

// Q27 butterfly factors 1 / (2 cos((2i + 1) pi / 2N)) for N = 32, 16, 8, 4, 2.
struct dct_coefs {
  std::array<int32_t, 16> c32{};
  std::array<int32_t, 8> c16{};
  std::array<int32_t, 4> c8{};
  std::array<int32_t, 2> c4{};
  std::array<int32_t, 1> c2{};
};

template <std::size_t K>
void fill_coefs(std::array<int32_t, K>& c) {
  const double n = 2.0 * double(K);
  for (std::size_t i = 0; i < K; ++i)
    c[i] = int32_t(134217728.0 / (2.0 * std::cos(double(2 * i + 1) * M_PI / (2.0 * n))));
}

const dct_coefs& coefs() {
  static const dct_coefs c = [] {
    dct_coefs d;
    fill_coefs(d.c32);
    fill_coefs(d.c16);
    fill_coefs(d.c8);
    fill_coefs(d.c4);
    fill_coefs(d.c2);
    return d;
  }();
  return c;
}

inline int32_t wadd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wsub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// Headroom of the matrixing. Lee's butterflies scale differences by up to 1 / (2 cos(31 pi / 64))
// = 10.2 at the first stage, and an intermediate value reaches 50.7 times the largest input
// (the sum of its coefficients' magnitudes), so Q29 samples near full scale (a loud tone in
// subband 15 or 16) would overflow a Q29 intermediate. The transform runs in Q23: any 32-bit
// input, shifted down by six (at most 4.0), keeps every intermediate below 203 < 256 and every
// output below 128, so the sums never wrap; only the move back to Q29 saturates.
constexpr int kDctHeadroom = 6;

// x / 2^6, rounded, without the overflow of adding the half first.
inline int32_t dct_in(int32_t x) { return (x >> kDctHeadroom) + ((x >> (kDctHeadroom - 1)) & 1); }

// Q23 back to Q29, saturated.
inline int32_t dct_out(int32_t v) {
  constexpr int32_t lim = INT32_MAX >> kDctHeadroom;
  return v > lim ? INT32_MAX : v < -lim - 1 ? INT32_MIN : int32_t(uint32_t(v) << kDctHeadroom);
}

// d * c / 2^27, rounded, for a Q27 factor c (below 10.2): within the headroom above it fits.
inline int32_t bfly_mul(int32_t d, int32_t c) {
  return int32_t((int64_t(d) * c + (int64_t(1) << 26)) >> 27);
}

// One butterfly stage over groups of n: sums to the first half of each group, differences
// (reversed in the odd groups) scaled to the second half. Unrolled whole: the indices are
// constants and the stage is straight-line code.
template <int N>
inline void stage(const int32_t* cur, int32_t* nxt, const int32_t* cn) {
#pragma GCC unroll 32
  for (int g = 0; g < 32 / N; ++g) {
#pragma GCC unroll 8
    for (int i = 0; i < N / 2; ++i) {
      const int first = g * N + i, second = g * N + N - 1 - i;
      nxt[first] = wadd(cur[first], cur[second]);
      nxt[second] = (g & 1) ? bfly_mul(wsub(cur[second], cur[first]), cn[i])
                            : bfly_mul(wsub(cur[first], cur[second]), cn[i]);
    }
  }
}

// The matrixing; output j of the lo (hi) half goes to lo[S * j] (hi[S * j]).
template <int S>
inline void dct32(int32_t* lo, int32_t* hi, int32_t* s1, int32_t* s2, const int32_t* x) {
  const dct_coefs& c = coefs();
  int32_t in[32];
  for (int i = 0; i < 32; ++i) in[i] = dct_in(x[i]);
  int32_t total = 0;
  for (int i = 0; i < 32; ++i) total = wadd(total, in[i]);
  for (int i = 0; i < 16; ++i) {
    s1[i] = wadd(in[i], in[31 - i]);
    s1[31 - i] = bfly_mul(wsub(in[i], in[31 - i]), c.c32[std::size_t(i)]);
  }
  int32_t* cur = s1;
  int32_t* nxt = s2;
  stage<16>(cur, nxt, c.c16.data());
  stage<8>(nxt, cur, c.c8.data());
  stage<4>(cur, nxt, c.c4.data());
  stage<2>(nxt, cur, c.c2.data());
  int32_t u[32];
  for (int b = 0; b < 32; b += 8) {
    const int32_t s0 = cur[b], p0 = cur[b + 1], sa = cur[b + 2], pa = cur[b + 3];
    const int32_t sb = cur[b + 4], pb = cur[b + 5], sc = cur[b + 6], pc = cur[b + 7];
    u[b] = s0;
    u[b + 1] = p0;
    u[b + 2] = wadd(sa, pa);
    u[b + 3] = pa;
    u[b + 4] = wadd(wadd(sb, sc), pc);
    u[b + 5] = wadd(pb, pc);
    u[b + 6] = wadd(wadd(sc, pc), pb);
    u[b + 7] = pc;
  }
  // The outputs in Q23 first, then all of them back to Q29.
  int32_t lq[17], hq[16];
  auto L = [&](int j) -> int32_t& { return lq[j]; };
  auto H = [&](int j) -> int32_t& { return hq[j]; };
  L(0) = H(0) = u[1];
  L(4) = u[6];
  L(8) = u[2];
  L(12) = u[4];
  H(4) = u[5];
  H(8) = u[3];
  H(12) = u[7];
  L(2) = wadd(u[14], u[9]);
  L(6) = wadd(u[10], u[14]);
  L(10) = wadd(u[12], u[10]);
  L(14) = wadd(u[8], u[12]);
  H(2) = wadd(u[9], u[13]);
  H(6) = wadd(u[13], u[11]);
  H(10) = wadd(u[11], u[15]);
  H(14) = u[15];
  const int32_t w24 = wadd(u[24], u[28]), w28 = wadd(u[28], u[26]), w26 = wadd(u[26], u[30]);
  const int32_t w30 = wadd(u[30], u[25]), w25 = wadd(u[25], u[29]), w29 = wadd(u[29], u[27]);
  const int32_t w27 = wadd(u[27], u[31]);
  L(1) = wadd(w30, u[17]);
  L(3) = wadd(u[22], w30);
  L(5) = wadd(w26, u[22]);
  L(7) = wadd(u[18], w26);
  L(9) = wadd(w28, u[18]);
  L(11) = wadd(u[20], w28);
  L(13) = wadd(w24, u[20]);
  L(15) = wadd(u[16], w24);
  H(1) = wadd(u[17], w25);
  H(3) = wadd(w25, u[21]);
  H(5) = wadd(u[21], w29);
  H(7) = wadd(w29, u[19]);
  H(9) = wadd(u[19], w27);
  H(11) = wadd(w27, u[23]);
  H(13) = wadd(u[23], u[31]);
  H(15) = u[31];
  L(16) = total;
  for (int j = 0; j < 17; ++j) lo[S * j] = dct_out(lq[j]);
  for (int j = 0; j < 16; ++j) hi[S * j] = dct_out(hq[j]);
}

// The matrixing of eight slots side by side in the lanes of GCC vector types: x[k] holds
// input k of the eight slots, and every step is the single transform's integer operation
// done for each lane.
constexpr int kLanes = 8;
typedef int32_t lanes __attribute__((vector_size(4 * kLanes)));
typedef uint32_t ulanes __attribute__((vector_size(4 * kLanes)));
typedef int64_t wlanes __attribute__((vector_size(8 * kLanes)));

// Lane forms of wadd, bfly_mul, dct_in and dct_out (by reference: no vector crosses a call's ABI).
[[gnu::always_inline]] inline void vadd(const lanes& a, const lanes& b, lanes& out) {
  out = lanes(ulanes(a) + ulanes(b));
}
[[gnu::always_inline]] inline void vbfly(const lanes& a, const lanes& b, int32_t c, lanes& out) {
  const lanes d = lanes(ulanes(a) - ulanes(b));
  out = __builtin_convertvector((__builtin_convertvector(d, wlanes) * int64_t(c) + (int64_t(1) << 26)) >> 27, lanes);
}
[[gnu::always_inline]] inline void vdct_in(const lanes& x, lanes& out) {
  out = (x >> kDctHeadroom) + ((x >> (kDctHeadroom - 1)) & 1);
}
[[gnu::always_inline]] inline void vdct_out(lanes& v) {
  constexpr int32_t lim = INT32_MAX >> kDctHeadroom;
  const lanes r = lanes(ulanes(v) << kDctHeadroom);
  v = v > lim ? lanes{} + INT32_MAX : v < -lim - 1 ? lanes{} + INT32_MIN : r;
}

template <int N>
[[gnu::always_inline]] inline void stage_lanes(const lanes* cur, lanes* nxt, const int32_t* cn) {
  for (int g = 0; g < 32 / N; ++g)
    for (int i = 0; i < N / 2; ++i) {
      const int first = g * N + i, second = g * N + N - 1 - i;
      vadd(cur[first], cur[second], nxt[first]);
      if (g & 1)
        vbfly(cur[second], cur[first], cn[i], nxt[second]);
      else
        vbfly(cur[first], cur[second], cn[i], nxt[second]);
    }
}

[[gnu::always_inline]] inline void dct32_lanes(const lanes* xs, lanes* lo, lanes* hi) {
  const dct_coefs& c = coefs();
  lanes total = {}, s1[32], s2[32], u[32], x[32];
  for (int i = 0; i < 32; ++i) vdct_in(xs[i], x[i]);
  for (int i = 0; i < 32; ++i) vadd(total, x[i], total);
  for (int i = 0; i < 16; ++i) {
    vadd(x[i], x[31 - i], s1[i]);
    vbfly(x[i], x[31 - i], c.c32[std::size_t(i)], s1[31 - i]);
  }
  stage_lanes<16>(s1, s2, c.c16.data());
  stage_lanes<8>(s2, s1, c.c8.data());
  stage_lanes<4>(s1, s2, c.c4.data());
  stage_lanes<2>(s2, s1, c.c2.data());
  const lanes* cur = s1;
  for (int b = 0; b < 32; b += 8) {
    u[b] = cur[b];
    u[b + 1] = cur[b + 1];
    vadd(cur[b + 2], cur[b + 3], u[b + 2]);
    u[b + 3] = cur[b + 3];
    lanes t;
    vadd(cur[b + 4], cur[b + 6], t);
    vadd(t, cur[b + 7], u[b + 4]);
    vadd(cur[b + 5], cur[b + 7], u[b + 5]);
    vadd(cur[b + 6], cur[b + 7], t);
    vadd(t, cur[b + 5], u[b + 6]);
    u[b + 7] = cur[b + 7];
  }
  lo[0] = hi[0] = u[1];
  lo[4] = u[6];
  lo[8] = u[2];
  lo[12] = u[4];
  hi[4] = u[5];
  hi[8] = u[3];
  hi[12] = u[7];
  vadd(u[14], u[9], lo[2]);
  vadd(u[10], u[14], lo[6]);
  vadd(u[12], u[10], lo[10]);
  vadd(u[8], u[12], lo[14]);
  vadd(u[9], u[13], hi[2]);
  vadd(u[13], u[11], hi[6]);
  vadd(u[11], u[15], hi[10]);
  hi[14] = u[15];
  lanes w24, w28, w26, w30, w25, w29, w27;
  vadd(u[24], u[28], w24);
  vadd(u[28], u[26], w28);
  vadd(u[26], u[30], w26);
  vadd(u[30], u[25], w30);
  vadd(u[25], u[29], w25);
  vadd(u[29], u[27], w29);
  vadd(u[27], u[31], w27);
  vadd(w30, u[17], lo[1]);
  vadd(u[22], w30, lo[3]);
  vadd(w26, u[22], lo[5]);
  vadd(u[18], w26, lo[7]);
  vadd(w28, u[18], lo[9]);
  vadd(u[20], w28, lo[11]);
  vadd(w24, u[20], lo[13]);
  vadd(u[16], w24, lo[15]);
  vadd(u[17], w25, hi[1]);
  vadd(w25, u[21], hi[3]);
  vadd(u[21], w29, hi[5]);
  vadd(w29, u[19], hi[7]);
  vadd(u[19], w27, hi[9]);
  vadd(w27, u[23], hi[11]);
  vadd(u[23], u[31], hi[13]);
  hi[15] = u[31];
  lo[16] = total;
  for (int j = 0; j < 17; ++j) vdct_out(lo[j]);
  for (int j = 0; j < 16; ++j) vdct_out(hi[j]);
}

// Eight slots' matrixing, from their inputs src[l] to their rows (17 lo then 16 hi words,
// rows of 33), slots moved into lanes and back by 8 x 8 transposes.
CODEC_VEC_CLONES void matrix_lanes(const int32_t* const* src, int32_t (*rows)[33]) {
  lanes x[32], lo[17], hi[16], blk[8];
  for (int k0 = 0; k0 < 32; k0 += 8) {
    for (int l = 0; l < kLanes; ++l) std::memcpy(&blk[l], src[l] + k0, sizeof(lanes));
    codec::lanes::transpose8(blk, x + k0);
  }
  dct32_lanes(x, lo, hi);
  for (const int j0 : {0, 8, 17, 25}) {
    codec::lanes::transpose8(j0 < 17 ? lo + j0 : hi + (j0 - 17), blk);
    for (int l = 0; l < kLanes; ++l) std::memcpy(rows[l] + j0, &blk[l], sizeof(lanes));
  }
  for (int l = 0; l < kLanes; ++l) rows[l][16] = lo[16][l];
}

}  // namespace

void mpa_synth_dct32(int32_t* lo, int32_t* hi, int32_t* s1, int32_t* s2, const int32_t* x) {
  dct32<16>(lo, hi, s1, s2, x);
}

void mpa_synth_matrix(int32_t* lo, int32_t* hi, const int32_t* x) {
  int32_t s1[32], s2[32];
  mpa_synth_dct32(lo, hi, s1, s2, x);
}

namespace {

// Windows one slot of channel ch into 32 samples. The slot of age a sits at ring position
// r + a: even ages give the P terms (from the hi rows), odd ages the Q terms (from the lo rows).
//
// Each output is a sum of 16 signed products w * v, formed exactly in 64 bits. With both
// factors offset by 2^31 (u = w + 2^31, x = v + 2^31, as unsigned words) the sum is
//   sum(u x) - 2^31 sum(x) - 2^31 sum(u) + 16 * 2^62,
// taken modulo 2^64: the last term vanishes, the third is the table's per-output constant, the
// second is shared by outputs j and 32 - j, which read the same history words. The true sum
// fits in 64 bits, so the wrapped unsigned arithmetic gives it exactly. Outputs 0..15 and
// 32 - j run as 16 lanes over the eight taps; output 16 (hi word 0 with lo word 16) alone.
CODEC_VEC_CLONES void window_slot(const int32_t* vh, const int32_t* vl, int r, int16_t* out) {
  const mpa::tables& t = mpa::tab();
  constexpr uint32_t kOff = 0x80000000u;
  uint64_t a1[16] = {}, a2[16] = {}, xs[16] = {};
  uint64_t a16 = 0, x16 = 0;
  for (int i = 0; i < 8; ++i) {
    const int32_t* h = vh + 32 * ((r + 2 * i) & 15);
    const int32_t* l = vl + 32 * ((r + 2 * i + 1) & 15);
    const uint32_t* pa = t.wpa[std::size_t(i)].data();
    const uint32_t* qa = t.wqa[std::size_t(i)].data();
    const uint32_t* pb = t.wpb[std::size_t(i)].data();
    const uint32_t* qb = t.wqb[std::size_t(i)].data();
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      const uint64_t hh = uint32_t(h[j]) ^ kOff, ll = uint32_t(l[j]) ^ kOff;
      a1[j] += uint64_t(pa[j]) * hh + uint64_t(qa[j]) * ll;
      a2[j] += uint64_t(pb[j]) * hh + uint64_t(qb[j]) * ll;
      xs[j] += hh + ll;
    }
    const uint64_t h0 = uint32_t(h[0]) ^ kOff, l16 = uint32_t(l[16]) ^ kOff;
    a16 += uint64_t(t.wpu[16][std::size_t(i)]) * h0 + uint64_t(t.wqu[16][std::size_t(i)]) * l16;
    x16 += h0 + l16;
  }
  // Rounded down to 16 bits with saturation: the clamp at +-2^27 before the shift by 12.
  auto pcm = [](uint64_t acc) {
    int64_t v = int64_t(acc) >> 32;
    v = v < -(int64_t(1) << 27) ? -(int64_t(1) << 27) : v;
    v = v > (int64_t(1) << 27) - 1 ? (int64_t(1) << 27) - 1 : v;
    return int16_t(v >> 12);
  };
  int16_t hi_half[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const uint64_t sx = xs[j] << 31;
    out[j] = pcm(a1[j] - sx + t.wbias[std::size_t(j)]);
    hi_half[j] = pcm(a2[j] - sx + t.wbias[std::size_t(32 - j) & 31]);
  }
  for (int j = 1; j < 16; ++j) out[32 - j] = hi_half[j];
  out[16] = pcm(a16 - (x16 << 31) + t.wbias[16]);
}

// Matrixing of one slot straight into its history row, then the windowing.
void slot(mpadec_state_t* st, int ch, const int32_t* samples, int16_t* pcm) {
  const int r = st->ring;
  int32_t* vl = st->v_lo[std::size_t(ch)].data();
  int32_t* vh = st->v_hi[std::size_t(ch)].data();
  int32_t s1[32], s2[32];
  dct32<1>(vl + 32 * r, vh + 32 * r, s1, s2, samples);
  window_slot(vh, vl, r, pcm);
}

}  // namespace

void mpadec_synth_channel(mpadec_state_t* st, const int32_t* samples, int ch, uint8_t* pcm_out,
                          int32_t* out_bytes) {
  if (ch == 0) st->ring = (st->ring - 1) & 15;
  const int c = ch & 1;
  int16_t pcm[32];
  slot(st, c, samples, pcm);
  // Native-order 16-bit samples, as the audio pipeline's PCM buffers hold them.
  uint8_t* o = pcm_out + *out_bytes + 2 * c;
  for (int j = 0; j < 32; ++j) std::memcpy(o + 4 * j, &pcm[j], 2);
  *out_bytes += 128;
}

void mpadec_synth_mono(mpadec_state_t* st, const int32_t* samples, uint8_t* pcm_out,
                       int32_t* out_bytes) {
  st->ring = (st->ring - 1) & 15;
  int16_t pcm[32];
  slot(st, 0, samples, pcm);
  uint8_t* o = pcm_out + *out_bytes;
  for (int j = 0; j < 32; ++j) {
    std::memcpy(o + 4 * j, &pcm[j], 2);
    std::memcpy(o + 4 * j + 2, &pcm[j], 2);
  }
  *out_bytes += 128;
}

namespace mpa {

void synth_slots(mpadec_state_t* st, const int32_t* ch0, const int32_t* ch1, int slots,
                 uint8_t* pcm_out, int32_t* out_bytes) {
  if (slots >= kLanes) {
    // A granule's matrixing first, eight slots at a time (none depends on the history), then
    // slot by slot the rows into the history and the windowing.
    constexpr int kMaxSlots = 24;
    const int nch = ch1 ? 2 : 1;
    const int32_t* in[2] = {ch0, ch1};
    static_assert(kMaxSlots % kLanes == 0);
    int32_t rows[2][kMaxSlots][33];
    for (int done = 0; done < slots;) {
      const int n = std::min(slots - done, kMaxSlots);
      for (int c = 0; c < nch; ++c)
        for (int s0 = 0; s0 < n; s0 += kLanes) {
          // Lanes past the last slot repeat it and fill rows that are not used.
          const int32_t* src[kLanes];
          for (int l = 0; l < kLanes; ++l) src[l] = in[c] + 32 * (done + std::min(s0 + l, n - 1));
          matrix_lanes(src, rows[c] + s0);
        }
      for (int s = 0; s < n; ++s) {
        st->ring = (st->ring - 1) & 15;
        const int r = st->ring;
        uint8_t* o = pcm_out + *out_bytes;
        for (int c = 0; c < nch; ++c) {
          int32_t* vl = st->v_lo[std::size_t(c)].data();
          int32_t* vh = st->v_hi[std::size_t(c)].data();
          std::memcpy(vl + 32 * r, rows[c][s], 17 * sizeof(int32_t));
          std::memcpy(vh + 32 * r, rows[c][s] + 17, 16 * sizeof(int32_t));
          int16_t pcm[32];
          window_slot(vh, vl, r, pcm);
          for (int j = 0; j < 32; ++j) std::memcpy(o + 4 * j + 2 * c, &pcm[j], 2);
          if (nch == 1)
            for (int j = 0; j < 32; ++j) std::memcpy(o + 4 * j + 2, &pcm[j], 2);
        }
        *out_bytes += 128;
      }
      done += n;
    }
    return;
  }
  for (int s = 0; s < slots; ++s) {
    if (ch1) {
      int32_t copy = *out_bytes;
      mpadec_synth_channel(st, ch0 + 32 * s, 0, pcm_out, &copy);
      mpadec_synth_channel(st, ch1 + 32 * s, 1, pcm_out, out_bytes);
    } else {
      mpadec_synth_mono(st, ch0 + 32 * s, pcm_out, out_bytes);
    }
  }
}

}  // namespace mpa

}  // namespace codec
