/*
 * Runs an in-place radix-2 FFT on interleaved Q31 pairs and counts the halvings that keep it in
 * range. Input is put into bit-reversed order, unless the caller has done so, and then passes
 * through stages whose butterfly distance doubles from 1 to n/2. Each stage returns the OR of its
 * results' magnitudes, from which the loop decides whether the next one halves its inputs and
 * whether its sums saturate. Twiddles, swap pairs and index tables sit in one shared constant
 * object, built on first use.
 */
#include "src/codec/common/fft_q31.h"

#include <array>
#include <cmath>
#include <cstring>

#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_clones.h"
#include "src/codec/common/vec_lanes.h"

namespace codec {

namespace {

constexpr int kMax = 1 << fft_max_log2;

// 1.0 scales to 2^31, one past the largest int32_t, so cos(0) is stored as INT32_MAX; the stages
// therefore handle twiddle 1 without the table.
int32_t to_q31(double v) {
  double s = std::round(v * 2147483648.0);
  if (s >= 2147483647.0) return INT32_MAX;
  if (s <= -2147483648.0) return INT32_MIN;
  return int32_t(s);
}

struct twiddles {
  std::array<int32_t, kMax / 2> c{}, s{};
  // Per-stage copies laid out for the butterfly loops: entry half + k holds the twiddle of
  // k / (2 half), so every stage reads its twiddles contiguously.
  std::array<int32_t, kMax> stage_c{}, stage_s{};
  // Bit-reversal swap pairs of every size, 2^log2n at pairs[offset[log2n]] ..
  // pairs[offset[log2n + 1]].
  std::array<uint16_t, 2 * kMax> pairs{};
  // One entry more than there are sizes, so that the last size also finds its end at offset[log2n
  // + 1].
  std::array<uint16_t, fft_max_log2 + 2> offset{};
  // Bit-reversed indices of every size, 2^log2n at rev[2^log2n ..].
  std::array<uint16_t, 2 * kMax> rev{};
  twiddles() {
    for (int k = 0; k < kMax / 2; ++k) {
      double a = 2.0 * M_PI * k / kMax;
      c[k] = to_q31(std::cos(a));
      s[k] = to_q31(std::sin(a));
    }
    for (int half = 1; half < kMax; half <<= 1)
      for (int k = 0; k < half; ++k) {
        // The stride turns k / (2 half) into an index of the 512-point table: half = 4, k = 1
        // reads c[64], the cosine of 45 degrees.
        stage_c[std::size_t(half + k)] = c[std::size_t(k * (kMax / (2 * half)))];
        stage_s[std::size_t(half + k)] = s[std::size_t(k * (kMax / (2 * half)))];
      }
    std::size_t at = 0;
    for (int log2n = 0; log2n <= fft_max_log2; ++log2n) {
      offset[std::size_t(log2n)] = uint16_t(at);
      const int n = 1 << log2n;
      for (int i = 0; i < n; ++i) {
        int j = 0;
        // Bit b moves to position log2n - 1 - b: for log2n = 3, i = 1 gives j = 4, stored at
        // rev[9].
        for (int b = 0; b < log2n; ++b) j |= ((i >> b) & 1) << (log2n - 1 - b);
        rev[std::size_t(n + i)] = uint16_t(j);
        // Keeps each swap once: (1, 4) is stored and (4, 1) is not, since a second swap would undo
        // the first. Indices that map to themselves need none.
        if (i < j) {
          pairs[at++] = uint16_t(i);
          pairs[at++] = uint16_t(j);
        }
      }
    }
    offset[fft_max_log2 + 1] = uint16_t(at);
  }
};

// The local static is built by the first call, with initialization that is thread-safe in C++11
// and later, and is constant afterwards; pointers into it stay valid while the program runs.
const twiddles& tw() {
  static const twiddles t;
  return t;
}

// One complex value moved as a unit.
inline uint64_t load_pair(const int32_t* p) {
  // memcpy asks for no 8-byte alignment and avoids reading int32_t storage through a uint64_t
  // pointer, which the aliasing rules forbid.
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_pair(int32_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// log2n must lie in 0..fft_max_log2, because offset is read at log2n + 1 too.
void bit_reverse(int32_t* v, int log2n) {
  const twiddles& t = tw();
  const uint16_t* p = t.pairs.data() + t.offset[std::size_t(log2n)];
  const uint16_t* end = t.pairs.data() + t.offset[std::size_t(log2n + 1)];
  for (; p != end; p += 2) {
    int32_t* a = v + 2 * p[0];
    int32_t* b = v + 2 * p[1];
    const uint64_t x = load_pair(a);
    store_pair(a, load_pair(b));
    store_pair(b, x);
  }
}

}  // namespace

const int32_t* fft_twiddle_cos() { return tw().c.data(); }
// The pointer is already moved to the chosen size, so callers index it from 0.
const uint16_t* fft_bitrev(int log2n) { return tw().rev.data() + (std::size_t(1) << log2n); }
const int32_t* fft_twiddle_sin() { return tw().s.data(); }

namespace {

// Stores of one stage: kSat saturates the sums; without it the caller guarantees that the
// inputs (after the shift) are below 2^29, so that no butterfly result can leave 32 bits.
// Every stored value's magnitude bits are gathered for the next stage's scaling decision.
template <bool kSat>
inline int32_t narrow(int64_t x) {
  return kSat ? sat32(x) : int32_t(x);
}
// Gives y for y >= 0 and -y - 1 below (-5 becomes 4), so INT32_MIN does not overflow as it would
// in a negation. The top bit of the OR of such values shows how far the largest one reaches.
inline uint32_t mag(int32_t y) { return uint32_t(y ^ (y >> 31)); }

// Distance 1: additions only.
template <bool kSat, int kSh>
[[gnu::always_inline]] inline uint32_t fft_stage1(int32_t* v, int n) {
  uint32_t used = 0;
  for (int i = 0; i < 2 * n; i += 4) {
    // Widened to 64 bits so that the sum of two full-scale values is still exact when narrow sees
    // it.
    const int64_t ar = v[i] >> kSh, ai = v[i + 1] >> kSh, br = v[i + 2] >> kSh, bi = v[i + 3] >> kSh;
    const int32_t y0 = narrow<kSat>(ar + br), y1 = narrow<kSat>(ai + bi);
    const int32_t y2 = narrow<kSat>(ar - br), y3 = narrow<kSat>(ai - bi);
    v[i] = y0, v[i + 1] = y1, v[i + 2] = y2, v[i + 3] = y3;
    used |= mag(y0) | mag(y1) | mag(y2) | mag(y3);
  }
  return used;
}

// Distance 2: twiddles 1 and -j, no multiplication.
template <bool kSat, int kSh>
[[gnu::always_inline]] inline uint32_t fft_stage2(int32_t* v, int n) {
  uint32_t used = 0;
  for (int i = 0; i < 2 * n; i += 8) {
    int32_t* x = v + i;
    // Points 0 and 2 (a, b) form the twiddle 1 butterfly, points 1 and 3 (c, d) the -j one. All
    // eight words are read before the first is written, as the results replace them.
    const int64_t ar = x[0] >> kSh, ai = x[1] >> kSh, br = x[4] >> kSh, bi = x[5] >> kSh;
    const int64_t cr = x[2] >> kSh, ci = x[3] >> kSh, dr = x[6] >> kSh, di = x[7] >> kSh;
    // d * -j = di - j dr
    const int32_t y0 = narrow<kSat>(ar + br), y1 = narrow<kSat>(ai + bi);
    const int32_t y4 = narrow<kSat>(ar - br), y5 = narrow<kSat>(ai - bi);
    const int32_t y2 = narrow<kSat>(cr + di), y3 = narrow<kSat>(ci - dr);
    const int32_t y6 = narrow<kSat>(cr - di), y7 = narrow<kSat>(ci + dr);
    x[0] = y0, x[1] = y1, x[2] = y2, x[3] = y3, x[4] = y4, x[5] = y5, x[6] = y6, x[7] = y7;
    used |= mag(y0) | mag(y1) | mag(y2) | mag(y3) | mag(y4) | mag(y5) | mag(y6) | mag(y7);
  }
  return used;
}

// Distance `half` (4 and more), twiddles from the per-stage table.
template <bool kSat, int kSh>
[[gnu::always_inline]] inline uint32_t fft_stage(int32_t* v, int n, int half) {
  const twiddles& t = tw();
  const int32_t* wc = t.stage_c.data() + half;
  const int32_t* ws = t.stage_s.data() + half;
  uint32_t used = 0;
  for (int i = 0; i < n; i += 2 * half) {
    int32_t* a = v + 2 * i;
    int32_t* b = a + 2 * half;
    {
      // k = 0 is done apart because its table cosine is 2^31 - 1, not 2^31: multiplying would turn
      // a positive 1000 into 999.
      const int64_t ar = a[0] >> kSh, ai = a[1] >> kSh, br = b[0] >> kSh, bi = b[1] >> kSh;
      const int32_t y0 = narrow<kSat>(ar + br), y1 = narrow<kSat>(ai + bi);
      const int32_t y2 = narrow<kSat>(ar - br), y3 = narrow<kSat>(ai - bi);
      a[0] = y0, a[1] = y1, b[0] = y2, b[1] = y3;
      used |= mag(y0) | mag(y1) | mag(y2) | mag(y3);
    }
    for (int k = 1; k < half; ++k) {
      const int64_t ar = a[2 * k] >> kSh, ai = a[2 * k + 1] >> kSh;
      const int64_t br = b[2 * k] >> kSh, bi = b[2 * k + 1] >> kSh;
      // b * e^(-j 2 pi k / (2 half)) = (br + j bi)(wc - j ws)
      const int64_t pr = (br * wc[k] + bi * ws[k]) >> 31;
      // The two products are summed before the single shift. Even with full-scale b the sum fits
      // 64 bits: |cos| + |sin| is at most about 1.42, so it stays below 1.42 * 2^62.
      const int64_t pi = (bi * wc[k] - br * ws[k]) >> 31;
      const int32_t y0 = narrow<kSat>(ar + pr), y1 = narrow<kSat>(ai + pi);
      const int32_t y2 = narrow<kSat>(ar - pr), y3 = narrow<kSat>(ai - pi);
      a[2 * k] = y0, a[2 * k + 1] = y1, b[2 * k] = y2, b[2 * k + 1] = y3;
      used |= mag(y0) | mag(y1) | mag(y2) | mag(y3);
    }
  }
  return used;
}

#if defined(__GNUC__)
using lanes::v8i32;
using lanes::v8i64;
using lanes::v8u32;

// narrow for eight lanes; the plain conversion keeps the low 32 bits, so it relies on the same
// 2^29 bound.
template <bool kSat>
[[gnu::always_inline]] inline void narrow8(const v8i64& x, v8i32& out) {
  if (kSat)
    lanes::sat_lanes(x, out);
  else
    out = __builtin_convertvector(x, v8i32);
}

// fft_stage for half >= 8, eight butterflies at a time in vector lanes: the same arithmetic
// lane by lane (the butterfly of twiddle 1 keeps b as it is).
template <bool kSat, int kSh>
[[gnu::always_inline]] inline uint32_t fft_stage8(int32_t* v, int n, int half) {
  const twiddles& t = tw();
  const int32_t* wc = t.stage_c.data() + half;
  const int32_t* ws = t.stage_s.data() + half;
  v8u32 used{};
  for (int i = 0; i < n; i += 2 * half) {
    int32_t* a = v + 2 * i;
    int32_t* b = a + 2 * half;
    for (int k0 = 0; k0 < half; k0 += 8) {
      v8i32 a0, a1, b0, b1, c, s;
      std::memcpy(&a0, a + 2 * k0, sizeof a0);
      std::memcpy(&a1, a + 2 * k0 + 8, sizeof a1);
      std::memcpy(&b0, b + 2 * k0, sizeof b0);
      std::memcpy(&b1, b + 2 * k0 + 8, sizeof b1);
      std::memcpy(&c, wc + k0, sizeof c);
      std::memcpy(&s, ws + k0, sizeof s);
      // Even positions of the two loaded vectors are the real parts, odd ones the imaginary parts.
      // The shift comes before widening, as in the scalar stage, so both round alike.
      const v8i64 ar = __builtin_convertvector(__builtin_shufflevector(a0, a1, 0, 2, 4, 6, 8, 10, 12, 14) >> kSh, v8i64);
      const v8i64 ai = __builtin_convertvector(__builtin_shufflevector(a0, a1, 1, 3, 5, 7, 9, 11, 13, 15) >> kSh, v8i64);
      const v8i64 br = __builtin_convertvector(__builtin_shufflevector(b0, b1, 0, 2, 4, 6, 8, 10, 12, 14) >> kSh, v8i64);
      const v8i64 bi = __builtin_convertvector(__builtin_shufflevector(b0, b1, 1, 3, 5, 7, 9, 11, 13, 15) >> kSh, v8i64);
      const v8i64 wc64 = __builtin_convertvector(c, v8i64), ws64 = __builtin_convertvector(s, v8i64);
      v8i64 pr = (br * wc64 + bi * ws64) >> 31;
      v8i64 pi = (bi * wc64 - br * ws64) >> 31;
      // Lane 0 of the first block is k = 0, where b must pass unmultiplied to match fft_stage bit
      // for bit.
      if (k0 == 0) pr[0] = br[0], pi[0] = bi[0];
      v8i32 y0, y1, y2, y3;
      narrow8<kSat>(ar + pr, y0);
      narrow8<kSat>(ai + pi, y1);
      narrow8<kSat>(ar - pr, y2);
      narrow8<kSat>(ai - pi, y3);
      used |= (v8u32)(y0 ^ (y0 >> 31)) | (v8u32)(y1 ^ (y1 >> 31)) | (v8u32)(y2 ^ (y2 >> 31)) |
              (v8u32)(y3 ^ (y3 >> 31));
      // Interleaves back to (re, im) order: indices 0..7 pick from the first vector, 8..15 from
      // the second.
      const v8i32 o0 = __builtin_shufflevector(y0, y1, 0, 8, 1, 9, 2, 10, 3, 11);
      const v8i32 o1 = __builtin_shufflevector(y0, y1, 4, 12, 5, 13, 6, 14, 7, 15);
      const v8i32 o2 = __builtin_shufflevector(y2, y3, 0, 8, 1, 9, 2, 10, 3, 11);
      const v8i32 o3 = __builtin_shufflevector(y2, y3, 4, 12, 5, 13, 6, 14, 7, 15);
      std::memcpy(a + 2 * k0, &o0, sizeof o0);
      std::memcpy(a + 2 * k0 + 8, &o1, sizeof o1);
      std::memcpy(b + 2 * k0, &o2, sizeof o2);
      std::memcpy(b + 2 * k0 + 8, &o3, sizeof o3);
    }
  }
  // Folds the lanes into the one word that the scalar stages return as well.
  uint32_t u = 0;
  for (int j = 0; j < 8; ++j) u |= used[j];
  return u;
}
#endif

template <bool kSat, int kSh>
[[gnu::always_inline]] inline uint32_t run_stage(int32_t* v, int n, int stage) {
  if (stage == 1) return fft_stage1<kSat, kSh>(v, n);
  if (stage == 2) return fft_stage2<kSat, kSh>(v, n);
#if defined(__GNUC__)
  // Stage 4 is the first with half = 8, enough to fill the lanes; stage 3 has half = 4 and takes
  // the scalar loop below.
  if (stage >= 4) return fft_stage8<kSat, kSh>(v, n, 1 << (stage - 1));
#endif
  return fft_stage<kSat, kSh>(v, n, 1 << (stage - 1));
}

// Turns the run-time sat and sh into template constants, so the choice is made once per stage and
// not inside the butterfly loops. sh must be 0 or 1.
CODEC_VEC_CLONES uint32_t run_stage(int32_t* v, int n, int stage, bool sat, int sh) {
  if (sat) return sh ? run_stage<true, 1>(v, n, stage) : run_stage<true, 0>(v, n, stage);
  return sh ? run_stage<false, 1>(v, n, stage) : run_stage<false, 0>(v, n, stage);
}

}  // namespace

int fft_cplx_q31(int32_t* v, int log2n, int mode) {
  bit_reverse(v, log2n);
  return fft_cplx_q31_bitrev_in(v, log2n, mode);
}

int fft_cplx_q31_bitrev_in(int32_t* v, int log2n, int mode) {
  const int n = 1 << log2n;
  uint32_t used = 0;
  // No earlier stage has measured the input, so its magnitudes are gathered here for the first
  // scaling decision.
  for (int i = 0; i < 2 * n; ++i) used |= uint32_t(v[i] ^ (v[i] >> 31));
  return fft_cplx_q31_stages(v, log2n, mode, 1, log2n, &used);
}

int fft_cplx_q31_stages(int32_t* v, int log2n, int mode, int first, int last, uint32_t* used) {
  const int n = 1 << log2n;
  int exp = 0;
  // `u` is the OR of the magnitudes of the previous stage's results, gathered while they are
  // written.
  uint32_t u = *used;
  for (int stage = first; stage <= last; ++stage) {
    // In conditional mode a later stage halves once u reaches 2^29. With u = 0x30000000 it halves,
    // and 0x18000000 is below 2^29, so plain sums do; with u = 0x50000000 the halved 0x28000000 is
    // not, so the sums saturate too. The 2^29 bound suffices because a butterfly grows a component
    // by at most 1 + sqrt(2).
    const bool halve = fft_stage_halves(mode, stage, u);
    const int sh = halve ? 1 : 0;
    exp += sh;
    u = run_stage(v, n, stage, fft_stage_saturates(u, halve), sh);
  }
  *used = u;
  // Counts only the stages run here; a caller working in pieces adds up the returns and passes the
  // same used on.
  return exp;
}

}  // namespace codec
