// SBR HF generation (4.6.18.6) and HF adjustment (4.6.18.7), high-quality (complex) form. The
// per-band parameters (predictors, energies, gains) are computed in double precision; the
// samples stay s32 in the QMF matrix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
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

// Chirp constants, Q31: 0.0, 0.6, 0.75, 0.9, 0.98.
constexpr int32_t kChirp[5] = {0, 1288490189, 1610612736, 1932735283, 2104533975};

int32_t chirp(int mode, int prev_mode) {
  switch (mode) {
    case 0: return prev_mode == 1 ? kChirp[1] : kChirp[0];
    case 1: return prev_mode == 0 ? kChirp[1] : kChirp[2];
    case 2: return kChirp[3];
    default: return kChirp[4];
  }
}

// floor(|num| / |den| * 2^frac) with the sign of num / den, by restoring division; false when
// the quotient does not fit in 31 bits or den is 0.
bool frac_div(int64_t num, int64_t den, int frac, int32_t* out) {
  if (den == 0) return false;
  const bool neg = (num < 0) != (den < 0);
  const uint64_t a = num < 0 ? 0 - uint64_t(num) : uint64_t(num);
  const uint64_t b = den < 0 ? 0 - uint64_t(den) : uint64_t(den);
  uint64_t q = a / b, r = a % b;
  if (q >= (uint64_t(1) << (31 - frac))) return false;
  for (int i = 0; i < frac; ++i) {
    r <<= 1;  // r < b <= 2^63: no bit is lost
    q <<= 1;
    if (r >= b) r -= b, q |= 1;
  }
  *out = neg ? -int32_t(q) : int32_t(q);
  return true;
}

// Predictor format: Q28 (the standard bounds their magnitude below 4).
constexpr int kAlphaFrac = 28;

// Noise band of QMF band k.
int noise_band(const sbr_freq_t& fq, int k) {
  int q = 0;
  while (q + 1 < fq.n_q && k >= fq.f_noise[q + 1]) ++q;
  return q;
}

}  // namespace

// Second-order linear predictor of QMF band `src` (4.6.18.6.2) from the covariance of lags 0..2
// over the whole matrix, in Q28; both are 0 where the standard drops them.
static void sbr_predict(const sbr_chan_t* c, int src, int32_t* a0r, int32_t* a0i, int32_t* a1r, int32_t* a1i) {
  *a0r = *a0i = *a1r = *a1i = 0;
  // Samples brought to at most 24 bits so that 38 products of three lags sum inside 64 bits.
  uint32_t mag = 0;
  for (int n = 0; n < sbr_matrix_slots; ++n) {
    const int32_t r = c->re[n][src], i = c->im[n][src];
    mag |= uint32_t(r ^ (r >> 31)) | uint32_t(i ^ (i >> 31));
  }
  if (mag == 0) return;
  const int sh = std::max(0, 32 - clz32(mag) - 24);
  int64_t p01r = 0, p01i = 0, p02r = 0, p02i = 0, p11 = 0, p12r = 0, p12i = 0, p22 = 0;
  for (int n = 0; n + 2 < sbr_matrix_slots; ++n) {
    const int64_t x0r = c->re[n + 2][src] >> sh, x0i = c->im[n + 2][src] >> sh;
    const int64_t x1r = c->re[n + 1][src] >> sh, x1i = c->im[n + 1][src] >> sh;
    const int64_t x2r = c->re[n][src] >> sh, x2i = c->im[n][src] >> sh;
    p01r += x0r * x1r + x0i * x1i;
    p01i += x0i * x1r - x0r * x1i;
    p02r += x0r * x2r + x0i * x2i;
    p02i += x0i * x2r - x0r * x2i;
    p11 += x1r * x1r + x1i * x1i;
    p12r += x1r * x2r + x1i * x2i;
    p12i += x1i * x2r - x1r * x2i;
    p22 += x2r * x2r + x2i * x2i;
  }
  // One normalising shift brings every covariance term to 30 bits, so that the products below
  // stay inside 62 bits.
  uint64_t big = 0;
  for (int64_t v : {p01r, p01i, p02r, p02i, p11, p12r, p12i, p22}) big |= uint64_t(v < 0 ? -v : v);
  const int nsh = std::max(0, 64 - __builtin_clzll(big) - 30);
  p01r >>= nsh, p01i >>= nsh, p02r >>= nsh, p02i >>= nsh;
  p11 >>= nsh, p12r >>= nsh, p12i >>= nsh, p22 >>= nsh;
  const int64_t m12 = p12r * p12r + p12i * p12i;
  const int64_t d = p11 * p22 - (m12 - (m12 >> 20));  // |phi12|^2 / (1 + 1e-6)
  int32_t r1 = 0, i1 = 0, r0 = 0, i0 = 0;
  if (d != 0) {
    // The numerators reach 61 bits; shifting numerator and denominator alike keeps the ratio.
    int64_t nr = p01r * p12r - p01i * p12i - p02r * p11;
    int64_t ni = p01i * p12r + p01r * p12i - p02i * p11;
    if (!frac_div(nr, d, kAlphaFrac, &r1) || !frac_div(ni, d, kAlphaFrac, &i1)) return;
  }
  if (p11 != 0) {
    const int64_t nr = p01r + ((int64_t(r1) * p12r + int64_t(i1) * p12i) >> kAlphaFrac);
    const int64_t ni = p01i + ((int64_t(i1) * p12r - int64_t(r1) * p12i) >> kAlphaFrac);
    if (!frac_div(-nr, p11, kAlphaFrac, &r0) || !frac_div(-ni, p11, kAlphaFrac, &i0)) return;
  }
  // |alpha|^2 >= 16 drops both predictors.
  constexpr int64_t kLimit = int64_t(16) << (2 * kAlphaFrac);
  if (int64_t(r0) * r0 + int64_t(i0) * i0 >= kLimit || int64_t(r1) * r1 + int64_t(i1) * i1 >= kLimit) return;
  *a0r = r0, *a0i = i0, *a1r = r1, *a1i = i1;
}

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
  // Chirp factors per noise band, Q31.
  int32_t bw[5];
  for (int q = 0; q < fq.n_q; ++q) {
    const int64_t nw = chirp(f->invf[q], c->prev.invf[q]);
    const int64_t old = c->lpp.bw_prev[q];
    int64_t v = nw < old ? (3 * nw + old) >> 2 : (29 * nw + 3 * old) >> 5;
    if (v < (int64_t(1) << 25)) v = 0;                                     // below 0.015625
    if (v >= (int64_t(1) << 31) - (1 << 23)) v = (int64_t(1) << 31) - (1 << 23);  // 0.99609375
    bw[q] = int32_t(v);
    c->lpp.bw_prev[q] = bw[q];
  }
  const int s0 = first + sbr_slot_offset, s1 = last + sbr_slot_offset;
  for (int s = s0; s < s1; ++s) {
    std::fill(c->re[s] + kx, c->re[s] + 64, 0);
    std::fill(c->im[s] + kx, c->im[s] + 64, 0);
  }
  // Predictors per source band (Q28), computed once and shared by every patch it feeds.
  int32_t a0r[64] = {}, a0i[64] = {}, a1r[64] = {}, a1i[64] = {};
  bool have[64] = {};
  int k = kx;
  for (int p = 0; p < fq.num_patches; ++p) {
    for (int x = 0; x < fq.patch_bands[p]; ++x, ++k) {
      const int src = fq.patch_start[p] + x;
      if (k >= 64 || src >= kx || src < 0) continue;
      if (!have[src]) {
        have[src] = true;
        sbr_predict(c, src, &a0r[src], &a0i[src], &a1r[src], &a1i[src]);
      }
      const int64_t b = bw[noise_band(fq, k)];
      const int64_t b2 = (b * b) >> 31;
      const int64_t c0r = (b * a0r[src]) >> 31, c0i = (b * a0i[src]) >> 31;
      const int64_t c1r = (b2 * a1r[src]) >> 31, c1i = (b2 * a1i[src]) >> 31;
      for (int s = s0; s < s1; ++s) {
        const int64_t xr = c->re[s][src], xi = c->im[s][src];
        const int64_t yr = c->re[s - 1][src], yi = c->im[s - 1][src];
        const int64_t zr = c->re[s - 2][src], zi = c->im[s - 2][src];
        c->re[s][k] = sat32(xr + ((c0r * yr - c0i * yi + c1r * zr - c1i * zi) >> kAlphaFrac));
        c->im[s][k] = sat32(xi + ((c0r * yi + c0i * yr + c1r * zi + c1i * zr) >> kAlphaFrac));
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
