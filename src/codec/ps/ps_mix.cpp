// Parametric stereo decorrelation and mixing (ISO/IEC 14496-3 8.6.4.5 and 8.6.4.6, baseline).
// Fixed point: Q31 filter coefficients, a Q30 mixing matrix whose angles come from a sine table,
// integer powers for the transient detector.
#include "src/codec/ps/ps_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

constexpr double kPeakDecay = 0.76592833836465;
constexpr double kAllpassA[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr double kLinkFract[3] = {0.43, 0.75, 0.347};
constexpr double kPhiFract = 0.39;
constexpr int kSineBits = 10;  // mixing angles: 1024 steps per period
constexpr int kSine = 1 << kSineBits;
constexpr int kAngleFrac = 16;  // angles in sine-table steps, Q16

// Parameter band of each sub-band: the 10 hybrid sub-bands, then QMF bands 3..63.
constexpr int parameter_band(int k) {
  constexpr int hybrid[10] = {1, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  if (k < 10) return hybrid[k];
  const int q = k - 7;  // QMF band
  if (q <= 8) return q + 5;
  if (q <= 10) return 14;
  if (q <= 13) return 15;
  if (q <= 17) return 16;
  if (q <= 22) return 17;
  if (q <= 34) return 18;
  return 19;
}

// Centre frequency (in QMF bands) of an all-pass sub-band.
constexpr double centre(int k) {
  constexpr double hybrid[10] = {-3, -1, 1, 3, 5, 7, 10, 14, 18, 22};
  return k < 10 ? hybrid[k] / 8.0 : (k - 7) + 0.5;
}

int32_t to_fix(double v, int frac) {
  const double s = std::nearbyint(std::ldexp(v, frac));
  return s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN : int32_t(s);
}

// The constants of the decorrelator and mixer, made once in their fixed-point forms.
struct mix_tables {
  int32_t phi_re[ps_allpass_bands], phi_im[ps_allpass_bands];  // Q31
  int32_t q_re[ps_allpass_bands][3], q_im[ps_allpass_bands][3];
  int32_t ag[ps_allpass_bands][3];
  uint8_t band[ps_sub_bands];
  int32_t sine[kSine + 1];  // Q31, one period and the first entry again
  int32_t alpha[8];         // half the arc cosine of each ICC value, sine-table steps Q16
  // Per IID index (fine grid; the normal grid's values are on it): the channel scale factors
  // c_l and c_r in Q30, and (c_r - c_l) / sqrt 2 in Q30.
  int32_t c_l[2][31], c_r[2][31], c_diff[2][31];
  int32_t peak_decay;  // Q31
  mix_tables() {
    for (int k = 0; k < ps_allpass_bands; ++k) {
      const double f = centre(k);
      phi_re[k] = to_fix(std::cos(-M_PI * kPhiFract * f), 31);
      phi_im[k] = to_fix(std::sin(-M_PI * kPhiFract * f), 31);
      for (int m = 0; m < 3; ++m) {
        q_re[k][m] = to_fix(std::cos(-M_PI * kLinkFract[m] * f), 31);
        q_im[k][m] = to_fix(std::sin(-M_PI * kLinkFract[m] * f), 31);
      }
      const int qmf = k < 10 ? 0 : k - 7;
      const double decay = qmf <= 3 ? 1.0 : std::max(0.0, 1.0 - 0.05 * (qmf - 3));
      for (int m = 0; m < 3; ++m) ag[k][m] = to_fix(kAllpassA[m] * decay, 31);
    }
    for (int k = 0; k < ps_sub_bands; ++k) band[k] = uint8_t(parameter_band(k));
    for (int i = 0; i <= kSine; ++i) sine[i] = to_fix(std::sin(2 * M_PI * i / kSine), 31);
    for (int i = 0; i < 8; ++i) {
      const double rho = std::clamp(data::ps_icc_quant.v[data::ps_icc_quant.row[i] + 1], -1.0, 1.0);
      alpha[i] = to_fix(0.5 * std::acos(rho) / (2 * M_PI) * kSine, kAngleFrac);
    }
    for (int fine = 0; fine < 2; ++fine) {
      const data::num_table& t = fine ? data::ps_iid_quant_fine : data::ps_iid_quant_normal;
      for (int i = 0; i < t.rows; ++i) {
        const double* row = &t.v[t.row[i]];
        c_r[fine][i] = to_fix(row[3], 30);
        c_l[fine][i] = to_fix(row[4], 30);
        c_diff[fine][i] = to_fix((row[3] - row[4]) / std::sqrt(2.0), 30);
      }
    }
    peak_decay = to_fix(kPeakDecay, 31);
  }
};

const mix_tables& tables() {
  static const mix_tables t;
  return t;
}

// Sine and cosine of an angle in sine-table steps (Q16), Q31, interpolated between entries.
int32_t sine_of(const mix_tables& t, int64_t angle) {
  const int64_t a = angle & ((int64_t(kSine) << kAngleFrac) - 1);
  const int i = int(a >> kAngleFrac);
  const int64_t frac = a & ((1 << kAngleFrac) - 1);
  return int32_t(t.sine[i] + (((int64_t(t.sine[i + 1]) - t.sine[i]) * frac) >> kAngleFrac));
}
int32_t cosine_of(const mix_tables& t, int64_t angle) {
  return sine_of(t, angle + (int64_t(kSine / 4) << kAngleFrac));
}

// Q31 complex product (a * b), each part saturated.
inline void cmul(int32_t ar, int32_t ai, int32_t br, int32_t bi, int32_t* r, int32_t* i) {
  *r = sat32((int64_t(ar) * br - int64_t(ai) * bi) >> 31);
  *i = sat32((int64_t(ar) * bi + int64_t(ai) * br) >> 31);
}

// 64-bit value times a Q31 fraction.
inline int64_t mul64_q31(int64_t a, int32_t c) {
  return (a >> 31) * c + (((a & 0x7fffffff) * c) >> 31);
}

// The target matrix (Q30) of parameter band b of envelope e: baseline mixing, rotation by
// alpha +- beta of the scaled channels.
void target(const psdec_state_t* ps, int e, int b, int32_t* h) {
  const mix_tables& t = tables();
  const int fine = ps->iid_fine ? 1 : 0;
  const int lim = fine ? 15 : 7;
  const int iid = std::clamp<int>(ps->iid[e][b], -lim, lim) + lim;
  const int icc = std::clamp<int>(ps->icc[e][b], 0, 7);
  const int64_t alpha = t.alpha[icc];
  const int64_t beta = (alpha * t.c_diff[fine][iid]) >> 30;
  const int64_t cl = t.c_l[fine][iid], cr = t.c_r[fine][iid];
  h[0] = int32_t((cl * cosine_of(t, beta + alpha)) >> 31);
  h[1] = int32_t((cr * cosine_of(t, beta - alpha)) >> 31);
  h[2] = int32_t((cl * sine_of(t, beta + alpha)) >> 31);
  h[3] = int32_t((cr * sine_of(t, beta - alpha)) >> 31);
}

}  // namespace

void ps_mix_init(ps_mix_t* m) {
  tables();
  std::memset(m, 0, sizeof *m);
  ps_hybrid_init(&m->hyb);
  for (int b = 0; b < ps_groups; ++b) m->h[0][b] = m->h[1][b] = 1 << 30;
}

void ps_mix_set_bands(ps_mix_t* m, int bands) {
  bands = std::clamp(bands, 3, 64);
  for (int q = std::max<int>(m->bands_in_use, 3); q < bands; ++q) {
    const int k = q + 7;
    if (k < ps_allpass_bands) {
      std::fill(&m->pre_re[k][0], &m->pre_re[k][0] + 4, 0);
      std::fill(&m->pre_im[k][0], &m->pre_im[k][0] + 4, 0);
      std::fill(&m->ap_re[k][0][0], &m->ap_re[k][0][0] + 3 * 8, 0);
      std::fill(&m->ap_im[k][0][0], &m->ap_im[k][0][0] + 3 * 8, 0);
    } else if (k < ps_allpass_bands + 12) {
      std::fill(m->long_re[k - ps_allpass_bands], m->long_re[k - ps_allpass_bands] + 16, 0);
      std::fill(m->long_im[k - ps_allpass_bands], m->long_im[k - ps_allpass_bands] + 16, 0);
    } else {
      m->short_re[k - ps_allpass_bands - 12] = m->short_im[k - ps_allpass_bands - 12] = 0;
    }
  }
  m->bands_in_use = uint8_t(bands);
}

void ps_mix_slot(ps_mix_t* m, const psdec_state_t* ps, int slot, const int32_t* re, const int32_t* im,
                 const int32_t* ahead_re, const int32_t* ahead_im, int32_t* l_re, int32_t* l_im, int32_t* r_re,
                 int32_t* r_im) {
  const mix_tables& t = tables();
  // Envelope start: the matrix moves to the envelope's values by its last slot.
  for (int e = 0; e < ps->env_count; ++e)
    if (ps->border[e] == slot) {
      const int len = std::max(1, ps->border[e + 1] - ps->border[e]);
      for (int b = 0; b < ps_groups; ++b) {
        int32_t h[4];
        target(ps, e, b, h);
        for (int i = 0; i < 4; ++i) m->dh[i][b] = int32_t((int64_t(h[i]) - m->h[i][b]) / len);
      }
    }
  for (int b = 0; b < ps_groups; ++b)
    for (int i = 0; i < 4; ++i) m->h[i][b] = add_sat(m->h[i][b], m->dh[i][b]);

  // Sub-band signal: the hybrid split of bands 0..2, fed 6 slots ahead so that its delay
  // cancels, and the other bands as they are.
  int32_t s_re[ps_sub_bands], s_im[ps_sub_bands];
  ps_hybrid_analysis(&m->hyb, ahead_re, ahead_im, s_re, s_im, 0);
  for (int q = 3; q < 64; ++q) s_re[q + 7] = re[q], s_im[q + 7] = im[q];
  const uint32_t n = m->n++;

  // Transient attenuation per parameter band: gain in Q15.
  int64_t p[ps_groups] = {};
  for (int k = 0; k < ps_sub_bands; ++k)
    p[t.band[k]] += (int64_t(s_re[k]) * s_re[k] + int64_t(s_im[k]) * s_im[k]) >> 16;
  int32_t gain[ps_groups];
  for (int b = 0; b < ps_groups; ++b) {
    m->peak[b] = std::max(mul64_q31(m->peak[b], t.peak_decay), p[b]);
    m->peak_diff[b] += (m->peak[b] - p[b] - m->peak_diff[b]) >> 2;
    m->power[b] += (p[b] - m->power[b]) >> 2;
    int64_t num = m->power[b], den = m->peak_diff[b] + (m->peak_diff[b] >> 1);
    if (den <= num) {
      gain[b] = 1 << 15;
    } else {
      // Both below 2^47 so that the quotient's 15 fraction bits fit.
      const int sh = std::max(0, 64 - __builtin_clzll(uint64_t(den)) - 47);
      num >>= sh;
      den >>= sh;
      gain[b] = den > 0 ? int32_t((num << 15) / den) : 1 << 15;
    }
  }

  // Decorrelated signal.
  int32_t d_re[ps_sub_bands], d_im[ps_sub_bands];
  for (int k = 0; k < ps_allpass_bands; ++k) {
    // Two slots of delay and the fractional phase, then three all-pass links.
    const int32_t xr0 = m->pre_re[k][(n + 4 - 2) % 4], xi0 = m->pre_im[k][(n + 4 - 2) % 4];
    m->pre_re[k][n % 4] = s_re[k];
    m->pre_im[k][n % 4] = s_im[k];
    int32_t xr, xi;
    cmul(xr0, xi0, t.phi_re[k], t.phi_im[k], &xr, &xi);
    for (int l = 0; l < 3; ++l) {
      const int64_t ag = t.ag[k][l];
      const uint32_t old = (n + 8 - uint32_t(kLinkDelay[l])) % 8;
      int32_t dr, di;  // Q u(n - d)
      cmul(m->ap_re[k][l][old], m->ap_im[k][l][old], t.q_re[k][l], t.q_im[k][l], &dr, &di);
      const int32_t nr = sat32(xr + ((ag * dr) >> 31)), ni = sat32(xi + ((ag * di) >> 31));  // u(n)
      m->ap_re[k][l][n % 8] = nr;
      m->ap_im[k][l][n % 8] = ni;
      xr = sat32(dr - ((ag * nr) >> 31));
      xi = sat32(di - ((ag * ni) >> 31));
    }
    d_re[k] = xr;
    d_im[k] = xi;
  }
  for (int k = ps_allpass_bands; k < ps_allpass_bands + 12; ++k) {
    int32_t* lr = m->long_re[k - ps_allpass_bands];
    int32_t* li = m->long_im[k - ps_allpass_bands];
    d_re[k] = lr[(n + 16 - 14) % 16];
    d_im[k] = li[(n + 16 - 14) % 16];
    lr[n % 16] = s_re[k];
    li[n % 16] = s_im[k];
  }
  for (int k = ps_allpass_bands + 12; k < ps_sub_bands; ++k) {
    const int j = k - ps_allpass_bands - 12;
    d_re[k] = m->short_re[j];
    d_im[k] = m->short_im[j];
    m->short_re[j] = s_re[k];
    m->short_im[j] = s_im[k];
  }

  // Mixing: L = h11 S + h21 D, R = h12 S + h22 D.
  int32_t hl_re[10], hl_im[10], hr_re[10], hr_im[10];
  for (int k = 0; k < ps_sub_bands; ++k) {
    const int b = t.band[k];
    const int64_t dr = (int64_t(d_re[k]) * gain[b]) >> 15, di = (int64_t(d_im[k]) * gain[b]) >> 15;
    const int64_t sr = s_re[k], si = s_im[k];
    const int64_t h11 = m->h[0][b], h12 = m->h[1][b], h21 = m->h[2][b], h22 = m->h[3][b];
    const int32_t lr = sat32((h11 * sr + h21 * dr) >> 30), li = sat32((h11 * si + h21 * di) >> 30);
    const int32_t rr = sat32((h12 * sr + h22 * dr) >> 30), ri = sat32((h12 * si + h22 * di) >> 30);
    if (k < 10) {
      hl_re[k] = lr, hl_im[k] = li, hr_re[k] = rr, hr_im[k] = ri;
    } else {
      l_re[k - 7] = lr, l_im[k - 7] = li, r_re[k - 7] = rr, r_im[k - 7] = ri;
    }
  }
  ps_hybrid_synthesis(hl_re, hl_im, l_re, l_im);
  ps_hybrid_synthesis(hr_re, hr_im, r_re, r_im);
}

}  // namespace codec
