// Signal kernels of the SBR encoder: the 64-band complex analysis filter bank, the 2:1
// decimator that feeds the core, and the SBR CRC.
#include <algorithm>
#include <array>
#include <cmath>

#include "codec_data.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

constexpr int k_win_frac = 22;  // window product keeps the sample in Q9
constexpr int k_mod_frac = 24;  // modulation tables, Q24

struct qmf_tables {
  std::array<int32_t, 640> win{};           // Q31, the standard's prototype c[i]
  std::array<int32_t, 64 * 128> cosv{}, sinv{};
  qmf_tables() {
    const double* w = data::sbr_qmf_window.v;
    for (int i = 0; i < 640; ++i) win[std::size_t(i)] = int32_t(std::lround(w[i] * 2147483647.0));
    // Modulation of the 64-band analysis, exp(i pi / 128 (k + 1/2)(2n - 1)); built once.
    for (int k = 0; k < 64; ++k)
      for (int n = 0; n < 128; ++n) {
        const double a = M_PI / 128.0 * (k + 0.5) * (2.0 * n - 1.0);
        cosv[std::size_t(k * 128 + n)] = int32_t(std::lround(std::cos(a) * (1 << k_mod_frac)));
        sinv[std::size_t(k * 128 + n)] = int32_t(std::lround(std::sin(a) * (1 << k_mod_frac)));
      }
  }
};

const qmf_tables& tables() {
  static const qmf_tables t;
  return t;
}

int32_t sat32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Decimator: 49-tap linear-phase low-pass, Q15, symmetric about tap 24.
constexpr int16_t k_half_taps[25] = {-6,   -5,   17,   51,   43,   -25,  -75,  -11,   108,
                                     92,   -96,  -199, 9,    291,  173,  -306, -443,  162,
                                     761,  247,  -1064, -1191, 1282, 5020, 6831};
constexpr int k_taps = 49;
constexpr int k_hist = 48;

constexpr int16_t tap(int k) { return k < 25 ? k_half_taps[k] : k_half_taps[48 - k]; }

}  // namespace

void sbrenc_qmf_analysis(int32_t* delay, const int16_t* in, int stride, int32_t* re, int32_t* im) {
  const qmf_tables& t = tables();
  std::copy(delay + 64, delay + 640, delay);
  for (int i = 0; i < 64; ++i) delay[576 + i] = in[i * stride];
  // x(n) of the standard holds the newest sample at n = 0.
  std::array<int32_t, 128> u{};
  for (int n = 0; n < 128; ++n) {
    int64_t s = 0;
    for (int j = 0; j < 5; ++j) {
      const int m = n + 128 * j;
      s += (int64_t(delay[639 - m]) * t.win[std::size_t(m)]) >> k_win_frac;
    }
    u[std::size_t(n)] = sat32(s);
  }
  for (int k = 0; k < 64; ++k) {
    int64_t sr = 0, si = 0;
    const int32_t* c = &t.cosv[std::size_t(k * 128)];
    const int32_t* s = &t.sinv[std::size_t(k * 128)];
    for (int n = 0; n < 128; ++n) {
      sr += int64_t(u[std::size_t(n)]) * c[n];
      si += int64_t(u[std::size_t(n)]) * s[n];
    }
    re[k] = sat32(sr >> k_mod_frac);
    im[k] = sat32(si >> k_mod_frac);
  }
}

void sbrenc_downsampler_init(sbrenc_downsampler_t* d) { std::fill(std::begin(d->line), std::end(d->line), int16_t(0)); }

int sbrenc_downsample(sbrenc_downsampler_t* d, const int16_t* in, int n, int stride, int16_t* out) {
  // The output may overwrite the input, so the frame is taken into a local copy first.
  std::array<int16_t, k_hist + 4096> x{};
  n = std::min(n, 4096) & ~1;
  std::copy(d->line + 64 - k_hist, d->line + 64, x.begin());
  for (int i = 0; i < n; ++i) x[std::size_t(k_hist + i)] = in[i * stride];
  for (int j = 0; j < n / 2; ++j) {
    const int newest = k_hist + 2 * j + 1;
    int32_t acc = 0;
    for (int k = 0; k < k_taps; ++k) acc += int32_t(tap(k)) * x[std::size_t(newest - k)];
    const int64_t sh = std::clamp<int64_t>(int64_t(acc) * 4, INT32_MIN, INT32_MAX);
    int32_t r = int32_t(sh >> 16) + int32_t((sh >> 15) & 1);
    if (r > 0) r -= (r >> 15) & 1;
    out[j * stride] = int16_t(std::clamp(r, -32768, 32767));
  }
  std::copy(x.begin() + n, x.begin() + n + k_hist, d->line + 64 - k_hist);
  return n / 2;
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
