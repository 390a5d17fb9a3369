// Tables of the MPEG audio decoder, built once from the standard's tables (codec_data.h) and
// from closed forms (powers, windows, cosines) the standard defines.
#include <cmath>

#include "codec_data.h"
#include "src/codec/mpadec/mpadec_internal.h"

namespace codec::mpa {

namespace {

tables g_tab;

double at(const data::num_table& t, int r, int c) { return t.v[t.row[r] + c]; }
// A row's length is the distance to the next row's start, so row[] needs one entry past the last
// row.
int row_len(const data::num_table& t, int r) { return t.row[r + 1] - t.row[r]; }

// The clamp comes before the cast because converting an out-of-range double to int32_t is
// undefined. It also lets 1.0 be stored at scale 2^31, as 2147483647.
int32_t q_round(double v, double scale) {
  double x = std::nearbyint(v * scale);
  if (x > 2147483647.0) x = 2147483647.0;
  if (x < -2147483648.0) x = -2147483648.0;
  return int32_t(x);
}

void build_l12() {
  tables& t = g_tab;
  // Row values: 0, -2/3, +2/3, steps 2/(2^r - 1) for r = 3..16, five- and nine-level values.
  double row[27];
  row[0] = 0;
  row[1] = -2.0 / 3;
  row[2] = 2.0 / 3;
  for (int r = 3; r <= 16; ++r) row[r] = 2.0 / (std::ldexp(1.0, r) - 1);
  const double five[4] = {-4.0 / 5, -2.0 / 5, 2.0 / 5, 4.0 / 5};
  for (int i = 0; i < 4; ++i) row[17 + i] = five[i];
  const double nine[6] = {-8.0 / 9, -4.0 / 9, -2.0 / 9, 2.0 / 9, 4.0 / 9, 8.0 / 9};
  for (int i = 0; i < 6; ++i) row[21 + i] = nine[i];
  for (int r = 0; r < 27; ++r)
    for (int sf = 0; sf < 64; ++sf)
      t.l12_q[std::size_t(r)][std::size_t(sf)] =
          sf == 63 ? 0 : q_round(row[r] * data::mpa_l12_scalefactor.v[sf], 1073741824.0);
  // Each digit of a grouped code maps to a row above. With nine levels, digits 1 and 7 are -6/9
  // and +6/9, so they reuse the three-level rows 1 and 2.
  const uint8_t l3[3] = {1, 0, 2}, l5[5] = {17, 18, 0, 19, 20};
  const uint8_t l9[9] = {21, 1, 22, 23, 0, 24, 25, 2, 26};
  // The first sample is the lowest base-3 digit: c = 5 has digits 2, 1, 0 and stores rows {2, 0,
  // 1}. The last digit needs no modulo because c stays below 27.
  for (int c = 0; c < 27; ++c) t.grp3[std::size_t(c)] = {l3[c % 3], l3[c / 3 % 3], l3[c / 9]};
  for (int c = 0; c < 125; ++c) t.grp5[std::size_t(c)] = {l5[c % 5], l5[c / 5 % 5], l5[c / 25]};
  for (int c = 0; c < 729; ++c) t.grp9[std::size_t(c)] = {l9[c % 9], l9[c / 9 % 9], l9[c / 81]};
  const data::num_table* alloc[5] = {&data::mpa_l2_alloc_b2a, &data::mpa_l2_alloc_b2b,
                                     &data::mpa_l2_alloc_b2c, &data::mpa_l2_alloc_b2d,
                                     &data::mpa_l2_alloc_lsf};
  for (int k = 0; k < 5; ++k) {
    l2_table& lt = t.l2[std::size_t(k)];
    lt.sblimit = alloc[k]->rows;
    for (int sb = 0; sb < lt.sblimit; ++sb) {
      const int nbal = int(at(*alloc[k], sb, 1));
      lt.nbal[std::size_t(sb)] = uint8_t(nbal);
      // Column 1 holds nbal and the step counts start at column 2, hence the two subtracted.
      const int n = row_len(*alloc[k], sb) - 2;
      for (int a = 0; a < n && a < 16; ++a) {
        const int steps = int(at(*alloc[k], sb, 2 + a));
        l2_quant q;
        if (steps == 3 || steps == 5 || steps == 9) {
          q.levels = uint8_t(steps);
          // One codeword carries three samples: 27 combinations fit in 5 bits, 125 in 7 and 729 in
          // 10.
          q.bits = uint8_t(steps == 3 ? 5 : steps == 5 ? 7 : 10);
        } else if (steps > 0) {
          // Ungrouped step counts have the form 2^n - 1, so 7 gives 3 bits and 65535 gives 16.
          // Rounding absorbs an inexact log2.
          q.bits = uint8_t(std::lround(std::log2(double(steps) + 1)));
        }
        lt.q[std::size_t(sb)][std::size_t(a)] = q;
      }
    }
  }
  for (int id = 0; id < data::mpa_bitrate.rows; ++id) {
    // Every version other than 1 goes to the lsf = 1 half.
    const int lsf = at(data::mpa_bitrate, id, 0) == 1 ? 0 : 1;
    const int layer = int(at(data::mpa_bitrate, id, 1));
    for (int b = 0; b < 15; ++b)
      t.kbps[std::size_t(lsf)][std::size_t(layer - 1)][std::size_t(b)] =
          int32_t(at(data::mpa_bitrate, id, 2 + b));
  }
  for (int v = 0; v < 3; ++v)
    for (int s = 0; s < 3; ++s) t.rate[std::size_t(v * 3 + s)] = int32_t(at(data::mpa_samplerate, v, 1 + s));
}

template <std::size_t N>
bool build_huff(vlc_book* book, const data::huff_code (&codes)[N], bool quad) {
  return vlc_build(&g_tab.vlc, book, codes, int(N), quad);
}

void build_l3() {
  tables& t = g_tab;
  for (int r = 0; r < 9; ++r) {
    for (int b = 0; b < 23; ++b) t.sfb_l[std::size_t(r)][std::size_t(b)] = int16_t(at(data::mpa_l3_sfb_long, r, 1 + b));
    for (int b = 0; b < 14; ++b) t.sfb_s[std::size_t(r)][std::size_t(b)] = int16_t(at(data::mpa_l3_sfb_short, r, 1 + b));
  }
  for (int b = 0; b < 21; ++b) t.pretab[std::size_t(b)] = uint8_t(data::mpa_l3_pretab.v[b]);
  for (int c = 0; c < 16; ++c) {
    t.slen[std::size_t(c)][0] = uint8_t(at(data::mpa_l3_slen, c, 1));
    t.slen[std::size_t(c)][1] = uint8_t(at(data::mpa_l3_slen, c, 2));
  }
  for (int r = 0; r < 18; ++r)
    for (int p = 0; p < 4; ++p)
      t.nsfb[std::size_t(r / 3)][std::size_t(r % 3)][std::size_t(p)] = uint8_t(at(data::mpa_l3_lsf_nsfb, r, 2 + p));
  // The &= does not short-circuit, so the remaining books are still built after one fails.
  bool ok = true;
  ok &= build_huff(&t.vlc.pair[1], data::mpa_huff_t01, false);
  ok &= build_huff(&t.vlc.pair[2], data::mpa_huff_t02, false);
  ok &= build_huff(&t.vlc.pair[3], data::mpa_huff_t03, false);
  ok &= build_huff(&t.vlc.pair[5], data::mpa_huff_t05, false);
  ok &= build_huff(&t.vlc.pair[6], data::mpa_huff_t06, false);
  ok &= build_huff(&t.vlc.pair[7], data::mpa_huff_t07, false);
  ok &= build_huff(&t.vlc.pair[8], data::mpa_huff_t08, false);
  ok &= build_huff(&t.vlc.pair[9], data::mpa_huff_t09, false);
  ok &= build_huff(&t.vlc.pair[10], data::mpa_huff_t10, false);
  ok &= build_huff(&t.vlc.pair[11], data::mpa_huff_t11, false);
  ok &= build_huff(&t.vlc.pair[12], data::mpa_huff_t12, false);
  ok &= build_huff(&t.vlc.pair[13], data::mpa_huff_t13, false);
  ok &= build_huff(&t.vlc.pair[15], data::mpa_huff_t15, false);
  ok &= build_huff(&t.vlc.pair[16], data::mpa_huff_t16, false);
  ok &= build_huff(&t.vlc.pair[24], data::mpa_huff_t24, false);
  ok &= build_huff(&t.vlc.quad[0], data::mpa_huff_count1_a, true);
  ok &= build_huff(&t.vlc.quad[1], data::mpa_huff_count1_b, true);
  t.vlc_ok = ok;
  for (int s = 0; s < 32; ++s) {
    t.huff_book[std::size_t(s)] = int8_t(at(data::mpa_huff_select, s, 1));
    t.huff_linbits[std::size_t(s)] = uint8_t(at(data::mpa_huff_select, s, 2));
  }
  // Starts at 1 because zero has no normalised mantissa.
  for (int x = 1; x < tables::pow43_n; ++x) {
    int e = 0;
    const double m = std::frexp(std::pow(double(x), 4.0 / 3.0), &e);  // m in [0.5, 1)
    int64_t mi = std::llround(std::ldexp(m, 31));
    // Rounding can carry the mantissa up to 2^31. If pow(8, 4/3) lands a hair below 16, m rounds
    // to 2^31 with e = 4; halving gives 2^30 with e = 5, and the stored exponent 4 yields 2^30 *
    // 2^(4 - 30) = 16.
    if (mi >= (int64_t(1) << 31)) {
      mi >>= 1;
      ++e;
    }
    t.pow43_m[std::size_t(x)] = uint32_t(mi);
    t.pow43_e[std::size_t(x)] = int8_t(e - 1);  // value = mi * 2^(e - 31) = mi * 2^((e-1) - 30)
  }
  // Q30 rather than Q31, since these factors run from 1 to 2^(3/4), about 1.68.
  for (int r = 0; r < 4; ++r) t.quarter[std::size_t(r)] = q_round(std::exp2(r / 4.0), 1073741824.0);
  for (int i = 0; i < 8; ++i) {
    t.cs[std::size_t(i)] = q_round(at(data::mpa_l3_alias, i, 1), 2147483648.0);
    t.ca[std::size_t(i)] = q_round(at(data::mpa_l3_alias, i, 2), 2147483648.0);
  }
  for (int n = 0; n < 9; ++n) {
    t.pre_c[std::size_t(n)] = q_round(std::cos(M_PI * n / 18), 2147483648.0);
    t.pre_s[std::size_t(n)] = q_round(std::sin(M_PI * n / 18), 2147483648.0);
    t.post_c[std::size_t(n)] = q_round(std::cos(M_PI * (4 * n + 1) / 72), 2147483648.0);
    t.post_s[std::size_t(n)] = q_round(std::sin(M_PI * (4 * n + 1) / 72), 2147483648.0);
  }
  for (int k = 0; k < 5; ++k) {
    t.w9_c[std::size_t(k)] = q_round(std::cos(2 * M_PI * k / 9), 2147483648.0);
    t.w9_s[std::size_t(k)] = q_round(std::sin(2 * M_PI * k / 9), 2147483648.0);
  }
  t.sin60 = q_round(std::sqrt(3.0) / 2, 2147483648.0);
  // Unique rows of the 12-point IMDCT: outputs 0..2 and 6..8.
  for (int r = 0; r < 6; ++r) {
    // Rows 3..5 are outputs 6..8. The others follow by symmetry: output 5 - i is the negative of
    // output i, and output 17 - i equals output i for i = 6..8.
    const int i = r < 3 ? r : r + 3;
    for (int k = 0; k < 6; ++k)
      t.cos_s[std::size_t(r)][std::size_t(k)] =
          q_round(std::cos(M_PI / 24.0 * (2 * i + 7) * (2 * k + 1)), 2147483648.0);
  }
  for (int i = 0; i < 36; ++i) {
    const double l = std::sin(M_PI / 36 * (i + 0.5));
    // The start window: long rise, flat top for 18..23, short fall over 24..29, then zeros. w3 is
    // its mirror image, and w2 fills only the first 12 entries.
    double w1 = i < 18 ? l : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0.0;
    double w3 = i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : l;
    double w2 = i < 12 ? std::sin(M_PI / 12 * (i + 0.5)) : 0.0;
    t.win[0][std::size_t(i)] = q_round(l, 2147483648.0);
    t.win[1][std::size_t(i)] = q_round(w1, 2147483648.0);
    t.win[2][std::size_t(i)] = q_round(w2, 2147483648.0);
    t.win[3][std::size_t(i)] = q_round(w3, 2147483648.0);
  }
  for (int ms = 0; ms < 2; ++ms) {
    const double g = ms ? std::sqrt(2.0) : 1.0;
    for (int p = 0; p < 7; ++p) {
      double kl = 1, kr = 0;
      // Position 6 is the limit where the tangent grows without bound, so its gains are set
      // directly to 1 and 0. Position 3 has tangent 1 and splits evenly, 0.5 each.
      if (p < 6) {
        const double r = std::tan(p * M_PI / 12);
        kl = r / (1 + r);
        kr = 1 / (1 + r);
      }
      t.is1[std::size_t(ms)][std::size_t(p)] = {q_round(kl * g, 1073741824.0), q_round(kr * g, 1073741824.0)};
    }
    for (int sc = 0; sc < 2; ++sc) {
      const double io = sc ? std::sqrt(0.5) : std::exp2(-0.25);
      for (int p = 0; p < 32; ++p) {
        double kl = 1, kr = 1;
        // Odd positions attenuate the left channel and even ones the right: p = 3 gives kl = io^2,
        // p = 4 gives kr = io^2, and p = 0 leaves both at 1.
        if (p & 1)
          kl = std::pow(io, (p + 1) / 2);
        else
          kr = std::pow(io, p / 2);
        t.is2[std::size_t(ms)][std::size_t(sc)][std::size_t(p)] = {q_round(kl * g, 1073741824.0),
                                                                    q_round(kr * g, 1073741824.0)};
      }
    }
  }
}

void build_synth() {
  tables& t = g_tab;
  const double* d = data::mpa_synth_window.v;
  for (int j = 0; j < 32; ++j) {
    // The P taps change sign past the middle output and are zero at output 16, which is therefore
    // formed from Q terms alone.
    const double sp = j < 16 ? 1.0 : j == 16 ? 0.0 : -1.0;
    for (int i = 0; i < 8; ++i) {
      t.wp[std::size_t(j)][std::size_t(i)] = q_round(sp * d[j + 64 * i], 1073741824.0);
      // The highest index read is 31 + 448 + 32 = 511.
      t.wq[std::size_t(j)][std::size_t(i)] = q_round(-d[j + 64 * i + 32], 1073741824.0);
    }
    // The same taps offset by 2^31 as unsigned words, and the correction that the offset
    // leaves in a sum of 16 products: -2^31 times the sum of the offset taps (the 16 * 2^62
    // of the two offsets together vanishes modulo 2^64).
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
      // Flipping the top bit equals adding 2^31 modulo 2^32. window_slot offsets the history words
      // the same way, and wbias is only right while both offsets agree.
      const uint32_t p = uint32_t(t.wp[std::size_t(j)][std::size_t(i)]) ^ 0x80000000u;
      const uint32_t q = uint32_t(t.wq[std::size_t(j)][std::size_t(i)]) ^ 0x80000000u;
      t.wpu[std::size_t(j)][std::size_t(i)] = p;
      t.wqu[std::size_t(j)][std::size_t(i)] = q;
      // Widening p first keeps the carry of p + q.
      sum += uint64_t(p) + q;
    }
    t.wbias[std::size_t(j)] = 0 - (sum << 31);
  }
  // By tap, then output: lane j of the first set is output j, of the second output 32 - j
  // (lane 0 of the second set, output 32, does not exist and keeps zero taps).
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 16; ++j) {
      const auto I = std::size_t(i), J = std::size_t(j), M = std::size_t(32 - j);
      t.wpa[I][J] = t.wpu[J][I];
      t.wqa[I][J] = t.wqu[J][I];
      // Lane 0 would index row 32, past the last output; window_slot computes that lane but never
      // copies it out.
      t.wpb[I][J] = j ? t.wpu[M][I] : 0;
      t.wqb[I][J] = j ? t.wqu[M][I] : 0;
    }
}

}  // namespace

const tables& tab() { return g_tab; }

void build_tables() {
  if (g_tab.built) return;
  build_l12();
  build_l3();
  build_synth();
  // Set last, after all three passes have run, so later calls return at once.
  g_tab.built = true;
}

}  // namespace codec::mpa
