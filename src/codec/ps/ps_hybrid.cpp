// PS hybrid filter bank (20-band configuration): QMF band 0 through the 8-band complex
// modulated prototype (sub-bands 2+5 and 3+4 merged, giving 6), QMF bands 1 and 2 through the
// 2-band real filters (low pass and high pass). The 13-tap prototypes are the standard's
// (generated tables).
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/ps/psdec.h"

namespace codec {

namespace {

int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN : int32_t(s);
}

struct hybrid_tables {
  int32_t g8_re[8][13], g8_im[8][13];  // g[n] e^(j 2 pi/8 (q + 1/2)(n - 6))
  int32_t g2[2][13];                   // g[n] cos(pi q (n - 6)): low and high half
  hybrid_tables() {
    for (int n = 0; n < 13; ++n) {
      const double g8 = data::ps_hybrid_filter_20_q8.v[n];
      const double g2v = data::ps_hybrid_filter_20_q2.v[n];
      for (int q = 0; q < 8; ++q) {
        double a = 2 * M_PI / 8 * (q + 0.5) * (n - 6);
        g8_re[q][n] = q31(g8 * std::cos(a));
        g8_im[q][n] = q31(g8 * std::sin(a));
      }
      for (int q = 0; q < 2; ++q) g2[q][n] = q31(g2v * std::cos(M_PI * q * (n - 6)));
    }
  }
};

const hybrid_tables& tables() {
  static const hybrid_tables t;
  return t;
}

// Order of the 6 sub-bands of QMF band 0 (q = 6, 7, 0, 1, then the merged pairs).
constexpr int kOrder8[4] = {6, 7, 0, 1};

}  // namespace

void ps_hybrid_init(ps_hybrid_t* h) {
  tables();
  std::memset(h, 0, sizeof *h);
}

void ps_hybrid_analysis(ps_hybrid_t* h, const int32_t* qmf_re, const int32_t* qmf_im, int32_t* out_re,
                        int32_t* out_im, int shift) {
  const hybrid_tables& t = tables();
  for (int b = 0; b < 3; ++b) {
    std::memmove(h->re[b], h->re[b] + 1, sizeof(int32_t) * 12);
    std::memmove(h->im[b], h->im[b] + 1, sizeof(int32_t) * 12);
    h->re[b][12] = shift_sat(qmf_re[b], -shift);
    h->im[b][12] = shift_sat(qmf_im[b], -shift);
  }
  // Band 0: x_q[k] = sum_n G_q[n] x[k - n]; x[k - n] is re[0][12 - n].
  int64_t yr[8], yi[8];
  for (int q = 0; q < 8; ++q) {
    int64_t sr = 0, si = 0;
    for (int n = 0; n < 13; ++n) {
      const int64_t xr = h->re[0][12 - n], xi = h->im[0][12 - n];
      sr += xr * t.g8_re[q][n] - xi * t.g8_im[q][n];
      si += xr * t.g8_im[q][n] + xi * t.g8_re[q][n];
    }
    yr[q] = sr >> 31;
    yi[q] = si >> 31;
  }
  for (int k = 0; k < 4; ++k) {
    out_re[k] = sat32(yr[kOrder8[k]]);
    out_im[k] = sat32(yi[kOrder8[k]]);
  }
  out_re[4] = sat32(yr[2] + yr[5]);
  out_im[4] = sat32(yi[2] + yi[5]);
  out_re[5] = sat32(yr[3] + yr[4]);
  out_im[5] = sat32(yi[3] + yi[4]);
  // Bands 1 and 2: real two-band filter.
  for (int b = 1; b < 3; ++b) {
    for (int q = 0; q < 2; ++q) {
      int64_t sr = 0, si = 0;
      for (int n = 0; n < 13; ++n) {
        sr += int64_t(h->re[b][12 - n]) * t.g2[q][n];
        si += int64_t(h->im[b][12 - n]) * t.g2[q][n];
      }
      // An odd QMF band carries its spectrum mirrored: its high-pass half is the lower
      // sub-band.
      const int qq = (b & 1) ? 1 - q : q;
      out_re[6 + 2 * (b - 1) + qq] = sat32(sr >> 31);
      out_im[6 + 2 * (b - 1) + qq] = sat32(si >> 31);
    }
  }
}

void ps_hybrid_synthesis(const int32_t* in_re, const int32_t* in_im, int32_t* qmf_re, int32_t* qmf_im) {
  int32_t r = 0, i = 0;
  for (int k = 0; k < 6; ++k) {
    r = add_sat(r, in_re[k]);
    i = add_sat(i, in_im[k]);
  }
  qmf_re[0] = r;
  qmf_im[0] = i;
  for (int b = 1; b < 3; ++b) {
    qmf_re[b] = add_sat(in_re[6 + 2 * (b - 1)], in_re[7 + 2 * (b - 1)]);
    qmf_im[b] = add_sat(in_im[6 + 2 * (b - 1)], in_im[7 + 2 * (b - 1)]);
  }
}

}  // namespace codec
