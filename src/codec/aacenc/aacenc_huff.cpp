// Noiseless coding: codebook choice per band, sectioning, bit counts of section, scale-factor
// and spectral data, and the writers of scale-factor codewords and spectral bands.
#include <algorithm>
#include <cstdlib>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

// Turns a channel's quantised lines into entropy-coding decisions, exact bit counts and codewords.
// The counting pass picks the cheapest codebook for each band, merges equal neighbours into
// sections, and stores books, sections, global gain and bit totals in the channel record. It needs
// the quantised lines and scale factors filled in beforehand. Counting and writing take their
// table index from the same tuple routine, so the bits counted for a band match the bits later
// written with the same book.
constexpr int k_lav[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 16};

// Books come in pairs with the same largest value, and this returns the lower of the pair: a
// maximum of 3 gives 5, while anything above 12 gives the escape book 11.
int first_book(int maxq) {
  if (maxq == 0) return 0;
  if (maxq <= 1) return 1;
  if (maxq <= 2) return 3;
  if (maxq <= 4) return 5;
  if (maxq <= 7) return 7;
  if (maxq <= 12) return 9;
  return 11;
}

// Length of the escape sequence: n - 4 ones, a zero, then n low bits, with n = floor(log2 v). For
// v = 100, n = 6 and the result is 2 + 1 + 6 = 9.
int escape_bits(int v) {
  if (v < 16) return 0;
  const int n = 31 - __builtin_clz(uint32_t(v));
  return 2 * n - 3;
}

// The pair (20, -3) in book 11 clips 20 to 16, so the index is 17 * 16 + 3 = 275, with two sign
// bits and 5 escape bits. Signed books 1, 2, 5 and 6 fold the sign into the index and leave signs
// at 0.
int tuple_index(const int16_t* q, int cb, int* signs, int* esc) {
  *signs = 0;
  *esc = 0;
  switch (cb) {
    case 1: case 2:
      return 27 * (q[0] + 1) + 9 * (q[1] + 1) + 3 * (q[2] + 1) + (q[3] + 1);
    case 3: case 4:
      for (int i = 0; i < 4; ++i) *signs += q[i] != 0;
      return 27 * std::abs(q[0]) + 9 * std::abs(q[1]) + 3 * std::abs(q[2]) + std::abs(q[3]);
    case 5: case 6:
      return 9 * (q[0] + 4) + (q[1] + 4);
    case 7: case 8:
      *signs = (q[0] != 0) + (q[1] != 0);
      return 8 * std::abs(q[0]) + std::abs(q[1]);
    case 9: case 10:
      *signs = (q[0] != 0) + (q[1] != 0);
      return 13 * std::abs(q[0]) + std::abs(q[1]);
    default: {
      *signs = (q[0] != 0) + (q[1] != 0);
      const int a = std::abs(q[0]), b = std::abs(q[1]);
      *esc = escape_bits(a) + escape_bits(b);
      return 17 * std::min(a, 16) + std::min(b, 16);
    }
  }
}

}  // namespace

int aacenc_band_max(const int16_t* q, int n) {
  int m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::abs(int(q[i])));
  return m;
}

// n must be a multiple of the tuple size (4 up to book 4, else 2), because whole tuples are read.
int aacenc_count_band_bits(const int16_t* q, int n, int cb) {
  if (cb == 0) return 0;
  const auto& t = aacenc_tables();
  const int dim = cb <= 4 ? 4 : 2;
  int bits = 0;
  for (int i = 0; i < n; i += dim) {
    int s, e;
    const int idx = tuple_index(q + i, cb, &s, &e);
    bits += t.hcb_len[cb][idx] + s + e;
  }
  return bits;
}

void aacenc_write_spectral_band(const int16_t* q, int n, int cb, aacenc_bitbuf_t* b) {
  if (cb == 0) return;
  const auto& t = aacenc_tables();
  const int dim = cb <= 4 ? 4 : 2;
  const bool unsigned_book = cb == 3 || cb == 4 || cb >= 7;
  for (int i = 0; i < n; i += dim) {
    int s, e;
    const int idx = tuple_index(q + i, cb, &s, &e);
    aacenc_bitbuf_write(b, t.hcb_code[cb][idx], t.hcb_len[cb][idx]);
    // Sign bits follow the codeword and precede any escape; zeros carry none, matching the count
    // from tuple_index.
    if (unsigned_book)
      for (int j = 0; j < dim; ++j)
        if (q[i + j] != 0) aacenc_bitbuf_write(b, q[i + j] < 0 ? 1 : 0, 1);
    if (cb == 11)
      for (int j = 0; j < 2; ++j) {
        const int v = std::abs(int(q[i + j]));
        if (v < 16) continue;
        const int nb = 31 - __builtin_clz(uint32_t(v));
        // For v = 100, nb is 6: two ones, the closing zero, then 100 - 64 = 36 in six bits. The
        // leading one of v is implied by the prefix length.
        aacenc_bitbuf_write(b, (1u << (nb - 4)) - 1, nb - 4);
        aacenc_bitbuf_write(b, 0, 1);
        aacenc_bitbuf_write(b, uint32_t(v) & ((1u << nb) - 1), nb);
      }
  }
}

int aacenc_write_sf_codeword(int diff, aacenc_bitbuf_t* b) {
  if (diff > 60 || diff < -60) return 1;
  const auto& t = aacenc_tables();
  aacenc_bitbuf_write(b, t.sf_code[diff + 60], t.sf_len[diff + 60]);
  return 0;
}

int32_t aacenc_noiseless_count(const aacenc_psy_out_channel_t& po, aacenc_qc_out_channel_t* qo) {
  const bool is_short = po.window_sequence == EIGHT_SHORT;
  const int len_bits = is_short ? 3 : 5, esc = is_short ? 7 : 31;
  int32_t spectral = 0;
  int n_sec = 0;
  for (int g = 0; g < po.n_groups; ++g) {
    for (int b = 0; b < po.max_sfb; ++b) {
      const int i = g * po.sfb_per_group + b;
      const int16_t* q = qo->quant + po.sfb_offset[i];
      const int n = po.sfb_offset[i + 1] - po.sfb_offset[i];
      const int start = first_book(aacenc_band_max(q, n));
      int best = start, best_bits = 0;
      if (start != 0) {
        best_bits = 1 << 30;
        for (int cb = start; cb <= 11; ++cb) {
          if (k_lav[cb] < k_lav[start]) continue;
          // Tries the first fitting book, the five above it and always book 11; on equal cost the
          // lower book stays.
          if (cb > start + 5 && cb != 11) continue;
          const int bits = aacenc_count_band_bits(q, n, cb);
          if (bits < best_bits) { best_bits = bits; best = cb; }
        }
      }
      qo->cb[i] = uint8_t(best);
      spectral += best_bits;
      // The b > 0 test stops a section from running across a window group boundary.
      if (n_sec > 0 && b > 0 && qo->sections[n_sec - 1].cb == best) {
        ++qo->sections[n_sec - 1].len;
      } else {
        qo->sections[n_sec++] = aacenc_section_t{uint8_t(best), uint8_t(i), 1};
      }
    }
  }
  qo->n_sections = n_sec;
  int32_t sec_bits = 0;
  // A length that is an exact multiple of the escape value needs a closing zero field: 31 long
  // bands cost 4 + 5 * 2 = 14 bits.
  for (int s = 0; s < n_sec; ++s) sec_bits += 4 + len_bits * (qo->sections[s].len / esc + 1);
  // Scale factors: differences between consecutive coded bands, the first against the global
  // gain (which is the first coded band's scale factor).
  const auto& t = aacenc_tables();
  int32_t sf_bits = 0;
  int prev = -1;
  for (int g = 0; g < po.n_groups; ++g)
    for (int b = 0; b < po.max_sfb; ++b) {
      const int i = g * po.sfb_per_group + b;
      if (qo->cb[i] == 0) continue;
      // -1 marks that no coded band has been met, which relies on scale factors being
      // non-negative. The first coded band then has difference 0.
      if (prev < 0) { prev = qo->sf[i]; qo->global_gain = prev; }
      const int d = std::clamp(qo->sf[i] - prev, -60, 60);
      sf_bits += t.sf_len[d + 60];
      prev = qo->sf[i];
    }
  // No band is coded, so there is no scale factor to take the gain from and a fixed value stands
  // in.
  if (prev < 0) qo->global_gain = 100;
  qo->section_bits = sec_bits;
  qo->sf_bits = sf_bits;
  qo->spectral_bits = spectral;
  return sec_bits + sf_bits + spectral;
}

}  // namespace codec
