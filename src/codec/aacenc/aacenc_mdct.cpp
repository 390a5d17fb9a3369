// Forward MDCT of the encoder in block floating point: windowing by window sequence, folding into
// a DCT-IV, and the DCT-IV as a half-size complex FFT between two rotations. Long, start and stop
// frames give 1024 lines; eight-short frames 8 x 128 lines (window w in lines 128 w ..).
#include <algorithm>

#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

// Window value (Q15) at position n of the 2048-sample window of a long-type sequence.
int32_t long_window(const aacenc_tables_t& t, int seq, int n) {
  if (n < 1024) {
    if (seq == LONG_STOP) {
      if (n < 448) return 0;
      if (n < 576) return t.sine_short[n - 448];
      return 32767;
    }
    return t.kbd_long[n];
  }
  const int m = 2047 - n;  // mirrored position
  if (seq == LONG_START) {
    if (m < 448) return 0;
    if (m < 576) return t.sine_short[m - 448];
    return 32767;
  }
  return t.kbd_long[m];
}

// DCT-IV of m points (m = 1024 or 128) in place; returns the FFT's halvings.
int dct4(int32_t* v, int m, const int32_t* c, const int32_t* s, int32_t* work, int32_t* fft_out) {
  const int h = m / 2;
  for (int i = 0; i < h; ++i) {
    const int32_t re = v[2 * i], im = v[m - 1 - 2 * i];
    work[2 * i] = sub_sat(mul_q31(re, c[i]), mul_q31(im, s[i]));
    work[2 * i + 1] = add_sat(mul_q31(re, s[i]), mul_q31(im, c[i]));
  }
  const int halvings = m == 1024 ? 9 : 6;  // the FFT returns DFT / (m / 2)
  aacenc_fft(work, fft_out, h);
  for (int i = 0; i < h; ++i) {
    const int32_t re = fft_out[2 * i], im = fft_out[2 * i + 1];
    v[2 * i] = sub_sat(mul_q31(re, c[i]), mul_q31(im, s[i]));
    v[m - 1 - 2 * i] = sat32(-int64_t(add_sat(mul_q31(re, s[i]), mul_q31(im, c[i]))));
  }
  return halvings;
}

// Folds 2m windowed samples z into m values u (MDCT to DCT-IV), halving to keep 32 bits.
void fold(const int32_t* z, int m, int32_t* u) {
  const int h = m / 2;
  for (int i = 0; i < h; ++i) {
    u[i] = int32_t((-int64_t(z[3 * h - 1 - i]) - z[3 * h + i]) >> 1);
    u[h + i] = int32_t((int64_t(z[i]) - z[m - 1 - i]) >> 1);
  }
}

}  // namespace

int aacenc_mdct(const int16_t* x, int32_t* spectrum, int seq) {
  const auto& t = aacenc_tables();
  std::array<int32_t, 2048> z{};
  std::array<int32_t, 1024> work{}, fft_out{};
  int exp = 0;
  if (seq != EIGHT_SHORT) {
    const int hs = std::min(aacenc_headroom16(x, 2048, 1), 14);
    for (int n = 0; n < 2048; ++n) z[std::size_t(n)] = (int32_t(x[n]) << hs) * long_window(t, seq, n);
    fold(z.data(), 1024, spectrum);
    const int halv = dct4(spectrum, 1024, t.cos_long, t.sin_long, work.data(), fft_out.data());
    exp = halv - 13 - hs;
  } else {
    const int hs = std::min(aacenc_headroom16(x + 448, 1152, 1), 14);
    int halv = 0;
    for (int w = 0; w < 8; ++w) {
      const int16_t* xs = x + 448 + 128 * w;
      for (int n = 0; n < 128; ++n) {
        z[std::size_t(n)] = (int32_t(xs[n]) << hs) * t.sine_short[n];
        z[std::size_t(255 - n)] = (int32_t(xs[255 - n]) << hs) * t.sine_short[n];
      }
      fold(z.data(), 128, spectrum + 128 * w);
      halv = dct4(spectrum + 128 * w, 128, t.cos_short, t.sin_short, work.data(), fft_out.data());
    }
    exp = halv - 13 - hs;
  }
  // Normalise the whole block so that the largest line has one sign bit of headroom.
  int32_t acc = 0;
  for (int k = 0; k < 1024; ++k) acc |= spectrum[k] ^ (spectrum[k] >> 31);
  const int p = acc == 0 ? 0 : std::max(0, __builtin_clz(uint32_t(acc)) - 2);
  if (p > 0)
    for (int k = 0; k < 1024; ++k) spectrum[k] = int32_t(uint32_t(spectrum[k]) << p);
  return exp - p;
}

}  // namespace codec
