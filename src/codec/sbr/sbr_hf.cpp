// SBR HF generation (4.6.18.6) and HF adjustment (4.6.18.7), high-quality (complex) form. The
// per-band parameters (predictors, energies, gains) are computed in double precision; the
// samples stay s32 in the QMF matrix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/sbr/sbr_frame.h"

namespace codec {

namespace {

// Subband samples are the standard's values times 2^8 (AAC output units 2^15 per PCM step,
// analysis 2^-7): energies in the standard's units are sample energies divided by 2^16.
constexpr double kUnit = 256.0;
constexpr double kUnit2 = kUnit * kUnit;

int32_t sat(double v) {
  const double r = std::nearbyint(v);
  return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : int32_t(r);
}

double chirp(int mode, int prev_mode) {
  switch (mode) {
    case 0: return prev_mode == 1 ? 0.6 : 0.0;
    case 1: return prev_mode == 0 ? 0.6 : 0.75;
    case 2: return 0.9;
    default: return 0.98;
  }
}

// Noise band of QMF band k.
int noise_band(const sbr_freq_t& fq, int k) {
  int q = 0;
  while (q + 1 < fq.n_q && k >= fq.f_noise[q + 1]) ++q;
  return q;
}

}  // namespace

void sbrdec_channel_init(sbr_chan_t* c) {
  std::memset(c, 0, sizeof *c);
  sbr_qmf_ana_init(&c->ana);
  sbr_qmf_syn_init(&c->syn[0], 64);
  sbr_qmf_syn_init(&c->syn[1], 64);
  sbrdec_channel_reset(c);
}

void sbrdec_channel_reset(sbr_chan_t* c) {
  std::memset(&c->lpp, 0, sizeof c->lpp);
  std::memset(&c->adj, 0, sizeof c->adj);
  std::memset(&c->prev, 0, sizeof c->prev);
  c->prev.last_border = sbr_time_slots;
  c->adj.start = 1;
  c->prev_end = 0;
  // The high band of the carried-over slots belongs to the old tables.
  for (auto& s : c->re) std::fill(s + 32, s + 64, 0);
  for (auto& s : c->im) std::fill(s + 32, s + 64, 0);
}

void sbrdec_lpp_transposer(sbr_chan_t* c, const sbr_header_t* h, const sbr_frame_t* f, int first, int last) {
  const sbr_freq_t& fq = h->freq;
  const int kx = fq.kx;
  // Chirp factors per noise band.
  double bw[5];
  for (int q = 0; q < fq.n_q; ++q) {
    double nw = chirp(f->invf[q], c->prev.invf[q]);
    const double old = c->lpp.bw_prev[q] / 2147483648.0;
    nw = nw < old ? 0.75 * nw + 0.25 * old : 0.90625 * nw + 0.09375 * old;
    if (nw < 0.015625) nw = 0;
    if (nw >= 0.99609375) nw = 0.99609375;
    bw[q] = nw;
    c->lpp.bw_prev[q] = int32_t(nw * 2147483648.0);
  }
  const int s0 = first + sbr_slot_offset, s1 = last + sbr_slot_offset;
  for (int s = s0; s < s1; ++s) {
    std::fill(c->re[s] + kx, c->re[s] + 64, 0);
    std::fill(c->im[s] + kx, c->im[s] + 64, 0);
  }
  // Predictors per source band, computed once and shared by every patch it feeds.
  double a0r[64] = {}, a0i[64] = {}, a1r[64] = {}, a1i[64] = {};
  bool have[64] = {};
  int k = kx;
  for (int p = 0; p < fq.num_patches; ++p) {
    for (int x = 0; x < fq.patch_bands[p]; ++x, ++k) {
      const int src = fq.patch_start[p] + x;
      if (k >= 64 || src >= kx || src < 0) continue;
      if (!have[src]) {
        have[src] = true;
        // Covariance of lags 0..2 over the whole matrix (38 slots plus 2 of history).
        double p01r = 0, p01i = 0, p02r = 0, p02i = 0, p11 = 0, p12r = 0, p12i = 0, p22 = 0;
        const int n_slots = sbr_matrix_slots - sbr_slot_offset;
        for (int n = 0; n < n_slots; ++n) {
          const int i0 = n + 2, i1 = n + 1, i2 = n;
          const double x0r = c->re[i0][src], x0i = c->im[i0][src];
          const double x1r = c->re[i1][src], x1i = c->im[i1][src];
          const double x2r = c->re[i2][src], x2i = c->im[i2][src];
          p01r += x0r * x1r + x0i * x1i;
          p01i += x0i * x1r - x0r * x1i;
          p02r += x0r * x2r + x0i * x2i;
          p02i += x0i * x2r - x0r * x2i;
          p11 += x1r * x1r + x1i * x1i;
          p12r += x1r * x2r + x1i * x2i;
          p12i += x1i * x2r - x1r * x2i;
          p22 += x2r * x2r + x2i * x2i;
        }
        const double d = p11 * p22 - (p12r * p12r + p12i * p12i) / (1.0 + 1e-6);
        double r1 = 0, i1 = 0, r0 = 0, i0 = 0;
        if (d != 0) {
          r1 = (p01r * p12r - p01i * p12i - p02r * p11) / d;
          i1 = (p01i * p12r + p01r * p12i - p02i * p11) / d;
        }
        if (p11 != 0) {
          r0 = -(p01r + r1 * p12r + i1 * p12i) / p11;
          i0 = -(p01i + i1 * p12r - r1 * p12i) / p11;
        }
        if (r0 * r0 + i0 * i0 >= 16.0 || r1 * r1 + i1 * i1 >= 16.0) r0 = i0 = r1 = i1 = 0;
        a0r[src] = r0, a0i[src] = i0, a1r[src] = r1, a1i[src] = i1;
      }
      const double b = bw[noise_band(fq, k)];
      const double c0r = b * a0r[src], c0i = b * a0i[src];
      const double c1r = b * b * a1r[src], c1i = b * b * a1i[src];
      for (int s = s0; s < s1; ++s) {
        const double xr = c->re[s][src], xi = c->im[s][src];
        const double yr = c->re[s - 1][src], yi = c->im[s - 1][src];
        const double zr = c->re[s - 2][src], zi = c->im[s - 2][src];
        c->re[s][k] = sat(xr + c0r * yr - c0i * yi + c1r * zr - c1i * zi);
        c->im[s][k] = sat(xi + c0r * yi + c0i * yr + c1r * zi + c1i * zr);
      }
    }
  }
}

void sbrdec_dequant(const sbr_header_t* h, const sbr_frame_t* f, const sbr_frame_t* bal, int side, double* e,
                    double* q) {
  const double a = f->amp_res ? 1.0 : 2.0;
  const int n_noise = f->info.num_noise * h->freq.n_q;
  if (!bal) {
    for (int i = 0; i < f->n_env_values; ++i) e[i] = 64.0 * std::exp2(f->env[i] / a);
    for (int e2 = 0; e2 < f->info.num_noise; ++e2)
      for (int b = 0; b < h->freq.n_q; ++b) q[e2 * h->freq.n_q + b] = std::exp2(6.0 - f->noise[5 * e2 + b]);
    return;
  }
  const double pan = 12.0;  // balance values are held in level steps: the offset is 12 steps of 3 dB
  for (int i = 0; i < f->n_env_values; ++i) {
    const double lvl = 64.0 * std::exp2(f->env[i] / a + 1.0);
    const double r = (bal->env[i] / a) - pan;
    e[i] = lvl / (1.0 + std::exp2(side ? r : -r));
  }
  for (int e2 = 0; e2 < f->info.num_noise; ++e2)
    for (int b = 0; b < h->freq.n_q; ++b) {
      const double lvl = std::exp2(6.0 - f->noise[5 * e2 + b] + 1.0);
      const double r = bal->noise[5 * e2 + b] - 12.0;
      q[e2 * h->freq.n_q + b] = lvl / (1.0 + std::exp2(side ? r : -r));
    }
  (void)n_noise;
}

void sbrdec_adjust_frame(sbr_chan_t* c, const sbr_header_t* h, const sbr_frame_t* f, int first,
                         const double* e_orig, const double* q_orig) {
  static constexpr double kLimGain[4] = {0.70795, 1.0, 1.41254, 1e10};
  static constexpr double kSmooth[5] = {0.03183050093751, 0.11516383427084, 0.21816949906249,
                                        0.30150283239582, 0.33333333333333};
  static constexpr double kPhiRe[4] = {1, 0, -1, 0};
  static constexpr double kPhiIm[4] = {0, 1, 0, -1};
  const sbr_freq_t& fq = h->freq;
  const sbr_frame_info_t& fi = f->info;
  const int kx = fq.kx, m_bands = fq.k2 - fq.kx;
  sbr_adj_t& adj = c->adj;
  const int la = fi.transient == 255 ? -1 : fi.transient;

  // Sinusoid flags mapped to the middle QMF band of each high-resolution band.
  uint8_t harm_now[64] = {};
  for (int b = 0; b < fq.n_high; ++b)
    if (f->harmonic[b]) harm_now[(fq.f_high[b] + fq.f_high[b + 1]) >> 1] = 1;

  int env_pos = 0;
  for (int l = 0; l < fi.num_env; ++l) {
    const bool hi = fi.freq_res[l];
    const uint8_t* ft = hi ? fq.f_high : fq.f_low;
    const int nb = hi ? fq.n_high : fq.n_low;
    const int t0 = 2 * (l == 0 ? first : fi.border[l]), t1 = 2 * fi.border[l + 1];
    int qe = 0;
    while (qe + 1 < fi.num_noise && fi.border[l] >= fi.noise_border[qe + 1]) ++qe;
    const bool suppress = l == la || (l == 0 && adj.transient_last);

    double eo[64] = {}, ec[64] = {}, qm[64] = {}, sm[64] = {}, g[64] = {};
    // Current energies per QMF band (interpolated) or per band of the envelope's table.
    const double inv_n = 1.0 / double(std::max(1, t1 - t0));
    for (int k = kx; k < fq.k2; ++k) {
      double s = 0;
      for (int t = t0; t < t1; ++t) {
        const double xr = c->re[t + sbr_slot_offset][k], xi = c->im[t + sbr_slot_offset][k];
        s += xr * xr + xi * xi;
      }
      ec[k - kx] = s * inv_n / kUnit2;
    }
    for (int b = 0; b < nb; ++b) {
      const int lo = ft[b], up = ft[b + 1];
      if (!h->interpol_freq) {
        double s = 0;
        for (int k = lo; k < up; ++k) s += ec[k - kx];
        s /= double(std::max(1, up - lo));
        for (int k = lo; k < up; ++k) ec[k - kx] = s;
      }
      bool any = false;
      for (int k = lo; k < up; ++k) {
        const bool on = harm_now[k] && (l >= la || adj.harm_prev[k]);
        if (on) any = true;
      }
      for (int k = lo; k < up; ++k) {
        eo[k - kx] = e_orig[env_pos + b];
        const double qv = q_orig[qe * fq.n_q + noise_band(fq, k)];
        const double e = eo[k - kx];
        qm[k - kx] = std::sqrt(e * qv / (1.0 + qv));
        const bool on = harm_now[k] && (l >= la || adj.harm_prev[k]);
        sm[k - kx] = on ? std::sqrt(e / (1.0 + qv)) : 0.0;
        if (any) g[k - kx] = std::sqrt(e / (1.0 + ec[k - kx]) * qv / (1.0 + qv));
        else if (suppress) g[k - kx] = std::sqrt(e / (1.0 + ec[k - kx]));
        else g[k - kx] = std::sqrt(e / ((1.0 + ec[k - kx]) * (1.0 + qv)));
      }
    }
    env_pos += nb;

    // Limiter and boost per limiter band.
    const double lim_gain = kLimGain[h->limiter_gains & 3];
    for (int lb = 0; lb < fq.n_lim; ++lb) {
      const int lo = fq.f_lim[lb] - kx, up = fq.f_lim[lb + 1] - kx;
      double so = 0, sc = 0;
      for (int m = lo; m < up; ++m) so += eo[m], sc += ec[m];
      const double gmax = std::min(lim_gain * std::sqrt((1e-12 + so) / (1e-12 + sc)), 1e5);
      double den = 0;
      for (int m = lo; m < up; ++m) {
        if (g[m] > gmax) {
          qm[m] = qm[m] * gmax / g[m];
          g[m] = gmax;
        }
        den += ec[m] * g[m] * g[m] + sm[m] * sm[m] + ((sm[m] == 0 && !suppress) ? qm[m] * qm[m] : 0);
      }
      const double boost = std::min(std::sqrt((1e-12 + so) / (1e-12 + den)), 1.584893192);
      for (int m = lo; m < up; ++m) g[m] *= boost, qm[m] *= boost, sm[m] *= boost;
    }
    for (int m = 0; m < m_bands; ++m) {
      if (sm[m] != 0 || suppress) qm[m] = 0;
      qm[m] *= kUnit;
      sm[m] *= kUnit;
    }
    if (adj.start) {
      for (int j = 0; j < 5; ++j)
        for (int m = 0; m < m_bands; ++m) adj.g_hist[j][m] = g[m], adj.q_hist[j][m] = qm[m];
      adj.start = 0;
    }
    const bool smooth = !h->smoothing_mode && !suppress;
    for (int t = t0; t < t1; ++t) {
      int32_t* yr = c->re[t + sbr_slot_offset];
      int32_t* yi = c->im[t + sbr_slot_offset];
      adj.hist_pos = uint8_t((adj.hist_pos + 1) % 5);
      for (int m = 0; m < m_bands; ++m) adj.g_hist[adj.hist_pos][m] = g[m], adj.q_hist[adj.hist_pos][m] = qm[m];
      adj.sine_index = uint8_t((adj.sine_index + 1) & 3);
      for (int m = 0; m < m_bands; ++m) {
        double gf = g[m], qf = qm[m];
        if (smooth) {
          gf = qf = 0;
          for (int j = 0; j < 5; ++j) {
            const int slot = (adj.hist_pos + 1 + j) % 5;  // oldest first
            gf += adj.g_hist[slot][m] * kSmooth[j];
            qf += adj.q_hist[slot][m] * kSmooth[j];
          }
        }
        if (sm[m] != 0 || suppress) qf = 0;
        const int k = m + kx;
        double vr = yr[k] * gf, vi = yi[k] * gf;
        adj.noise_index = uint16_t((adj.noise_index + 1) & 511);
        if (sm[m] != 0) {
          vr += sm[m] * kPhiRe[adj.sine_index];
          vi += sm[m] * ((k & 1) ? -1.0 : 1.0) * kPhiIm[adj.sine_index];
        } else if (qf != 0) {
          vr += qf * data::sbr_noise_table.v[2 * adj.noise_index];
          vi += qf * data::sbr_noise_table.v[2 * adj.noise_index + 1];
        }
        yr[k] = sat(vr);
        yi[k] = sat(vi);
      }
    }
  }
  for (int k = 0; k < 64; ++k) adj.harm_prev[k] = harm_now[k];
  adj.transient_last = la == fi.num_env ? 1 : 0;
}

}  // namespace codec
