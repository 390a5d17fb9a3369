// Layer III of the MPEG audio decoder: side information, scale factors, Huffman decoding with
// requantisation, stereo processing, alias reduction, IMDCT with overlap-add and the hand-over
// of 18 time slots per granule to the synthesis. Work stops at the last non-zero subband.
#include <algorithm>
#include <cstring>

#include "src/codec/common/vec_clones.h"
#include "src/codec/mpadec/mpadec_internal.h"
#include "src/codec/common/vec_lanes.h"

namespace codec {

namespace {

using mpa::tab;

using mpa::add_sat_v;
using mpa::neg_sat_v;
using mpa::sub_sat_v;
inline int32_t sat_add(int32_t a, int32_t b) { return add_sat_v(a, b); }
inline int32_t neg_sat(int32_t v) { return neg_sat_v(v); }

// Boundary between the long and the short part of a mixed block, in lines.
int mixed_switch(const mpadec_header_t& h) { return h.sf_index == 8 ? 72 : 36; }

uint8_t* main_base(mpadec_state_t* st) {
  return st->buf[std::size_t(st->buf_sel)].data() + mpadec_pre_bytes;
}

// |x|^(4/3) * 2^(q/4) in Q27, saturated; the band's 2^(q/4) given as its quarter-power
// factor `mult` = 2^((q & 3) / 4) and its whole power k = floor(q / 4).
inline int32_t requant(const mpa::tables& t, int x, int64_t mult, int k) {
  const int ax = x < 0 ? -x : x;
  const int64_t prod = int64_t(t.pow43_m[std::size_t(ax)]) * mult;
  const int s = 33 - t.pow43_e[std::size_t(ax)] - k;
  int32_t v;
  if (s >= 62) {
    v = 0;
  } else if (s <= 0) {
    v = INT32_MAX;
  } else {
    const int64_t r = (prod + (int64_t(1) << (s - 1))) >> s;
    v = r > INT32_MAX ? INT32_MAX : int32_t(r);
  }
  return x < 0 ? -v : v;
}

}  // namespace

int32_t mpadec_l3_side_info(mpadec_state_t* st) {
  const mpadec_header_t& h = st->hdr;
  mpadec_side_info_t& si = st->si;
  bitrd_t r;
  bitrd_init_linear(&r, main_base(st), uint32_t(st->side_len) * 8);
  if (h.crc) bitrd_skip_bits(&r, 16);
  const int nch = h.nch, ngr = h.lsf ? 1 : 2;
  si.main_data_begin = int32_t(bitrd_get_bits(&r, h.lsf ? 8 : 9));
  si.private_bits = int32_t(bitrd_get_bits(&r, h.lsf ? (nch == 1 ? 1 : 2) : (nch == 1 ? 5 : 3)));
  if (!h.lsf)
    for (int ch = 0; ch < nch; ++ch) si.scfsi[ch] = int32_t(bitrd_get_bits(&r, 4));
  int32_t total = 0;
  const auto& sfb = tab().sfb_l[std::size_t(h.sf_index)];
  for (int gr = 0; gr < ngr; ++gr)
    for (int ch = 0; ch < nch; ++ch) {
      mpadec_gr_info_t& g = si.gr[gr][ch];
      g.part2_3_length = int32_t(bitrd_get_bits(&r, 12));
      g.big_values = std::min(int32_t(bitrd_get_bits(&r, 9)), int32_t(288));
      g.global_gain = int32_t(bitrd_get_bits(&r, 8));
      g.scalefac_compress = int32_t(bitrd_get_bits(&r, h.lsf ? 9 : 4));
      g.window_switching = int32_t(bitrd_get_bits(&r, 1));
      if (g.window_switching) {
        g.block_type = int32_t(bitrd_get_bits(&r, 2));
        g.mixed_block = int32_t(bitrd_get_bits(&r, 1));
        for (int i = 0; i < 2; ++i) g.table_select[i] = int32_t(bitrd_get_bits(&r, 5));
        g.table_select[2] = 0;
        for (int i = 0; i < 3; ++i) g.subblock_gain[i] = int32_t(bitrd_get_bits(&r, 3));
        int r0 = (!h.lsf || g.block_type == 2) ? 36 : 54;
        if (h.sf_index == 8) r0 *= 2;
        g.region1_start = r0;
        g.region2_start = 576;
        // Block type 0 with window switching is reserved; it is decoded as a long block.
      } else {
        g.block_type = 0;
        g.mixed_block = 0;
        for (int i = 0; i < 3; ++i) g.table_select[i] = int32_t(bitrd_get_bits(&r, 5));
        for (int i = 0; i < 3; ++i) g.subblock_gain[i] = 0;
        const int r0 = int(bitrd_get_bits(&r, 4)), r1 = int(bitrd_get_bits(&r, 3));
        // Region counts past the band table end at the last boundary.
        g.region1_start = sfb[std::size_t(std::min(r0 + 1, 22))];
        g.region2_start = sfb[std::size_t(std::min(r0 + r1 + 2, 22))];
      }
      g.preflag = h.lsf ? 0 : int32_t(bitrd_get_bits(&r, 1));
      g.scalefac_scale = int32_t(bitrd_get_bits(&r, 1));
      g.count1table_select = int32_t(bitrd_get_bits(&r, 1));
      total += g.part2_3_length;
    }
  return total - 8 * si.main_data_begin;
}

namespace {

// Reads the scale factors of one channel of one granule.
void read_scalefactors(mpadec_state_t* st, bitrd_t* r, int gr, int ch) {
  const mpadec_header_t& h = st->hdr;
  mpadec_gr_info_t& g = st->si.gr[gr][ch];
  mpadec_scalefac_t& sf = st->sf[std::size_t(ch)];
  const bool is_short = g.window_switching && g.block_type == 2;
  const bool mixed = is_short && g.mixed_block;
  int n_long = 0, short_from = 0;
  if (mixed) {
    const auto& sl = tab().sfb_l[std::size_t(h.sf_index)];
    while (n_long < 22 && sl[std::size_t(n_long + 1)] <= mixed_switch(h)) ++n_long;
    short_from = 3;
  }
  uint8_t slen[40] = {};
  int n = 0;
  if (!h.lsf) {
    const int s1 = tab().slen[std::size_t(g.scalefac_compress)][0];
    const int s2 = tab().slen[std::size_t(g.scalefac_compress)][1];
    if (is_short) {
      const int first = mixed ? 8 + 9 : 18;
      for (int i = 0; i < first; ++i) slen[n++] = uint8_t(s1);
      for (int i = 0; i < 18; ++i) slen[n++] = uint8_t(s2);
      if (mixed) n_long = 8;
    } else {
      static constexpr int group_end[4] = {6, 11, 16, 21};
      int b = 0;
      for (int grp = 0; grp < 4; ++grp) {
        const bool keep = gr == 1 && (st->si.scfsi[ch] & (8 >> grp));
        for (; b < group_end[grp]; ++b)
          if (keep)
            ;  // granule 0's value stays
          else
            sf.l[b] = uint8_t(bitrd_get_bits(r, grp < 2 ? s1 : s2));
      }
      sf.l[21] = 0;
      return;
    }
  } else {
    int c = g.scalefac_compress, table;
    int sl[4] = {0, 0, 0, 0};
    const bool is_right = ch == 1 && h.mode == 1 && (h.mode_ext & 1);
    if (!is_right) {
      if (c < 400) {
        sl[0] = (c >> 4) / 5; sl[1] = (c >> 4) % 5; sl[2] = (c & 15) >> 2; sl[3] = c & 3;
        table = 0;
        g.preflag = 0;
      } else if (c < 500) {
        c -= 400;
        sl[0] = (c >> 2) / 5; sl[1] = (c >> 2) % 5; sl[2] = c & 3;
        table = 1;
        g.preflag = 0;
      } else {
        c -= 500;
        sl[0] = c / 3; sl[1] = c % 3;
        table = 2;
        g.preflag = 1;
      }
    } else {
      c >>= 1;
      if (c < 180) {
        sl[0] = c / 36; sl[1] = (c % 36) / 6; sl[2] = (c % 36) % 6;
        table = 3;
      } else if (c < 244) {
        c -= 180;
        sl[0] = (c % 64) >> 4; sl[1] = (c % 16) >> 2; sl[2] = c % 4;
        table = 4;
      } else {
        c -= 244;
        sl[0] = c / 3; sl[1] = c % 3;
        table = 5;
      }
      g.preflag = 0;
    }
    const int row = !is_short ? 0 : mixed ? 2 : 1;
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < tab().nsfb[std::size_t(table)][std::size_t(row)][std::size_t(p)] && n < 40; ++i)
        slen[n++] = uint8_t(sl[p]);
    if (!is_short) {
      for (int b = 0; b < 22; ++b) sf.l[b] = b < n ? uint8_t(bitrd_get_bits(r, slen[b])) : 0;
      return;
    }
  }
  // Short and mixed blocks: long values first, then short bands by band, window.
  int i = 0;
  for (int b = 0; b < 22; ++b) sf.l[b] = 0;
  for (; i < n_long && i < n; ++i) sf.l[i] = uint8_t(bitrd_get_bits(r, slen[i]));
  for (int b = 0; b < 13; ++b)
    for (int w = 0; w < 3; ++w) sf.s[b][w] = 0;
  for (int b = short_from; b < 12; ++b)
    for (int w = 0; w < 3; ++w) {
      if (i < n) sf.s[b][w] = uint8_t(bitrd_get_bits(r, slen[i]));
      ++i;
    }
}

// Huffman decoding of one channel into integer values, in bitstream order, from bit `*pos` of
// the main data [base, base + size) on; `*pos` moves past what was read. Returns the number of
// lines decoded, or -1 when the channel used more bits than it has or names a missing table.
int huffman(const uint8_t* base, int32_t size, int32_t* pos, const mpadec_gr_info_t& g,
            int32_t end_bits, int16_t* is) {
  const mpa::tables& t = tab();
  const int32_t total_bits = 8 * size;
  mpa::fast_bits r;
  r.init(base, size, *pos);
  const int bv = 2 * g.big_values;
  const int bounds[3] = {std::min(g.region1_start, bv), std::min(g.region2_start, bv), bv};
  int line = 0;
  for (int reg = 0; reg < 3; ++reg) {
    const int stop = std::max(bounds[reg], line);
    const int sel = g.table_select[reg];
    const int book = t.huff_book[std::size_t(sel)];
    if (book < 0) return -1;  // tables 4 and 14 do not exist
    if (book == 0) {
      for (; line < stop; ++line) is[line] = 0;
      continue;
    }
    const mpa::vlc_book& vb = t.vlc.pair[std::size_t(book)];
    const int linbits = t.huff_linbits[std::size_t(sel)];
    if (!linbits) {
      // At most 19 + 2 bits a pair: one refill serves two pairs.
      for (; line < stop; line += 2) {
        if (!(line & 2)) r.refill();
        const uint32_t v = mpa::vlc_decode(t.vlc, vb, &r);
        int x = int(v >> 4), y = int(v & 15);
        if (x && r.get(1)) x = -x;
        if (y && r.get(1)) y = -y;
        is[line] = int16_t(x);
        is[line + 1] = int16_t(y);
      }
    } else {
      for (; line < stop; line += 2) {
        r.refill();
        const uint32_t v = mpa::vlc_decode(t.vlc, vb, &r);
        int x = int(v >> 4), y = int(v & 15);
        if (x == 15) x += int(r.get(linbits));
        if (x && r.get(1)) x = -x;
        if (y == 15) {
          r.refill();
          y += int(r.get(linbits));
        }
        if (y && r.get(1)) y = -y;
        is[line] = int16_t(x);
        is[line + 1] = int16_t(y);
      }
    }
    if (r.pos > total_bits) break;
  }
  *pos = r.pos;
  if (r.pos > end_bits || r.pos > total_bits) return -1;
  const mpa::vlc_book& quad = t.vlc.quad[std::size_t(g.count1table_select)];
  while (line + 4 <= 576 && r.pos < end_bits) {
    r.refill();
    const uint32_t v = mpa::vlc_decode(t.vlc, quad, &r);
    int q[4] = {int(v >> 3 & 1), int(v >> 2 & 1), int(v >> 1 & 1), int(v & 1)};
    for (int& x : q)
      if (x && r.get(1)) x = -x;
    // A quadruple that runs past the channel's bits is stuffing, not data.
    if (r.pos > end_bits) break;
    for (int k = 0; k < 4; ++k) is[line + k] = int16_t(q[k]);
    line += 4;
  }
  *pos = r.pos;
  if (r.pos > total_bits) return -1;
  return line;
}

// Requantises the decoded values into xr (subband order for short blocks); returns the number
// of subbands holding non-zero lines.
int requantise(mpadec_state_t* st, int gr, int ch, const int16_t* is, int nlines) {
  const mpadec_header_t& h = st->hdr;
  const mpadec_gr_info_t& g = st->si.gr[gr][ch];
  const mpadec_scalefac_t& sf = st->sf[std::size_t(ch)];
  const mpa::tables& t = tab();
  int32_t* xr = st->xr[std::size_t(ch)].data();
  std::memset(xr, 0, 576 * sizeof(int32_t));
  const int ms = (h.mode == 1 && (h.mode_ext & 2)) ? 2 : 0;
  const int base = g.global_gain - 210 - ms;
  const int shift = 2 * (1 + g.scalefac_scale);
  const auto& sl = t.sfb_l[std::size_t(h.sf_index)];
  const auto& ss = t.sfb_s[std::size_t(h.sf_index)];
  int last = -1;
  const bool is_short = g.window_switching && g.block_type == 2;
  int line = 0, b = 0;
  if (!is_short || g.mixed_block) {
    const int lend = is_short ? mixed_switch(h) : 576;
    for (; b < 22 && line < nlines && sl[std::size_t(b)] < lend; ++b) {
      const int q = base - shift * (sf.l[b] + (g.preflag ? t.pretab[std::size_t(b)] : 0));
      const int e = std::min<int>(sl[std::size_t(b + 1)], nlines);
      const int64_t mult = t.quarter[std::size_t(q & 3)];
      const int k = q >> 2;
      for (; line < e; ++line)
        if (is[line]) {
          xr[line] = requant(t, is[line], mult, k);
          last = line;
        }
    }
    if (!is_short) return last < 0 ? 0 : last / 18 + 1;
  }
  b = 0;
  while (b < 13 && 3 * ss[std::size_t(b)] < line) ++b;
  for (; b < 13 && line < nlines; ++b) {
    const int width = ss[std::size_t(b + 1)] - ss[std::size_t(b)];
    for (int w = 0; w < 3; ++w) {
      const int q = base - 8 * g.subblock_gain[w] - shift * sf.s[b][w];
      const int64_t mult = t.quarter[std::size_t(q & 3)];
      const int k = q >> 2;
      for (int f = 0; f < width && line < nlines; ++f, ++line) {
        if (!is[line]) continue;
        const int dst = 3 * (ss[std::size_t(b)] + f) + w;
        xr[dst] = requant(t, is[line], mult, k);
        last = std::max(last, dst);
      }
    }
  }
  return last < 0 ? 0 : last / 18 + 1;
}

inline int32_t mul_q30s(int32_t x, int32_t k) { return sat32((int64_t(x) * k) >> 30); }

bool band_zero(const int32_t* xr, int from, int to, int step) {
  for (int i = from; i < to; i += step)
    if (xr[i]) return false;
  return true;
}

void stereo(mpadec_state_t* st, int gr) {
  const mpadec_header_t& h = st->hdr;
  mpadec_gr_info_t& g0 = st->si.gr[gr][0];
  mpadec_gr_info_t& g1 = st->si.gr[gr][1];
  if (h.mode != 1 || !(h.mode_ext & 3)) return;
  int32_t* l = st->xr[0].data();
  int32_t* r = st->xr[1].data();
  const bool ms = h.mode_ext & 2, intensity = h.mode_ext & 1;
  const int nz = std::max(g0.nz_sb, g1.nz_sb);
  if (intensity) {
    // The right channel's extent in lines per band decides where intensity coding starts.
    const mpa::tables& t = tab();
    const auto& sl = t.sfb_l[std::size_t(h.sf_index)];
    const auto& ss = t.sfb_s[std::size_t(h.sf_index)];
    const mpadec_scalefac_t& sf = st->sf[1];
    auto apply = [&](int from, int to, int step, int pos) {
      const int32_t* k;
      if (!h.lsf) {
        if (pos >= 7) return;  // 7 and the undefined 8..15: the band stays as decoded
        k = t.is1[ms][std::size_t(pos)].data();
      } else {
        if (pos == 7 || pos > 31) return;
        k = t.is2[ms][std::size_t(g1.scalefac_compress & 1)][std::size_t(pos)].data();
      }
      for (int i = from; i < to; i += step) {
        // Middle/side below: the left channel holds M (S is zero in these bands).
        const int32_t x = l[i];
        l[i] = mul_q30s(x, k[0]);
        r[i] = mul_q30s(x, k[1]);
      }
    };
    if (ms)
      for (int i = 0; i < 18 * nz; ++i) {
        const int32_t m = l[i], s = r[i];
        l[i] = add_sat_v(m, s);
        r[i] = sub_sat_v(m, s);
      }
    const bool is_short = g1.window_switching && g1.block_type == 2;
    if (!is_short) {
      int b = 21;
      while (b >= 0 && band_zero(r, sl[std::size_t(b)], sl[std::size_t(b + 1)], 1)) --b;
      for (int k = b + 1; k < 22; ++k)
        apply(sl[std::size_t(k)], sl[std::size_t(k + 1)], 1, sf.l[std::min(k, 20)]);
    } else {
      for (int w = 0; w < 3; ++w) {
        int b = 12;
        while (b >= 0 && band_zero(r, 3 * ss[std::size_t(b)] + w, 3 * ss[std::size_t(b + 1)], 3)) --b;
        const int first = std::max(b + 1, g1.mixed_block ? 3 : 0);
        for (int k = first; k < 13; ++k)
          apply(3 * ss[std::size_t(k)] + w, 3 * ss[std::size_t(k + 1)], 3, sf.s[std::min(k, 11)][w]);
      }
    }
    g0.nz_sb = g1.nz_sb = 32;
    return;
  }
  for (int i = 0; i < 18 * nz; ++i) {
    const int32_t m = l[i], s = r[i];
    l[i] = add_sat_v(m, s);
    r[i] = sub_sat_v(m, s);
  }
  g0.nz_sb = g1.nz_sb = nz;
}

// The butterflies of one boundary as eight lanes: the lower subband's last eight lines
// reversed against the upper one's first eight (lines 8 and 9 of a subband stay as they are,
// so that the boundaries are independent).
CODEC_VEC_CLONES void alias_reduce(int32_t* xr, int boundaries) {
  const mpa::tables& t = tab();
  lanes::v8i64 cs, ca;
  for (int k = 0; k < 8; ++k) {
    cs[k] = t.cs[std::size_t(k)];
    ca[k] = t.ca[std::size_t(k)];
  }
  for (int sb = 1; sb <= boundaries; ++sb) {
    int32_t* p = xr + 18 * sb;
    lanes::v8i32 lo, hi, a, b;
    std::memcpy(&lo, p - 8, sizeof lo);
    std::memcpy(&b, p, sizeof b);
    a = __builtin_shufflevector(lo, lo, 7, 6, 5, 4, 3, 2, 1, 0);
    const lanes::v8i64 A = __builtin_convertvector(a, lanes::v8i64), B = __builtin_convertvector(b, lanes::v8i64);
    lanes::sat_lanes((A * cs - B * ca) >> 31, lo);
    lanes::sat_lanes((B * cs + A * ca) >> 31, hi);
    lo = __builtin_shufflevector(lo, lo, 7, 6, 5, 4, 3, 2, 1, 0);
    std::memcpy(p - 8, &lo, sizeof lo);
    std::memcpy(p, &hi, sizeof hi);
  }
}

inline int32_t wmul(int32_t y, int32_t w) { return int32_t((int64_t(y) * w) >> 31); }

inline int32_t qmul(int32_t a, int32_t c) { return int32_t((int64_t(a) * c) >> 31); }

// Forward 3-point DFT of (a, b, c) in place (W3 = exp(-j 2 pi / 3)).
inline void dft3(int32_t* r0, int32_t* i0, int32_t* r1, int32_t* i1, int32_t* r2, int32_t* i2, int32_t s60) {
  const int32_t tr = *r1 + *r2, ti = *i1 + *i2;
  const int32_t dr = qmul(*r1 - *r2, s60), di = qmul(*i1 - *i2, s60);
  const int32_t mr = *r0 - (tr >> 1), mi = *i0 - (ti >> 1);
  *r0 += tr;
  *i0 += ti;
  *r1 = mr + di;
  *i1 = mi - dr;
  *r2 = mr - di;
  *i2 = mi + dr;
}

// 36-point IMDCT of one subband with the window of block type bt, into z[36]. Its distinct
// outputs y[0..8] and y[18..26] are the DCT-IV Y of the 18 lines (y[i] = Y[i + 9],
// y[18 + r] = -Y[8 - r]); the DCT-IV goes through a 9-point complex DFT, in Q23 so that no
// sum can overflow (lines are Q27).
void imdct_long(const int32_t* x, int bt, int32_t* z) {
  const mpa::tables& t = tab();
  int32_t re[9], im[9];
  for (int n = 0; n < 9; ++n) {
    const int32_t a = x[2 * n] >> 4, b = x[17 - 2 * n] >> 4;
    const int64_t c = t.pre_c[std::size_t(n)], s = t.pre_s[std::size_t(n)];
    re[n] = int32_t((a * c + b * s) >> 31);
    im[n] = int32_t((b * c - a * s) >> 31);
  }
  // 9 = 3 x 3: column DFTs over n1 (n = 3 n1 + n2), twiddles W9^(n2 q1), row DFTs over n2.
  for (int n2 = 0; n2 < 3; ++n2) dft3(&re[n2], &im[n2], &re[n2 + 3], &im[n2 + 3], &re[n2 + 6], &im[n2 + 6], t.sin60);
  // After the column DFTs, position 3 q1 + n2 holds A[n2][q1].
  auto twiddle = [&](int pos, int k) {
    const int64_t c = t.w9_c[std::size_t(k)], s = t.w9_s[std::size_t(k)];
    const int32_t r = re[pos], i = im[pos];
    re[pos] = int32_t((r * c + i * s) >> 31);
    im[pos] = int32_t((i * c - r * s) >> 31);
  };
  twiddle(3 + 1, 1);  // q1 = 1, n2 = 1
  twiddle(3 + 2, 2);  // q1 = 1, n2 = 2
  twiddle(6 + 1, 2);  // q1 = 2, n2 = 1
  twiddle(6 + 2, 4);  // q1 = 2, n2 = 2
  for (int q1 = 0; q1 < 3; ++q1)
    dft3(&re[3 * q1], &im[3 * q1], &re[3 * q1 + 1], &im[3 * q1 + 1], &re[3 * q1 + 2], &im[3 * q1 + 2], t.sin60);
  // Position 3 q1 + q2 now holds Z[q1 + 3 q2].
  int32_t Y[18];
  for (int q1 = 0; q1 < 3; ++q1)
    for (int q2 = 0; q2 < 3; ++q2) {
      const int q = q1 + 3 * q2, pos = 3 * q1 + q2;
      const int64_t c = t.post_c[std::size_t(q)], s = t.post_s[std::size_t(q)];
      const int32_t r = re[pos], i = im[pos];
      Y[2 * q] = int32_t((r * c + i * s) >> 31);
      Y[17 - 2 * q] = int32_t(-((i * c - r * s) >> 31));
    }
  int32_t y[36];
  for (int r = 0; r < 9; ++r) {
    const int32_t a = shift_sat(Y[r + 9], 6), b = shift_sat(Y[8 - r], 6);
    y[r] = a;
    y[17 - r] = neg_sat(a);
    y[18 + r] = neg_sat(b);
    y[35 - r] = neg_sat(b);
  }
  const int32_t* w = t.win[std::size_t(bt)].data();
  for (int i = 0; i < 36; ++i) z[i] = wmul(y[i], w[i]);
}

// The long IMDCT, windowing and overlap of eight neighbouring subbands at once, in the lanes
// of GCC vector types: every step is imdct_long's and hybrid's integer operation for each
// subband, in an order that vectorises. xr and ov point at the first subband's lines, out at
// its column of the slot-ordered output; the first subband is even.
constexpr int kLanes = 8;
typedef int32_t lanes __attribute__((vector_size(4 * kLanes)));
typedef uint32_t ulanes __attribute__((vector_size(4 * kLanes)));
typedef int64_t wlanes __attribute__((vector_size(8 * kLanes)));

// (r c + i s) >> 31 and (i c - r s) >> 31 (by reference: no vector crosses a call's ABI).
[[gnu::always_inline]] inline void vrot(const lanes& r, const lanes& i, int64_t c, int64_t s, lanes& ro, lanes& io) {
  const wlanes R = __builtin_convertvector(r, wlanes), I = __builtin_convertvector(i, wlanes);
  ro = __builtin_convertvector((R * c + I * s) >> 31, lanes);
  io = __builtin_convertvector((I * c - R * s) >> 31, lanes);
}
// (a k) >> 31, as qmul and wmul.
[[gnu::always_inline]] inline void vmul(const lanes& a, int64_t k, lanes& out) {
  out = __builtin_convertvector((__builtin_convertvector(a, wlanes) * k) >> 31, lanes);
}
[[gnu::always_inline]] inline void vneg_sat(const lanes& v, lanes& out) {
  out = lanes(ulanes{} - ulanes(v) + ulanes(v == INT32_MIN));
}
[[gnu::always_inline]] inline void vadd_sat(const lanes& a, const lanes& b, lanes& out) {
  const lanes r = lanes(ulanes(a) + ulanes(b));
  const lanes lim = (a >> 31) ^ INT32_MAX;
  out = ((a ^ r) & (b ^ r)) < 0 ? lim : r;
}
// v << 6 with saturation, as shift_sat(v, 6).
[[gnu::always_inline]] inline void vshl6_sat(const lanes& v, lanes& out) {
  lanes r = lanes(ulanes(v) << 6);
  r = v > (INT32_MAX >> 6) ? lanes{} + INT32_MAX : r;
  out = v < (INT32_MIN >> 6) ? lanes{} + INT32_MIN : r;
}

// Eight subbands' 18 lines each (p[18 l + k]) to 18 columns (lane l of col[k]) and back, by
// 8 x 8 transposes of lines 0..7, 8..15 and 10..17.
[[gnu::always_inline]] inline void load_cols(const int32_t* p, lanes* col) {
  lanes rows[8], t[8];
  for (const int k0 : {10, 0, 8}) {
    for (int l = 0; l < 8; ++l) std::memcpy(&rows[l], p + 18 * l + k0, sizeof(lanes));
    codec::lanes::transpose8(rows, t);
    for (int k = 0; k < 8; ++k) col[k0 + k] = t[k];
  }
}
[[gnu::always_inline]] inline void store_cols(const lanes* col, int32_t* p) {
  lanes t[8];
  for (const int k0 : {10, 0, 8}) {
    lanes rows[8];
    for (int k = 0; k < 8; ++k) t[k] = col[k0 + k];
    codec::lanes::transpose8(t, rows);
    for (int l = 0; l < 8; ++l) std::memcpy(p + 18 * l + k0, &rows[l], sizeof(lanes));
  }
}

CODEC_VEC_CLONES void imdct_long_lanes(const int32_t* xr, const int32_t* w, int32_t* ov, int32_t* out) {
  const mpa::tables& t = tab();
  lanes re[9], im[9], x[18];
  load_cols(xr, x);
  for (int n = 0; n < 9; ++n) {
    vrot(x[2 * n] >> 4, x[17 - 2 * n] >> 4, t.pre_c[std::size_t(n)], t.pre_s[std::size_t(n)], re[n], im[n]);
  }
  const int64_t s60 = t.sin60;
  auto dft3l = [&](int p0, int p1, int p2) {
    const lanes r0 = re[p0], i0 = im[p0], r1 = re[p1], i1 = im[p1], r2 = re[p2], i2 = im[p2];
    const lanes tr = r1 + r2, ti = i1 + i2;
    lanes dr, di;
    vmul(r1 - r2, s60, dr);
    vmul(i1 - i2, s60, di);
    const lanes mr = r0 - (tr >> 1), mi = i0 - (ti >> 1);
    re[p0] = r0 + tr;
    im[p0] = i0 + ti;
    re[p1] = mr + di;
    im[p1] = mi - dr;
    re[p2] = mr - di;
    im[p2] = mi + dr;
  };
  for (int n2 = 0; n2 < 3; ++n2) dft3l(n2, n2 + 3, n2 + 6);
  auto twiddle = [&](int pos, int k) {
    const lanes r = re[pos], i = im[pos];
    vrot(r, i, t.w9_c[std::size_t(k)], t.w9_s[std::size_t(k)], re[pos], im[pos]);
  };
  twiddle(3 + 1, 1);
  twiddle(3 + 2, 2);
  twiddle(6 + 1, 2);
  twiddle(6 + 2, 4);
  for (int q1 = 0; q1 < 3; ++q1) dft3l(3 * q1, 3 * q1 + 1, 3 * q1 + 2);
  lanes Y[18];
  for (int q1 = 0; q1 < 3; ++q1)
    for (int q2 = 0; q2 < 3; ++q2) {
      const int q = q1 + 3 * q2, pos = 3 * q1 + q2;
      lanes io;
      vrot(re[pos], im[pos], t.post_c[std::size_t(q)], t.post_s[std::size_t(q)], Y[2 * q], io);
      Y[17 - 2 * q] = lanes(ulanes{} - ulanes(io));
    }
  // y[r] = a, y[17 - r] = -a, y[18 + r] = y[35 - r] = -b with a = Y[r + 9], b = Y[8 - r], all
  // shifted by six with saturation; windowed, the first half overlaps, the second is kept.
  lanes o[18];
  load_cols(ov, o);
  lanes z2[18];
  for (int r = 0; r < 9; ++r) {
    lanes a, b, na, nb, p;
    vshl6_sat(Y[r + 9], a);
    vshl6_sat(Y[8 - r], b);
    vneg_sat(a, na);
    vneg_sat(b, nb);
    vmul(a, w[r], p);
    vadd_sat(p, o[r], o[r]);
    vmul(na, w[17 - r], p);
    vadd_sat(p, o[17 - r], o[17 - r]);
    vmul(nb, w[18 + r], z2[r]);
    vmul(nb, w[35 - r], z2[17 - r]);
  }
  store_cols(z2, ov);
  // Odd subbands (odd lanes) flip the sign of their odd slots.
  const lanes odd = {0, -1, 0, -1, 0, -1, 0, -1};
  for (int i = 0; i < 18; ++i) {
    lanes v = o[i];
    if (i & 1) {
      lanes n;
      vneg_sat(v, n);
      v = odd ? n : v;
    }
    std::memcpy(out + 32 * i, &v, sizeof v);
  }
}

void imdct_short(const int32_t* x, int32_t* z) {
  const mpa::tables& t = tab();
  for (int i = 0; i < 36; ++i) z[i] = 0;
  const int32_t* w = t.win[2].data();
  for (int win = 0; win < 3; ++win) {
    int32_t y[12];
    for (int r = 0; r < 6; ++r) {
      const int32_t* c = t.cos_s[std::size_t(r)].data();
      // Lines of a damaged stream may stand near full scale, where six Q31 products overflow
      // 64 bits: the sum saturates there (and sat32 below clamps it); a real stream's sums are
      // far from it and come out exact.
      int64_t acc = 0;
      for (int k = 0; k < 6; ++k) {
        const int64_t p = int64_t(x[3 * k + win]) * c[k];
        if (__builtin_add_overflow(acc, p, &acc)) acc = p > 0 ? INT64_MAX : INT64_MIN;
      }
      const int32_t v = sat32(acc >> 29);
      if (r < 3) {
        y[r] = v;
        y[5 - r] = neg_sat(v);
      } else {
        y[r + 3] = v;
        y[17 - (r + 3)] = v;
      }
    }
    for (int i = 0; i < 12; ++i) z[6 + 6 * win + i] = sat_add(z[6 + 6 * win + i], wmul(y[i], w[i]));
  }
}

void hybrid(mpadec_state_t* st, int gr, int ch) {
  const mpadec_gr_info_t& g = st->si.gr[gr][ch];
  int32_t* xr = st->xr[std::size_t(ch)].data();
  int32_t* ov = st->overlap[std::size_t(ch)].data();
  int32_t* out = st->sbs[std::size_t(ch)].data();
  const bool is_short = g.window_switching && g.block_type == 2;
  int nz = g.nz_sb;
  if (!is_short) {
    const int bounds = std::min(nz, 31);
    alias_reduce(xr, bounds);
    nz = std::min(nz + 1, 32);
  } else if (g.mixed_block) {
    alias_reduce(xr, 1);
    nz = std::max(nz, 2);
  }
  int sb = 0;
  if (!is_short) {
    // Subbands past nz hold zero lines; the lanes give them the zero-input result exactly.
    const int32_t* w = tab().win[std::size_t(g.block_type)].data();
    for (; sb < nz; sb += kLanes) imdct_long_lanes(xr + 18 * sb, w, ov + 18 * sb, out + sb);
  }
  for (; sb < 32; ++sb) {
    int32_t* o = ov + 18 * sb;
    int32_t s[18];
    if (sb < nz) {
      int32_t z[36];
      if (is_short && !(g.mixed_block && sb < 2))
        imdct_short(xr + 18 * sb, z);
      else
        imdct_long(xr + 18 * sb, is_short ? 0 : g.block_type, z);
      for (int i = 0; i < 18; ++i) {
        s[i] = sat_add(z[i], o[i]);
        o[i] = z[18 + i];
      }
    } else {
      for (int i = 0; i < 18; ++i) {
        s[i] = o[i];
        o[i] = 0;
      }
    }
    if (sb & 1)
      for (int i = 1; i < 18; i += 2) s[i] = neg_sat(s[i]);
    for (int i = 0; i < 18; ++i) out[32 * i + sb] = s[i];
  }
}

}  // namespace

int mpadec_layer3(mpadec_state_t* st, uint8_t* pcm_out, int32_t* out_bytes) {
  const mpadec_header_t& h = st->hdr;
  const int32_t mdb = st->si.main_data_begin;
  uint8_t* fb = main_base(st);
  uint8_t* main = fb + st->side_len;
  if (mdb > 0) {
    if (st->prev_len < 0) {
      st->reservoir_taken = 0;
      return 0;
    }
    const int32_t have = st->prev_len - st->prev_side_len + st->prev_reservoir_taken;
    if (mdb > have) {
      st->reservoir_taken = 0;
      return 0;
    }
    const uint8_t* prev = st->buf[std::size_t(st->buf_sel ^ 1)].data() + mpadec_pre_bytes;
    std::memmove(main - mdb, prev + st->prev_len - mdb, std::size_t(mdb));
  }
  st->reservoir_taken = mdb;
  bitrd_t r;
  if (mdb + st->main_len > 0) {
    bitrd_init_linear(&r, main - mdb, uint32_t(mdb + st->main_len) * 8);
  } else {
    // Side information that asks for no main data at all: the reader has no byte to wrap
    // around, so it reads one zero byte with no valid bits (what it gives past any end).
    static const uint8_t kNoMainData[1] = {};
    bitrd_init_linear(&r, kNoMainData, 8);
    r.remaining = 0;
  }
  const int nch = h.nch, ngr = h.lsf ? 1 : 2;
  int16_t is[576 + 4];
  for (int gr = 0; gr < ngr; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      mpadec_gr_info_t& g = st->si.gr[gr][ch];
      const int32_t start = bitrd_get_count(&r);
      const int32_t end = start + g.part2_3_length;
      read_scalefactors(st, &r, gr, ch);
      int n = -1;
      if (bitrd_get_count(&r) <= end) {
        const int32_t at = bitrd_get_count(&r);
        int32_t pos = at;
        n = huffman(main - mdb, mdb + st->main_len, &pos, g, end, is);
        if (n >= 0) bitrd_skip_bits(&r, pos - at);
      }
      if (n < 0) {
        st->error = 1;
        return 0;
      }
      g.nz_sb = requantise(st, gr, ch, is, n);
      const int32_t left = end - bitrd_get_count(&r);
      if (left > 0) bitrd_skip_bits(&r, left);
    }
    if (nch == 2) stereo(st, gr);
    for (int ch = 0; ch < nch; ++ch) hybrid(st, gr, ch);
    mpa::synth_slots(st, st->sbs[0].data(), nch == 2 ? st->sbs[1].data() : nullptr, 18, pcm_out,
                     out_bytes);
  }
  return 0;
}

}  // namespace codec
