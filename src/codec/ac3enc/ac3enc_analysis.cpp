// Per-block analysis of the AC-3 encoder: DC removal, levels, headroom, transient detection and
// block switching, dither flags, and the A/52 MDCT computed through one 128-point (or two
// 64-point) complex FFTs that halve the data at every stage, so nothing can overflow.
#include <algorithm>
#include <cstdlib>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// High-pass sections per sample rate: k1 (Q30), k2, k3 (Q31), k4 (Q30), k5 (Q31).
constexpr int32_t kHpf[3][2][5] = {
    {{0x32820000, 0x17e10000, 0x2cd1ffff, int32_t(0xd3680000), 0x2cd1ffff},
     {0x40c60000, 0x47d40001, 0x3b160001, int32_t(0xc6a2ffff), 0x3b160001}},
    {{0x2d9e0000, 0x1477ffff, 0x2a810001, int32_t(0xd5c10000), 0x2a810001},
     {0x3ad10000, 0x45740000, 0x38ad0000, int32_t(0xc9480000), 0x38ad0000}},
    {{0x18250000, 0x09a80000, 0x2111ffff, int32_t(0xdf540000), 0x2111ffff},
     {0x1ecb0000, 0x3dbe0000, 0x2e000000, int32_t(0xd5240000), 0x2e000000}},
};
constexpr int32_t kBlkswThr[3] = {3277, 2458, 1638};
constexpr int32_t kTransThr[3] = {13107, 8192, 4915};
constexpr int32_t kSilence = 0x32002d;

// Position of coded channel c in the A/52 order L, C, R, Ls, Rs, LFE.
int position(int acmod, int c) {
  if (acmod == 1) return 1;
  return c == 0 ? 0 : 2;
}

// Largest magnitude, saturating (|-1.0| is read as the largest positive value).
int32_t ac3enc_peak(const int32_t* x, int stride, int n) {
  int32_t hi = 0, lo = 0;
  for (int i = 0; i < n; ++i) {
    hi = std::max(hi, x[i * stride]);
    lo = std::min(lo, x[i * stride]);
  }
  return std::max(hi, lo == INT32_MIN ? INT32_MAX : -lo);
}

int32_t ac3enc_energy(const int32_t* x, int stride, int n) {
  int64_t s = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t v = x[i * stride] >> 4;
    s += v * v;
  }
  return qdbl(int32_t(s >> 32));
}

// One section, step by step as the filter is defined: every partial sum saturates.
int32_t biquad_exact(const int32_t* k, const int32_t* z, int32_t x) {
  int32_t y = qdbl(qmul(k[0], z[0]));
  y = qsub(y, qmul(k[1], z[1]));
  y = qadd(y, qmul(k[2], x));
  y = qadd(y, qdbl(qmul(k[3], z[2])));
  return qadd(y, qmul(k[4], z[3]));
}

// The same section with the recursion shortened: the terms that do not depend on the last
// output are summed ahead, and the plain sum is taken when no partial sum of the defined order
// leaves the 32-bit range (then saturating and plain sums agree); otherwise the exact steps run.
// The coefficients are never -1.0, so their products cannot saturate.
struct section {
  int32_t y1, y2, x1, x2;
};

[[gnu::always_inline]] inline int32_t biquad_section(const int32_t* k, section& z, int32_t x) {
  const int64_t q2 = -((int64_t(k[1]) * z.y2) >> 31);
  const int64_t q3 = q2 + ((int64_t(k[2]) * x) >> 31);
  const int64_t q4 = q3 + qdbl(int32_t((int64_t(k[3]) * z.x1) >> 31));
  const int64_t q5 = q4 + ((int64_t(k[4]) * z.x2) >> 31);
  int64_t lo = q2 < 0 ? q2 : 0, hi = q2 > 0 ? q2 : 0;
  lo = q3 < lo ? q3 : lo;
  hi = q3 > hi ? q3 : hi;
  lo = q4 < lo ? q4 : lo;
  hi = q4 > hi ? q4 : hi;
  lo = q5 < lo ? q5 : lo;
  hi = q5 > hi ? q5 : hi;
  const int64_t p1 = ((int64_t(k[0]) * z.y1) >> 31) * 2;
  int32_t y;
  if (__builtin_expect(p1 + lo >= INT32_MIN && p1 + hi <= INT32_MAX, 1)) {
    y = int32_t(p1 + q5);
  } else {
    const int32_t zz[4] = {z.y1, z.y2, z.x1, z.x2};
    y = biquad_exact(k, zz, x);
  }
  z.y2 = z.y1;
  z.y1 = y;
  z.x2 = z.x1;
  z.x1 = x;
  return y;
}

// Largest magnitude (strictly below) that keeps every partial sum of a section inside 32 bits
// whatever the signs: (2^31 - 16) over the section's summed gains, with room for the rounding of
// the five products.
uint32_t plain_limit(const int32_t* k) {
  auto g = [](int32_t v) { return v < 0 ? -int64_t(v) : int64_t(v); };
  const int64_t gain = 2 * g(k[0]) + g(k[1]) + g(k[2]) + 2 * g(k[3]) + g(k[4]);  // Q31
  return uint32_t(std::min<int64_t>(((int64_t(1) << 31) - 16) * (int64_t(1) << 31) / std::max<int64_t>(gain, 1),
                                    INT32_MAX));
}

uint32_t mag(int32_t v) { return uint32_t(v ^ (v >> 31)); }  // |v|, or |v| - 1 when negative

// Two sections over a block in plain arithmetic, tracking the largest magnitude each section
// sees (input, state and output). Returns false, with the state untouched, when a magnitude
// reached the limit where a partial sum could have saturated; the caller then runs the exact
// steps. When it returns true the result equals the saturating form bit for bit.
bool biquad_pair_plain(const int32_t* in, int32_t* out, int32_t* st, const int32_t (*k)[5], int n) {
  const int64_t a0 = k[0][0], a1 = k[0][1], a2 = k[0][2], a3 = k[0][3], a4 = k[0][4];
  const int64_t b0 = k[1][0], b1 = k[1][1], b2 = k[1][2], b3 = k[1][3], b4 = k[1][4];
  int32_t ay1 = st[0], ay2 = st[1], ax1 = st[2], ax2 = st[3];
  int32_t by1 = st[4], by2 = st[5], bx1 = st[6], bx2 = st[7];
  uint32_t ma = std::max({mag(ay1), mag(ay2), mag(ax1), mag(ax2)});
  uint32_t mb = std::max({mag(by1), mag(by2), mag(bx1), mag(bx2)});
  for (int i = 0; i < n; ++i) {
    const int32_t x = in[i];
    const int32_t ya = int32_t(((a0 * ay1) >> 31) * 2 - ((a1 * ay2) >> 31) + ((a2 * x) >> 31) +
                               ((a3 * ax1) >> 31) * 2 + ((a4 * ax2) >> 31));
    const int32_t yb = int32_t(((b0 * by1) >> 31) * 2 - ((b1 * by2) >> 31) + ((b2 * ya) >> 31) +
                               ((b3 * bx1) >> 31) * 2 + ((b4 * bx2) >> 31));
    ma = std::max(ma, std::max(mag(x), mag(ya)));
    mb = std::max(mb, mag(yb));
    ay2 = ay1;
    ay1 = ya;
    ax2 = ax1;
    ax1 = x;
    by2 = by1;
    by1 = yb;
    bx2 = bx1;
    bx1 = ya;
    out[i] = yb;
  }
  mb = std::max(mb, ma);  // the first section's outputs are the second's inputs
  if (ma + 1 >= plain_limit(k[0]) || mb + 1 >= plain_limit(k[1])) return false;
  st[0] = ay1;
  st[1] = ay2;
  st[2] = ax1;
  st[3] = ax2;
  st[4] = by1;
  st[5] = by2;
  st[6] = bx1;
  st[7] = bx2;
  return true;
}

void ac3enc_biquad(const int32_t* in, int istride, int32_t* out, int ostride, int32_t* st,
                   const int32_t (*k)[5], int sections, int n) {
  if (sections == 2 && istride == 1 && ostride == 1 && in != out && biquad_pair_plain(in, out, st, k, n)) return;
  for (int s0 = 0; s0 < sections; s0 += 2) {
    // Two sections per pass keep their states in registers.
    section a{st[4 * s0], st[4 * s0 + 1], st[4 * s0 + 2], st[4 * s0 + 3]};
    if (s0 + 1 < sections) {
      section b{st[4 * s0 + 4], st[4 * s0 + 5], st[4 * s0 + 6], st[4 * s0 + 7]};
      for (int i = 0; i < n; ++i)
        out[i * ostride] = biquad_section(k[s0 + 1], b, biquad_section(k[s0], a, in[i * istride]));
      st[4 * s0 + 4] = b.y1;
      st[4 * s0 + 5] = b.y2;
      st[4 * s0 + 6] = b.x1;
      st[4 * s0 + 7] = b.x2;
    } else {
      for (int i = 0; i < n; ++i) out[i * ostride] = biquad_section(k[s0], a, in[i * istride]);
    }
    st[4 * s0] = a.y1;
    st[4 * s0 + 1] = a.y2;
    st[4 * s0 + 2] = a.x1;
    st[4 * s0 + 3] = a.x2;
    in = out;  // later sections filter the output in place
    istride = ostride;
  }
}

// Sums of the transform's twiddle and fold steps: saturating as defined, or plain with a note
// of any sum that left the 32-bit range (the transform then runs again with saturating sums).
struct exact_sums {
  static int32_t add(int32_t a, int32_t b) { return qadd(a, b); }
  static int32_t sub(int32_t a, int32_t b) { return qsub(a, b); }
  static bool ok() { return true; }
};

struct plain_sums {
  uint64_t out_of_range = 0;
  int32_t add(int32_t a, int32_t b) { return note(int64_t(a) + b); }
  int32_t sub(int32_t a, int32_t b) { return note(int64_t(a) - b); }
  int32_t note(int64_t v) {
    out_of_range |= uint64_t(v + 0x80000000) >> 32;
    return int32_t(v);
  }
  bool ok() const { return out_of_range == 0; }
};

template <class Sums>
void ac3enc_mdct_window_fold(const int32_t* x, int32_t* z, int32_t* d, const int32_t* w, Sums& sum) {
  for (int i = 0; i < 64; ++i) {
    z[128 + 2 * i] = sum.add(qmulk(x[2 * i], w[255 - 2 * i]), qmulk(x[255 - 2 * i], w[2 * i]));
    z[129 + 2 * i] = d[64 + i];
    d[64 + i] = sum.sub(qmulk(x[255 - 2 * i], w[255 - 2 * i]), qmulk(x[2 * i], w[2 * i]));
    z[127 - 2 * i] = sum.add(qmulk(x[2 * i + 1], w[254 - 2 * i]), qmulk(x[254 - 2 * i], w[2 * i + 1]));
    z[126 - 2 * i] = d[63 - i];
    d[63 - i] = sum.sub(qmulk(x[254 - 2 * i], w[254 - 2 * i]), qmulk(x[2 * i + 1], w[2 * i + 1]));
  }
}

template <class Sums>
void ac3enc_twiddle_long(int32_t* z, const int32_t* tw, Sums& sum) {
  for (int k = 0; k < 128; ++k) {
    const int32_t re = z[2 * k], im = z[2 * k + 1];
    const int32_t c = tw[2 * k], s = tw[2 * k + 1];
    z[2 * k] = sum.sub(qmulk(im, s), qmulk(re, c));
    z[2 * k + 1] = sum.add(qmulk(re, s), qmulk(im, c));
  }
}

template <class Sums>
void ac3enc_twiddle_short(int32_t* z, const int32_t* tw, Sums& sum) {
  for (int k = 0; k < 64; ++k) {
    int32_t* p = z + 2 * k;
    int32_t* q = z + 2 * (64 + k);
    const int32_t c = tw[2 * k], s = tw[2 * k + 1];
    const int32_t pr = p[0], pi = p[1], qr = q[0], qi = q[1];
    p[0] = sum.sub(qmulk(qi, s), qmulk(pr, c));
    p[1] = sum.add(qmulk(pr, s), qmulk(qi, c));
    q[0] = sum.sub(qmulk(pi, s), qmulk(qr, c));
    q[1] = sum.add(qmulk(qr, s), qmulk(pi, c));
  }
}

template <class Sums>
void ac3enc_posttwiddle_long(const int32_t* z, int32_t* X, const int32_t* tw, Sums& sum) {
  const tables& t = tab();
  for (int k = 0; k < 128; ++k) {
    const int j = t.bitrev[std::size_t(k)];
    const int32_t re = z[2 * j], im = z[2 * j + 1];
    const int32_t c = tw[2 * k], s = tw[2 * k + 1];
    X[2 * k] = sum.sub(qmulk(im, c), qmulk(re, s));
    X[255 - 2 * k] = sum.add(qmulk(re, c), qmulk(im, s));
  }
}

template <class Sums>
void ac3enc_posttwiddle_short(const int32_t* z, int32_t* X, const int32_t* tw, Sums& sum) {
  const tables& t = tab();
  for (int k = 0; k < 64; ++k) {
    const int j = t.bitrev[std::size_t(2 * k)];
    const int32_t* z1 = z + 2 * j;
    const int32_t* z2 = z + 2 * (64 + j);
    const int32_t c = tw[2 * k], s = tw[2 * k + 1];
    X[4 * k] = sum.sub(qmulk(z1[1], c), qmulk(z1[0], s));
    X[255 - 4 * k] = sum.add(qmulk(z2[0], c), qmulk(z2[1], s));
    X[4 * k + 1] = sum.sub(qmulk(z2[1], c), qmulk(z2[0], s));
    X[254 - 4 * k] = sum.add(qmulk(z1[0], c), qmulk(z1[1], s));
  }
}

}  // namespace

void ac3enc_dc_filter(const int32_t* in, int stride, std::span<int32_t, kBins> work, int c) {
  int32_t s = st().ch[std::size_t(c)].dc_s;
  for (int i = 0; i < kBins; ++i) {
    const int32_t y = qsub(qmulk(in[i * stride], 0x3ff80000), s);
    s = qadd(s, qmulk(y, 0x30000));
    work[std::size_t(i)] = y;
  }
  st().ch[std::size_t(c)].dc_s = s;
}

void ac3enc_block_level(std::span<const int32_t, kBins> work, int b, int c) {
  state& e = st();
  chan_state& ch = e.ch[std::size_t(c)];
  const int32_t peak = qdbl(ac3enc_peak(work.data(), 1, kBins));
  e.blockpeak[std::size_t(b)][std::size_t(c)] = std::max(peak, ch.prev_peak);
  ch.prev_peak = peak;
  e.energy[std::size_t(b)][std::size_t(c)] = ac3enc_energy(work.data(), 1, kBins);
  uint16_t& meter = e.peak_meter[std::size_t(position(e.acmod, c))];
  meter = std::max(meter, uint16_t(peak >> 16));
}

void ac3enc_block_shift(int b, int c) {
  state& e = st();
  const int r = ac3enc_norm_shift(e.blockpeak[std::size_t(b)][std::size_t(c)], 4);
  e.gainrng[std::size_t(b)][std::size_t(c)] = int16_t(std::max(0, r - 1));
}

void ac3enc_hpf_block(std::span<const int32_t, kBins> in, std::span<int32_t, kBins> out, int c) {
  state& e = st();
  ac3enc_biquad(in.data(), 1, out.data(), 1, e.ch[std::size_t(c)].hpf.data(), kHpf[e.fscod], 2, kBins);
}

int ac3enc_detect_transient(int b, int c) {
  state& e = st();
  chan_state& ch = e.ch[std::size_t(c)];
  // Level j (0..2) has 1 << j segments of 256 >> j samples; entry 0 is the previous block's
  // last segment.
  // The 64-sample peaks give the coarser levels by their maxima.
  std::array<int32_t, 4> seg{};
  for (int k = 0; k < 4; ++k) seg[std::size_t(k)] = ac3enc_peak(e.work_hp.data() + 64 * k, 1, 64);
  auto& l1 = ch.tree[0];
  auto& l2 = ch.tree[1];
  auto& l3 = ch.tree[2];
  l1[0] = l1[1];
  l2[0] = l2[2];
  l3[0] = l3[4];
  for (int k = 0; k < 4; ++k) l3[std::size_t(1 + k)] = seg[std::size_t(k)];
  l2[1] = std::max(seg[0], seg[1]);
  l2[2] = std::max(seg[2], seg[3]);
  l1[1] = std::max(l2[1], l2[2]);
  int trans = 0, blksw = 0;
  for (int j = 0; j < 3; ++j) {
    const auto& lv = ch.tree[std::size_t(j)];
    for (int k = 1; k <= (1 << j); ++k) {
      const int64_t p = lv[std::size_t(k)], before = lv[std::size_t(k - 1)];
      if (((p * kTransThr[j]) >> 15) > before) trans = 1;
      if (((p * kBlkswThr[j]) >> 15) > before) blksw = 1;
    }
  }
  const int32_t energy = e.energy[std::size_t(b)][std::size_t(c)];
  if (ch.tree[0][1] < kSilence) trans = blksw = 0;
  if (((int64_t(energy) * 0x7fff) >> 15) < ch.prev_energy) trans = 0;
  if ((energy >> 1) < ch.prev_energy) blksw = 0;
  ch.prev_energy = energy;
  e.trans[std::size_t(b)][std::size_t(c)] = int16_t(trans);
  e.blksw[std::size_t(b)][std::size_t(c)] = int16_t(blksw);
  return blksw;
}

void ac3enc_set_dither(int b, int c) {
  state& e = st();
  chan_state& ch = e.ch[std::size_t(c)];
  const int sw = e.blksw[std::size_t(b)][std::size_t(c)];
  e.dithflag[std::size_t(b)][std::size_t(c)] = int16_t(sw == 0 && ch.prev_blksw == 0);
  ch.prev_blksw = sw;
}

namespace {

// All stages of an in-place radix-2 FFT. w = c - i s; a = (p + w q) / 2 and p - a. The halved
// products lie within +-2^30, so only the output sums can leave the 32-bit range: saturated
// when Exact, else summed plainly with a note of any overflow. Returns false on overflow.
// Products by the first two twiddles, (1, 0) and (0, 1) in Q31: a product by 0x7fffffff is
// v - 1 for positive v and v otherwise, one by 0 is 0.
inline int32_t mul_one(int32_t v) { return v - int32_t(v > 0); }

// Twiddle kinds: 0 the pair (0x7fffffff, 0), 1 the pair (0, 0x7fffffff), 2 any other.
template <bool Exact, int Kind>
[[gnu::always_inline]] inline unsigned butterfly(int32_t* p, int32_t* q, int32_t c, int32_t s) {
  int32_t wr, wi;
  if constexpr (Kind == 0) {
    wr = mul_one(q[0]) >> 1;
    wi = mul_one(q[1]) >> 1;
  } else if constexpr (Kind == 1) {
    wr = mul_one(q[1]) >> 1;
    wi = -(mul_one(q[0]) >> 1);
  } else {
    wr = (qmulk(q[0], c) >> 1) + (qmulk(q[1], s) >> 1);
    wi = (qmulk(q[1], c) >> 1) - (qmulk(q[0], s) >> 1);
  }
  const int32_t hr = p[0] >> 1, hi = p[1] >> 1;
  if constexpr (Exact) {
    p[0] = qadd(hr, wr);
    p[1] = qadd(hi, wi);
    q[0] = qsub(hr, wr);
    q[1] = qsub(hi, wi);
    return 0;
  } else {
    const int64_t s0 = int64_t(hr) + wr, s1 = int64_t(hi) + wi, d0 = int64_t(hr) - wr, d1 = int64_t(hi) - wi;
    p[0] = int32_t(s0);
    p[1] = int32_t(s1);
    q[0] = int32_t(d0);
    q[1] = int32_t(d1);
    // A sum fits when adding 2^31 leaves it below 2^32.
    return unsigned(((uint64_t(s0 + 0x80000000) | uint64_t(s1 + 0x80000000) | uint64_t(d0 + 0x80000000) |
                      uint64_t(d1 + 0x80000000)) >> 32) != 0);
  }
}

template <bool Exact>
bool fft_passes(int32_t* x, const int32_t* tw, int points) {
  // The first two twiddles are exactly 1 and i in the table; their products need no multiply.
  const bool unit = tw[0] == INT32_MAX && tw[1] == 0 && tw[2] == 0 && tw[3] == INT32_MAX;
  unsigned ovf = 0;
  int groups = 1, span = points / 2;
  for (; span >= 1; groups *= 2, span /= 2)
    for (int g = 0; g < groups; ++g) {
      const int32_t c = tw[2 * g], s = tw[2 * g + 1];
      int32_t* p = x + 4 * g * span;
      if (unit && g == 0)
        for (int j = 0; j < span; ++j) ovf |= butterfly<Exact, 0>(p + 2 * j, p + 2 * (span + j), c, s);
      else if (unit && g == 1)
        for (int j = 0; j < span; ++j) ovf |= butterfly<Exact, 1>(p + 2 * j, p + 2 * (span + j), c, s);
      else
        for (int j = 0; j < span; ++j) ovf |= butterfly<Exact, 2>(p + 2 * j, p + 2 * (span + j), c, s);
    }
  return ovf == 0;
}

}  // namespace

void ac3enc_fft(std::span<int32_t> buf, int points) {
  if (points > 128 || points < 2 || (points & (points - 1)) != 0 ||
      buf.size() < std::size_t(2 * points)) {
    ac3enc_error("Unsupported FFT length", 1);
    return;
  }
  const int32_t* tw = tab().tw_fft.data();
  int32_t* x = buf.data();
  // A first pass in plain arithmetic notes whether any output sum left the 32-bit range; only
  // then does the pass with saturating sums run, on a copy of the input.
  std::array<int32_t, 256> saved;
  std::copy_n(x, 2 * points, saved.begin());
  if (fft_passes<false>(x, tw, points)) return;
  std::copy_n(saved.begin(), 2 * points, x);
  fft_passes<true>(x, tw, points);
}

namespace {

// Fold and pre-twiddle of one block into the FFT buffer; false when a plain sum overflowed.
template <class Sums>
bool mdct_front(const int32_t* x, int32_t* z, int32_t* d, bool short_block, Sums& sum) {
  const tables& t = tab();
  ac3enc_mdct_window_fold(x, z, d, t.window.data(), sum);
  if (!short_block)
    ac3enc_twiddle_long(z, t.tw_long.data(), sum);
  else
    ac3enc_twiddle_short(z, t.tw_short.data(), sum);
  return sum.ok();
}

template <class Sums>
bool mdct_back(const int32_t* z, int32_t* X, bool short_block, Sums& sum) {
  const tables& t = tab();
  if (!short_block)
    ac3enc_posttwiddle_long(z, X, t.tw_long.data(), sum);
  else
    ac3enc_posttwiddle_short(z, X, t.tw_short.data(), sum);
  return sum.ok();
}

}  // namespace

void ac3enc_mdct(int b, int c) {
  state& e = st();
  int32_t* z = e.fft.data();
  int32_t* d = e.ch[std::size_t(c)].overlap.data();
  const bool short_block = e.blksw[std::size_t(b)][std::size_t(c)] != 0;
  int32_t* X = e.coef[std::size_t(b)][std::size_t(c)].data();
  {
    const std::array<int32_t, 128> saved = e.ch[std::size_t(c)].overlap;
    plain_sums plain;
    if (!mdct_front(e.work_dc.data(), z, d, short_block, plain)) {
      std::copy(saved.begin(), saved.end(), d);
      exact_sums exact;
      mdct_front(e.work_dc.data(), z, d, short_block, exact);
    }
  }
  if (!short_block) {
    ac3enc_fft(e.fft, 128);
  } else {
    ac3enc_fft(std::span<int32_t>(e.fft).first(128), 64);
    ac3enc_fft(std::span<int32_t>(e.fft).subspan(128), 64);
  }
  plain_sums plain;
  if (!mdct_back(z, X, short_block, plain)) {
    exact_sums exact;
    mdct_back(z, X, short_block, exact);
  }
}

void ac3enc_block_analysis(int b, int c) {
  state& e = st();
  const int pos = position(e.acmod, c);
  const int stride = e.chan_values[std::size_t(pos)] ? e.chan_values[std::size_t(pos)] : 1;
  const int32_t* in = e.in[std::size_t(pos)] + std::ptrdiff_t(b) * kBins * stride;
  ac3enc_dc_filter(in, stride, e.work_dc, c);
  ac3enc_block_level(e.work_dc, b, c);
  ac3enc_block_shift(b, c);
  ac3enc_hpf_block(e.work_dc, e.work_hp, c);
  ac3enc_detect_transient(b, c);
  ac3enc_set_dither(b, c);
  ac3enc_mdct(b, c);
}

}  // namespace codec::ac3e
