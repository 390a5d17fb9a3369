// Parametric stereo decorrelation and mixing (ISO/IEC 14496-3 8.6.4.5 and 8.6.4.6, baseline).
// Computed in double precision like the SBR adjuster; the QMF samples stay s32.
#include "src/codec/ps/ps_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_data.h"

namespace codec {

namespace {

constexpr double kPeakDecay = 0.76592833836465;
constexpr double kSmooth = 0.25;
constexpr double kGamma = 1.5;
constexpr double kAllpassA[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr double kLinkFract[3] = {0.43, 0.75, 0.347};
constexpr double kPhiFract = 0.39;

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

struct mix_tables {
  double phi_re[ps_allpass_bands], phi_im[ps_allpass_bands];
  double q_re[ps_allpass_bands][3], q_im[ps_allpass_bands][3];
  double ag[ps_allpass_bands][3];
  uint8_t band[ps_sub_bands];
  mix_tables() {
    for (int k = 0; k < ps_allpass_bands; ++k) {
      const double f = centre(k);
      phi_re[k] = std::cos(-M_PI * kPhiFract * f);
      phi_im[k] = std::sin(-M_PI * kPhiFract * f);
      for (int m = 0; m < 3; ++m) {
        q_re[k][m] = std::cos(-M_PI * kLinkFract[m] * f);
        q_im[k][m] = std::sin(-M_PI * kLinkFract[m] * f);
      }
      const int qmf = k < 10 ? 0 : k - 7;
      const double decay = qmf <= 3 ? 1.0 : std::max(0.0, 1.0 - 0.05 * (qmf - 3));
      for (int m = 0; m < 3; ++m) ag[k][m] = kAllpassA[m] * decay;
    }
    for (int k = 0; k < ps_sub_bands; ++k) band[k] = uint8_t(parameter_band(k));
  }
};

const mix_tables& tables() {
  static const mix_tables t;
  return t;
}

int32_t sat(double v) {
  const double r = std::nearbyint(v);
  return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : int32_t(r);
}

// The target matrix of parameter band b of envelope e.
void target(const psdec_state_t* ps, int e, int b, double* h) {
  const int lim = ps->iid_fine ? 15 : 7;
  const int iid = std::clamp<int>(ps->iid[e][b], -lim, lim);
  const int icc = std::clamp<int>(ps->icc[e][b], 0, 7);
  const data::num_table& t = ps->iid_fine ? data::ps_iid_quant_fine : data::ps_iid_quant_normal;
  const double* row = &t.v[t.row[iid + lim]];
  const double c_r = row[3], c_l = row[4];
  const double rho = data::ps_icc_quant.v[data::ps_icc_quant.row[icc] + 1];
  const double alpha = 0.5 * std::acos(std::clamp(rho, -1.0, 1.0));
  const double beta = alpha * (c_r - c_l) / std::sqrt(2.0);
  h[0] = c_l * std::cos(beta + alpha);
  h[1] = c_r * std::cos(beta - alpha);
  h[2] = c_l * std::sin(beta + alpha);
  h[3] = c_r * std::sin(beta - alpha);
}

}  // namespace

void ps_mix_init(ps_mix_t* m) {
  tables();
  std::memset(m, 0, sizeof *m);
  ps_hybrid_init(&m->hyb);
  for (int b = 0; b < ps_groups; ++b) m->h[0][b] = m->h[1][b] = 1.0;
}

void ps_mix_set_bands(ps_mix_t* m, int bands) {
  bands = std::clamp(bands, 3, 64);
  for (int q = std::max<int>(m->bands_in_use, 3); q < bands; ++q) {
    const int k = q + 7;
    if (k < ps_allpass_bands) {
      std::fill(&m->pre_re[k][0], &m->pre_re[k][0] + 4, 0.0);
      std::fill(&m->pre_im[k][0], &m->pre_im[k][0] + 4, 0.0);
      std::fill(&m->ap_re[k][0][0], &m->ap_re[k][0][0] + 3 * 8, 0.0);
      std::fill(&m->ap_im[k][0][0], &m->ap_im[k][0][0] + 3 * 8, 0.0);
    } else if (k < ps_allpass_bands + 12) {
      std::fill(m->long_re[k - ps_allpass_bands], m->long_re[k - ps_allpass_bands] + 16, 0.0);
      std::fill(m->long_im[k - ps_allpass_bands], m->long_im[k - ps_allpass_bands] + 16, 0.0);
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
        double h[4];
        target(ps, e, b, h);
        for (int i = 0; i < 4; ++i) m->dh[i][b] = (h[i] - m->h[i][b]) / len;
      }
    }
  for (int b = 0; b < ps_groups; ++b)
    for (int i = 0; i < 4; ++i) m->h[i][b] += m->dh[i][b];

  // Sub-band signal: the hybrid split of bands 0..2, fed 6 slots ahead so that its delay
  // cancels, and the other bands as they are.
  double s_re[ps_sub_bands], s_im[ps_sub_bands];
  int32_t hy_re[10], hy_im[10];
  ps_hybrid_analysis(&m->hyb, ahead_re, ahead_im, hy_re, hy_im, 0);
  for (int k = 0; k < 10; ++k) s_re[k] = hy_re[k], s_im[k] = hy_im[k];
  for (int q = 3; q < 64; ++q) s_re[q + 7] = re[q], s_im[q + 7] = im[q];
  const uint32_t n = m->n++;

  // Transient attenuation per parameter band.
  double p[ps_groups] = {};
  for (int k = 0; k < ps_sub_bands; ++k) p[t.band[k]] += s_re[k] * s_re[k] + s_im[k] * s_im[k];
  double gain[ps_groups];
  for (int b = 0; b < ps_groups; ++b) {
    m->peak[b] = std::max(kPeakDecay * m->peak[b], p[b]);
    m->peak_diff[b] += kSmooth * (m->peak[b] - p[b] - m->peak_diff[b]);
    m->power[b] += kSmooth * (p[b] - m->power[b]);
    gain[b] = kGamma * m->peak_diff[b] <= m->power[b] ? 1.0 : m->power[b] / (kGamma * m->peak_diff[b]);
  }

  // Decorrelated signal.
  double d_re[ps_sub_bands], d_im[ps_sub_bands];
  for (int k = 0; k < ps_allpass_bands; ++k) {
    // Two slots of delay and the fractional phase, then three all-pass links.
    const double xr0 = m->pre_re[k][(n + 4 - 2) % 4], xi0 = m->pre_im[k][(n + 4 - 2) % 4];
    m->pre_re[k][n % 4] = s_re[k];
    m->pre_im[k][n % 4] = s_im[k];
    double xr = xr0 * t.phi_re[k] - xi0 * t.phi_im[k];
    double xi = xr0 * t.phi_im[k] + xi0 * t.phi_re[k];
    for (int l = 0; l < 3; ++l) {
      const double ag = t.ag[k][l];
      const uint32_t old = (n + 8 - uint32_t(kLinkDelay[l])) % 8;
      const double ur = m->ap_re[k][l][old], ui = m->ap_im[k][l][old];
      const double qr = t.q_re[k][l], qi = t.q_im[k][l];
      const double dr = qr * ur - qi * ui, di = qr * ui + qi * ur;  // Q u(n - d)
      const double nr = xr + ag * dr, ni = xi + ag * di;             // u(n)
      m->ap_re[k][l][n % 8] = nr;
      m->ap_im[k][l][n % 8] = ni;
      xr = dr - ag * nr;
      xi = di - ag * ni;
    }
    d_re[k] = xr;
    d_im[k] = xi;
  }
  for (int k = ps_allpass_bands; k < ps_allpass_bands + 12; ++k) {
    double* lr = m->long_re[k - ps_allpass_bands];
    double* li = m->long_im[k - ps_allpass_bands];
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

  // Mixing.
  int32_t hl_re[10], hl_im[10], hr_re[10], hr_im[10];
  for (int k = 0; k < ps_sub_bands; ++k) {
    const int b = t.band[k];
    const double dr = d_re[k] * gain[b], di = d_im[k] * gain[b];
    const double lr = m->h[0][b] * s_re[k] + m->h[2][b] * dr, li = m->h[0][b] * s_im[k] + m->h[2][b] * di;
    const double rr = m->h[1][b] * s_re[k] + m->h[3][b] * dr, ri = m->h[1][b] * s_im[k] + m->h[3][b] * di;
    if (k < 10) {
      hl_re[k] = sat(lr), hl_im[k] = sat(li), hr_re[k] = sat(rr), hr_im[k] = sat(ri);
    } else {
      l_re[k - 7] = sat(lr), l_im[k - 7] = sat(li), r_re[k - 7] = sat(rr), r_im[k - 7] = sat(ri);
    }
  }
  ps_hybrid_synthesis(hl_re, hl_im, l_re, l_im);
  ps_hybrid_synthesis(hr_re, hr_im, r_re, r_im);
}

}  // namespace codec
