// Tables of the encoder, filled once from their definitions and from the standard's codebooks
// (codec_data.h): windows, transform rotations, codeword lengths and codes, band offsets.
#include <cmath>
#include <numbers>

#include "codec_data.h"
#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

// Sums the power series of the modified Bessel function I0. Each term comes from the one before by
// a factor (x / 2k)^2, so no factorial is formed. The largest argument used here is 4 pi, about
// 12.6, for which 49 terms are ample.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// w receives n / 2 values. The kernel is symmetric, so the running sums at i and half - 1 - i add
// up to total, and the squares of those two window values add up to 1, which overlap-add needs to
// rebuild the signal.
void fill_kbd(int16_t* w, int n, double alpha) {
  // Rising half of the Kaiser-Bessel-derived window of length n.
  const int half = n / 2;
  double total = 0;
  for (int i = 0; i <= half; ++i) {
    const double r = 2.0 * i / half - 1.0;
    total += bessel_i0(std::numbers::pi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
  }
  double acc = 0;
  for (int i = 0; i < half; ++i) {
    const double r = 2.0 * i / half - 1.0;
    acc += bessel_i0(std::numbers::pi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
    // Near the top the root rounds to 32768, which int16_t cannot hold, hence the cap.
    w[i] = int16_t(std::lround(std::min(32767.0, std::sqrt(acc / total) * 32768.0)));
  }
}

void fill_book(aacenc_tables_t& t, int cb, const data::huff_code* book, int n) {
  for (int i = 0; i < n; ++i) {
    t.hcb_len[cb][i] = book[i].len;
    t.hcb_code[cb][i] = book[i].code;
  }
}

struct table_holder {
  aacenc_tables_t t{};
  table_holder() {
    fill_kbd(t.kbd_long, 2048, 4.0);
    for (int i = 0; i < 128; ++i)
      t.sine_short[i] = int16_t(std::lround(std::sin(std::numbers::pi / 256.0 * (i + 0.5)) * 32767.0));
    // The angles run from just below 0 to just above -pi / 2, so the sines are negative. The scale
    // 2^31 - 1 keeps a cosine near 1 inside int32_t.
    for (int i = 0; i < 512; ++i) {
      const double a = -std::numbers::pi / 1024.0 * (i + 0.125);
      t.cos_long[i] = int32_t(std::lround(std::cos(a) * 2147483647.0));
      t.sin_long[i] = int32_t(std::lround(std::sin(a) * 2147483647.0));
    }
    for (int i = 0; i < 64; ++i) {
      const double a = -std::numbers::pi / 128.0 * (i + 0.125);
      t.cos_short[i] = int32_t(std::lround(std::cos(a) * 2147483647.0));
      t.sin_short[i] = int32_t(std::lround(std::sin(a) * 2147483647.0));
    }
    // Sizes are values per line to the power of lines per codeword: 3^4, 9^2, 8^2, 13^2 and 17^2.
    // Row 0 has no book and stays zero.
    fill_book(t, 1, data::aac_hcb1, 81);
    fill_book(t, 2, data::aac_hcb2, 81);
    fill_book(t, 3, data::aac_hcb3, 81);
    fill_book(t, 4, data::aac_hcb4, 81);
    fill_book(t, 5, data::aac_hcb5, 81);
    fill_book(t, 6, data::aac_hcb6, 81);
    fill_book(t, 7, data::aac_hcb7, 64);
    fill_book(t, 8, data::aac_hcb8, 64);
    fill_book(t, 9, data::aac_hcb9, 169);
    fill_book(t, 10, data::aac_hcb10, 169);
    fill_book(t, 11, data::aac_hcb11, 289);
    for (int i = 0; i < 121; ++i) {
      t.sf_len[i] = data::aac_hcb_sf[i].len;
      t.sf_code[i] = data::aac_hcb_sf[i].code;
    }
  }
};

}  // namespace

// Built on the first call; later calls return the same object.
const aacenc_tables_t& aacenc_tables() {
  static const table_holder h;
  return h.t;
}

// Matches the rate exactly. An unlisted rate returns 1 and leaves *out untouched.
int aacenc_band_table(int32_t rate, aacenc_band_layout_t* out) {
  const auto& L = data::aac_swb_offset_long;
  const auto& S = data::aac_swb_offset_short;
  for (int r = 0; r < 12; ++r) {
    const double* lrow = L.v + L.row[r];
    if (int32_t(lrow[1]) != rate) continue;
    out->n_long = int(lrow[2]);
    // n bands have n + 1 edges, hence <=.
    for (int i = 0; i <= out->n_long; ++i) out->off_long[i] = int16_t(lrow[3 + i]);
    // The short row is taken by the same r, so both tables must list the rates in the same order.
    const double* srow = S.v + S.row[r];
    out->n_short = int(srow[2]);
    for (int i = 0; i <= out->n_short; ++i) out->off_short[i] = int16_t(srow[3 + i]);
    return 0;
  }
  return 1;
}

}  // namespace codec
