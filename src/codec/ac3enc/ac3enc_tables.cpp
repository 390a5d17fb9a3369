// Tables of the AC-3 encoder, built once from the A/52 tables (codec_data.h) and the closed
// forms of the transform twiddles, plus the encoder's own rate table.
#include <cmath>
#include <numbers>

#include "codec_data.h"
#include "src/codec/common/ac3_alloc_tables.h"
#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

tables g_tab;

double at(const data::num_table& t, int r, int c) { return t.v[t.row[r] + c]; }

int32_t q31(double v) {
  double x = std::nearbyint(v * 2147483648.0);
  if (x > 2147483647.0) x = 2147483647.0;
  if (x < -2147483648.0) x = -2147483648.0;
  return int32_t(x);
}

// Bandwidth values by data-rate index for the rates each mode accepts (first index given).
struct rate_row {
  int first;
  std::array<int8_t, 9> v;
  int n;
};
constexpr std::array<std::array<rate_row, 2>, 3> kRates = {{
    {{{4, {3, 5, 7, 10, 12, 12, 12, 12, 12}, 9}, {8, {5, 6, 8, 10, 12, 12, 12, 12, 0}, 8}}},
    {{{4, {4, 6, 8, 11, 14, 14, 14, 14, 14}, 9}, {8, {6, 7, 9, 11, 14, 14, 14, 14, 0}, 8}}},
    {{{4, {8, 11, 13, 15, 15, 15, 15, 15, 15}, 9}, {8, {11, 12, 15, 15, 15, 15, 15, 15, 0}, 8}}},
}};

}  // namespace

int rate_value(int fscod, int rate_index, int acmod) {
  if (fscod < 0 || fscod > 2 || rate_index < 0 || rate_index > 18 || acmod < 0 || acmod > 2)
    return -1;
  const rate_row& r = kRates[std::size_t(fscod)][acmod == 1 ? 0 : 1];
  const int i = rate_index - r.first;
  if (i < 0 || i >= r.n) return -1;
  return r.v[std::size_t(i)];
}

const tables& tab() { return g_tab; }

void build_tables() {
  tables& t = g_tab;
  if (t.built) return;
  for (int r = 0; r < 38; ++r)
    for (int f = 0; f < 3; ++f)
      t.frame_words[std::size_t(r)][std::size_t(f)] = int(at(data::ac3_frame_size, r, 2 + f));
  for (int i = 0; i < 256; ++i) t.window[std::size_t(i)] = q31(data::ac3_window_full.v[i]);
  const double pi = std::numbers::pi;
  for (int k = 0; k < 128; ++k) {
    const double a = 2 * pi * (k + 0.125) / 512;
    t.tw_long[std::size_t(2 * k)] = q31(-std::cos(a));
    t.tw_long[std::size_t(2 * k + 1)] = q31(-std::sin(a));
  }
  for (int k = 0; k < 64; ++k) {
    const double a = 2 * pi * (k + 0.125) / 256;
    t.tw_short[std::size_t(2 * k)] = q31(-std::cos(a));
    t.tw_short[std::size_t(2 * k + 1)] = q31(-std::sin(a));
  }
  for (int k = 0; k < 128; ++k) {
    int r = 0;
    for (int b = 0; b < 7; ++b)
      if (k & (1 << b)) r |= 1 << (6 - b);
    t.bitrev[std::size_t(k)] = uint16_t(r);
  }
  // Group g of every stage turns by exp(-i pi bitrev6(g) / 64): with natural input order and
  // halving spans this leaves the transform in bit-reversed order.
  for (int g = 0; g < 64; ++g) {
    const double a = pi * t.bitrev[std::size_t(2 * g)] / 64.0;  // bitrev7(2g) = bitrev6(g)
    t.tw_fft[std::size_t(2 * g)] = q31(std::cos(a));
    t.tw_fft[std::size_t(2 * g + 1)] = q31(std::sin(a));
  }
  ac3_fill_alloc_tables(t);
  // CRC-16 of A/52 (x^16 + x^15 + x^2 + 1), forward byte table and the table that steps the
  // register back by one byte (multiplication by x^-8 modulo the polynomial).
  for (int b = 0; b < 256; ++b) {
    uint16_t v = uint16_t(b << 8);
    for (int k = 0; k < 8; ++k) v = uint16_t((v & 0x8000) ? (v << 1) ^ 0x8005 : v << 1);
    t.crc[std::size_t(b)] = v;
    uint16_t r = uint16_t(b);
    for (int k = 0; k < 8; ++k) r = uint16_t((r & 1) ? ((r ^ 0x8005) >> 1) | 0x8000 : r >> 1);
    t.crc_rev[std::size_t(b)] = r;
  }
  // Two bytes at once: the high byte of a word steps through both, the low byte through one.
  for (int b = 0; b < 256; ++b) {
    const uint16_t v = t.crc[std::size_t(b)];
    t.crc_word[std::size_t(b)] = uint16_t(uint16_t(v << 8) ^ t.crc[std::size_t(v >> 8)]);
  }
  t.built = true;
}

}  // namespace codec::ac3e

namespace codec {

int ac3enc_frame_words(int fscod, int frmsizecod) {
  if (fscod < 0 || fscod > 2 || frmsizecod < 0 || frmsizecod > 37) return 0;
  ac3e::build_tables();
  return ac3e::tab().frame_words[std::size_t(frmsizecod)][std::size_t(fscod)];
}

bool ac3enc_rate_allowed(int fscod, int rate_index, int acmod) {
  return ac3e::rate_value(fscod, rate_index, acmod) >= 0;
}

uint16_t ac3enc_rate_word(int fscod, int rate_index, uint32_t* pad_acc) {
  int code = 2 * rate_index;
  if (fscod == 1 && rate_index >= 0 && rate_index <= 18) {
    ac3e::build_tables();
    // Words per frame at the nominal rate: kbit/s * 1536 * 1000 / 44100 / 16.
    const uint32_t kbps = uint32_t(data::ac3_bitrate.v[rate_index]);
    *pad_acc += (kbps * 96000u) % 44100u;
    if (*pad_acc >= 44100u) {
      *pad_acc -= 44100u;
      code |= 1;
    }
  }
  return uint16_t(code << ac3enc_rate_shift);
}

}  // namespace codec
