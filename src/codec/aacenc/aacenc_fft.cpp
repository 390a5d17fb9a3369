// Complex FFT of the encoder: decimation in time with the input read in digit-reversed order, a
// radix-4 (n = 4^k) or radix-8 (n = 2 * 4^k) first stage and radix-4 stages after it. Every stage
// scales by its radix, so the result is DFT / n and no stage can overflow. The twiddles are
// 16-bit Q14 values: a 32 x 16 product keeping the high word multiplies and quarters in one step.
#include <array>
#include <cmath>
#include <numbers>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

constexpr int k_max_log2 = 9;            // 512 points
constexpr int k_max_n = 1 << k_max_log2;
constexpr int32_t k_sqrt_half_q14 = 0x2d41;

struct fft_tables {
  // cos / sin of 2 pi k / 512 for k < 3 * 512 / 4, Q14 (0x4000 = 1.0).
  std::array<int16_t, 3 * k_max_n / 4> cos{}, sin{};
  // Digit-reversed read order for each supported size (index by log2 n).
  std::array<std::array<int16_t, k_max_n>, k_max_log2 + 1> order{};
  fft_tables() {
    for (int k = 0; k < 3 * k_max_n / 4; ++k) {
      const double a = 2 * std::numbers::pi * k / k_max_n;
      cos[std::size_t(k)] = int16_t(std::lround(std::cos(a) * 16384.0));
      sin[std::size_t(k)] = int16_t(std::lround(std::sin(a) * 16384.0));
    }
    for (int l = 2; l <= k_max_log2; ++l) {
      const int n = 1 << l, first = (l & 1) ? 8 : 4;
      for (int i = 0; i < n; ++i) {
        // Peel radix-4 digits from the bottom of the input index while the block is larger than
        // the first stage; the first stage reads its inputs in natural order.
        int pos = 0, idx = i, size = n;
        while (size > first) {
          size /= 4;
          pos += (idx & 3) * size;
          idx >>= 2;
        }
        order[std::size_t(l)][std::size_t(pos + idx)] = int16_t(i);
      }
    }
  }
};

const fft_tables& tables() {
  static const fft_tables t;
  return t;
}

inline int32_t twiddle_re(int32_t re, int32_t im, int32_t c, int32_t s) {
  // (re + j im) * (c - j s): the forward transform's e^-j twiddle, quartered.
  return int32_t((int64_t(re) * c + int64_t(im) * s) >> 16);
}
inline int32_t twiddle_im(int32_t re, int32_t im, int32_t c, int32_t s) {
  return int32_t((int64_t(im) * c - int64_t(re) * s) >> 16);
}

void first_radix4(const int32_t* in, const int16_t* ord, int32_t* out, int n) {
  for (int b = 0; b < n; b += 4) {
    int32_t xr[4], xi[4];
    for (int j = 0; j < 4; ++j) {
      xr[j] = in[2 * ord[b + j]] >> 2;
      xi[j] = in[2 * ord[b + j] + 1] >> 2;
    }
    const int32_t ar = xr[0] + xr[2], ai = xi[0] + xi[2], br = xr[0] - xr[2], bi = xi[0] - xi[2];
    const int32_t cr = xr[1] + xr[3], ci = xi[1] + xi[3], dr = xr[1] - xr[3], di = xi[1] - xi[3];
    int32_t* o = out + 2 * b;
    o[0] = ar + cr; o[1] = ai + ci;
    o[2] = br + di; o[3] = bi - dr;  // b - j d
    o[4] = ar - cr; o[5] = ai - ci;
    o[6] = br - di; o[7] = bi + dr;  // b + j d
  }
}

void first_radix8(const int32_t* in, const int16_t* ord, int32_t* out, int n) {
  for (int b = 0; b < n; b += 8) {
    int32_t xr[8], xi[8];
    for (int j = 0; j < 8; ++j) {
      xr[j] = in[2 * ord[b + j]] >> 3;
      xi[j] = in[2 * ord[b + j] + 1] >> 3;
    }
    // Two 4-point transforms of the even and the odd inputs, joined with the 8th roots.
    int32_t er[4], ei[4], orr[4], oi[4];
    for (int h = 0; h < 2; ++h) {
      const int32_t* r = xr + h;
      const int32_t* i = xi + h;
      const int32_t ar = r[0] + r[4], ai = i[0] + i[4], br = r[0] - r[4], bi = i[0] - i[4];
      const int32_t cr = r[2] + r[6], ci = i[2] + i[6], dr = r[2] - r[6], di = i[2] - i[6];
      int32_t* vr = h ? orr : er;
      int32_t* vi = h ? oi : ei;
      vr[0] = ar + cr; vi[0] = ai + ci;
      vr[1] = br + di; vi[1] = bi - dr;
      vr[2] = ar - cr; vi[2] = ai - ci;
      vr[3] = br - di; vi[3] = bi + dr;
    }
    // W8^1 = (1 - j) / sqrt 2, W8^2 = -j, W8^3 = -(1 + j) / sqrt 2.
    const int32_t t1r = int32_t((int64_t(orr[1]) + oi[1]) * k_sqrt_half_q14 >> 14);
    const int32_t t1i = int32_t((int64_t(oi[1]) - orr[1]) * k_sqrt_half_q14 >> 14);
    const int32_t t2r = oi[2], t2i = -orr[2];
    const int32_t t3r = int32_t((int64_t(oi[3]) - orr[3]) * k_sqrt_half_q14 >> 14);
    const int32_t t3i = int32_t(-(int64_t(orr[3]) + oi[3]) * k_sqrt_half_q14 >> 14);
    const int32_t tr[4] = {orr[0], t1r, t2r, t3r}, ti[4] = {oi[0], t1i, t2i, t3i};
    int32_t* o = out + 2 * b;
    for (int k = 0; k < 4; ++k) {
      o[2 * k] = er[k] + tr[k];
      o[2 * k + 1] = ei[k] + ti[k];
      o[2 * k + 8] = er[k] - tr[k];
      o[2 * k + 9] = ei[k] - ti[k];
    }
  }
}

}  // namespace

int aacenc_fft(const int32_t* in, int32_t* out, int n) {
  int l = 0;
  while ((1 << l) < n) ++l;
  if (n < 4 || (1 << l) != n || l > k_max_log2 || ((l & 1) == 0 && l > 6)) return 1;
  const auto& t = tables();
  const int16_t* ord = t.order[std::size_t(l)].data();
  int m = (l & 1) ? 8 : 4;
  if (m == 8) first_radix8(in, ord, out, n);
  else first_radix4(in, ord, out, n);
  for (; m < n; m *= 4) {
    const int len = 4 * m, step = k_max_n / len;
    for (int base = 0; base < n; base += len) {
      int32_t* p = out + 2 * base;
      for (int k = 0; k < m; ++k) {
        const int32_t ar = p[2 * k] >> 2, ai = p[2 * k + 1] >> 2;
        int32_t vr[3], vi[3];
        for (int q = 1; q <= 3; ++q) {
          const int32_t re = p[2 * (k + q * m)], im = p[2 * (k + q * m) + 1];
          const int32_t c = t.cos[std::size_t(q * k * step)], s = t.sin[std::size_t(q * k * step)];
          vr[q - 1] = twiddle_re(re, im, c, s);
          vi[q - 1] = twiddle_im(re, im, c, s);
        }
        const int32_t s0r = ar + vr[1], s0i = ai + vi[1], d0r = ar - vr[1], d0i = ai - vi[1];
        const int32_t s1r = vr[0] + vr[2], s1i = vi[0] + vi[2], d1r = vr[0] - vr[2], d1i = vi[0] - vi[2];
        p[2 * k] = s0r + s1r;
        p[2 * k + 1] = s0i + s1i;
        p[2 * (k + m)] = d0r + d1i;  // a - j b - c + j d
        p[2 * (k + m) + 1] = d0i - d1r;
        p[2 * (k + 2 * m)] = s0r - s1r;
        p[2 * (k + 2 * m) + 1] = s0i - s1i;
        p[2 * (k + 3 * m)] = d0r - d1i;
        p[2 * (k + 3 * m) + 1] = d0i + d1r;
      }
    }
  }
  return 0;
}

}  // namespace codec
