// Signal kernels of the SBR encoder: the 64-band complex analysis filter bank, the 2:1
// decimator that feeds the core, and the SBR CRC.
#include <algorithm>
#include <array>
#include <cmath>

#include "codec_data.h"
#include "src/codec/sbr/sbr_qmf_dct.h"
#include "src/codec/sbr/sbr_qmf_scale.h"
#include "src/codec/sbr/sbr_vec.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// The bank's values keep the scale of the window products in Q9 (sample * c * 2^9); the products
// themselves are summed exactly.
constexpr int k_win_frac = 22;

struct qmf_tables {
  // The standard's prototype c[i], Q31, reversed (wrev[i] = c[639 - i]) so that the window runs
  // forwards over the delay line (oldest first).
  std::array<int32_t, 640> wrev{};
  // e^(-j pi (2k+1) / 128), Q31, [0] cosine and [1] sine.
  int32_t rot[2][64];
  qmf_tables() {
    const double* w = data::sbr_qmf_window.v;
    for (int i = 0; i < 640; ++i) wrev[std::size_t(639 - i)] = int32_t(std::lround(w[i] * 2147483647.0));
    for (int k = 0; k < 64; ++k) {
      rot[0][k] = q31(std::cos(M_PI * (2 * k + 1) / 128));
      rot[1][k] = q31(std::sin(M_PI * (2 * k + 1) / 128));
    }
  }
  static int32_t q31(double v) {
    const double r = std::round(v * 2147483648.0);
    return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : int32_t(r);
  }
};

const qmf_tables& tables() {
  static const qmf_tables t;
  return t;
}

// Decimator: 49-tap linear-phase low-pass, Q15, symmetric about tap 24.
constexpr int16_t k_half_taps[25] = {-6,   -5,   17,   51,   43,   -25,  -75,  -11,   108,
                                     92,   -96,  -199, 9,    291,  173,  -306, -443,  162,
                                     761,  247,  -1064, -1191, 1282, 5020, 6831};
constexpr int k_hist = 48;

constexpr int k_max_in = 4096;

// acc[j] = sum_k tap(k) x[49 + 2j - k], x the history then the frame, through its even and odd
// phases (xe[i] = x[2i], xo[i] = x[2i+1]): the taps k and 48 - k meet the same phase, so each
// pair is one product of a sum, and every pass runs contiguously over the outputs. The sums fit
// in 32 bits (sum |tap| * 32768 < 2^30), so their order does not change them.
SBR_VEC_CLONES void decimate_phases(const int16_t* xe, const int16_t* xo, int m, int32_t* acc) {
  for (int j = 0; j < m; ++j) acc[j] = int32_t(k_half_taps[24]) * xo[j + 12];
  for (int k = 0; k < 24; k += 2) {
    const int32_t t = k_half_taps[k];
    const int16_t *a = xo + 24 - k / 2, *b = xo + k / 2;
    for (int j = 0; j < m; ++j) acc[j] += t * (int32_t(a[j]) + b[j]);
  }
  for (int k = 1; k < 24; k += 2) {
    const int32_t t = k_half_taps[k];
    const int16_t *a = xe + 25 - (k + 1) / 2, *b = xe + (k + 1) / 2;
    for (int j = 0; j < m; ++j) acc[j] += t * (int32_t(a[j]) + b[j]);
  }
}

// The window, u[n] = sum_j x[n + 128 j] c[n + 128 j] with x(n) of the standard holding the
// newest sample at n = 0, written reversed: v[q] = u[127 - q] = sum_j delay[q + 128 j] wrev[q + 128 j],
// one contiguous pass per term.
SBR_VEC_CLONES void qmf_window(const int32_t* delay, const int32_t* wrev, int64_t* v) {
  for (int q = 0; q < 128; ++q) v[q] = int64_t(delay[q]) * wrev[q];
  for (int j = 1; j < 5; ++j)
    for (int q = 0; q < 128; ++q) v[q] += int64_t(delay[q + 128 * j]) * wrev[q + 128 * j];
}

}  // namespace

// X(k) = sum_n u[n] e^(j pi (2k+1)(2n-1) / 256), n < 128. The kernel is e^(-j pi (2k+1) / 128)
// times the DCT-IV/DST-IV kernel e^(j pi (2k+1)(2n+1) / 256), which changes sign and conjugates
// from n to 127 - n: the 128 values fold into 64 differences (cosine part) and 64 sums (sine
// part, a DCT-IV of the reversed sums with alternating signs), two 64-point DCT-IVs of the
// decoder's banks, and a rotation.
void sbrenc_qmf_analysis(int32_t* delay, const int16_t* in, int stride, int32_t* re, int32_t* im) {
  const qmf_tables& t = tables();
  std::copy(delay + 64, delay + 640, delay);
  for (int i = 0; i < 64; ++i) delay[576 + i] = in[i * stride];
  std::array<int64_t, 128> v;  // u reversed
  qmf_window(delay, t.wrev.data(), v.data());
  uint64_t mag = 0;
  for (int64_t x : v) mag |= uint64_t(x ^ (x >> 63));
  if (mag == 0) {
    std::fill(re, re + 64, 0);
    std::fill(im, im + 64, 0);
    return;
  }
  // The values brought to 23 bits, so that the folded ones stay within the transform's 24.
  const int s = (64 - __builtin_clzll(mag)) - 23;
  std::array<int32_t, 64> dif, sum_rev;
  for (int n = 0; n < 64; ++n) {
    const int64_t un = v[std::size_t(127 - n)], um = v[std::size_t(n)];  // u[n], u[127 - n]
    const int32_t a = int32_t(s >= 0 ? un >> s : un * (int64_t(1) << -s));
    const int32_t b = int32_t(s >= 0 ? um >> s : um * (int64_t(1) << -s));
    dif[std::size_t(n)] = a - b;
    sum_rev[std::size_t(63 - n)] = a + b;
  }
  std::array<int64_t, 64> cs, sn;
  sbrq::dct4_64(dif.data(), cs.data());
  sbrq::dct4_64(sum_rev.data(), sn.data());
  const int sh = s - k_win_frac - 31;
  for (int k = 0; k < 64; ++k) {
    const int64_t cr = cs[std::size_t(k)] >> 31;
    const int64_t si = ((k & 1) ? -sn[std::size_t(k)] : sn[std::size_t(k)]) >> 31;
    const int64_t c = t.rot[0][k], d = t.rot[1][k];
    // (cr + j si) e^(-j alpha)
    re[k] = sbrq::scale_sat(cr * c + si * d, sh);
    im[k] = sbrq::scale_sat(si * c - cr * d, sh);
  }
}

void sbrenc_downsampler_init(sbrenc_downsampler_t* d) { std::fill(std::begin(d->line), std::end(d->line), int16_t(0)); }

int sbrenc_downsample(sbrenc_downsampler_t* d, const int16_t* in, int n, int stride, int16_t* out) {
  // The output may overwrite the input, so the frame is taken apart into local phases first.
  n = std::min(n, k_max_in) & ~1;
  const int m = n / 2;
  constexpr int h = k_hist / 2;
  std::array<int16_t, h + k_max_in / 2> xe, xo;
  for (int i = 0; i < h; ++i) {
    xe[std::size_t(i)] = d->line[64 - k_hist + 2 * i];
    xo[std::size_t(i)] = d->line[64 - k_hist + 2 * i + 1];
  }
  for (int i = 0; i < m; ++i) {
    xe[std::size_t(h + i)] = in[2 * i * stride];
    xo[std::size_t(h + i)] = in[(2 * i + 1) * stride];
  }
  std::array<int32_t, k_max_in / 2> acc;
  decimate_phases(xe.data(), xo.data(), m, acc.data());
  for (int j = 0; j < m; ++j) {
    const int64_t sh = std::clamp<int64_t>(int64_t(acc[std::size_t(j)]) * 4, INT32_MIN, INT32_MAX);
    int32_t r = int32_t(sh >> 16) + int32_t((sh >> 15) & 1);
    if (r > 0) r -= (r >> 15) & 1;
    out[j * stride] = int16_t(std::clamp(r, -32768, 32767));
  }
  // The newest k_hist samples carry over.
  for (int i = 0; i < h; ++i) {
    d->line[64 - k_hist + 2 * i] = xe[std::size_t(m + i)];
    d->line[64 - k_hist + 2 * i + 1] = xo[std::size_t(m + i)];
  }
  return m;
}

uint32_t sbrenc_crc10(const uint8_t* data, int start_bit, int bits) {
  uint32_t reg = 0;
  for (int i = 0; i < bits; ++i) {
    const int p = start_bit + i;
    const uint32_t bit = (data[p >> 3] >> (7 - (p & 7))) & 1;
    const uint32_t top = (reg >> 9) & 1;
    reg = (reg << 1) & 0x3ff;
    if (top != bit) reg ^= 0x233;
  }
  return reg & 0x3ff;
}

}  // namespace codec
