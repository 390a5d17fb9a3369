// SBR HF generation (4.6.18.6) and HF adjustment (4.6.18.7), high-quality (complex) and
// low-power (real) forms, in fixed point: s32 samples in the QMF matrix, Q28 predictors, and energies, gains and noise
// levels as mantissa-exponent numbers (sbr_mant_exp.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/sbr/sbr_frame.h"
#include "src/codec/sbr/sbr_vec.h"

namespace codec {

namespace {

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

// floor(|num| / |den| * 2^frac) with the sign of num / den; false when the quotient does not fit
// in 31 bits or den is 0.
bool frac_div(int64_t num, int64_t den, int frac, int32_t* out) {
  if (den == 0) return false;
  if (num == 0) {
    *out = 0;
    return true;
  }
  const bool neg = (num < 0) != (den < 0);
  const uint64_t a = num < 0 ? 0 - uint64_t(num) : uint64_t(num);
  const uint64_t b = den < 0 ? 0 - uint64_t(den) : uint64_t(den);
  const uint64_t q = a / b, r = a % b;
  if (q >= (uint64_t(1) << (31 - frac))) return false;
  // The fraction bits: the remainder shifted by frac over the divisor, in 64 bits when the shift
  // cannot overflow and in 128 otherwise.
  const uint64_t f = r < (uint64_t(1) << (63 - frac)) ? (r << frac) / b
                                                       : uint64_t((static_cast<unsigned __int128>(r) << frac) / b);
  *out = int32_t((q << frac) | f);
  if (neg) *out = -*out;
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
// `rc` receives the first reflection coefficient phi(0,1) / phi(1,1) in Q28 (0 when undefined).
SBR_VEC_CLONES static void sbr_predict(const sbr_chan_t* c, int src, int32_t* a0r, int32_t* a0i, int32_t* a1r,
                                       int32_t* a1i, int32_t* rc) {
  *a0r = *a0i = *a1r = *a1i = 0;
  *rc = 0;
  // The band's column gathered once; in the low-power form every imaginary part is 0 and the
  // sums over them are skipped.
  const bool real = c->d->real != 0;
  int32_t colr[sbr_matrix_slots], coli[sbr_matrix_slots];
  uint32_t mag = 0;
  for (int n = 0; n < sbr_matrix_slots; ++n) {
    const int32_t r = c->re[n][src];
    colr[n] = r;
    mag |= uint32_t(r ^ (r >> 31));
  }
  if (real) {
    std::memset(coli, 0, sizeof coli);
  } else {
    for (int n = 0; n < sbr_matrix_slots; ++n) {
      const int32_t i = c->im[n][src];
      coli[n] = i;
      mag |= uint32_t(i ^ (i >> 31));
    }
  }
  if (mag == 0) return;
  // Samples brought to at most 24 bits so that 38 products of three lags sum inside 64 bits.
  const int sh = std::max(0, 32 - clz32(mag) - 24);
  int64_t xr[sbr_matrix_slots], xi[sbr_matrix_slots];
  for (int n = 0; n < sbr_matrix_slots; ++n) xr[n] = colr[n] >> sh, xi[n] = coli[n] >> sh;
  // Lag 1 and energy over slots 1..38 give phi(1,2) and phi(1,1); phi(0,1) and phi(2,2) are the
  // same sums moved by one slot, so only their end terms differ.
  constexpr int L = sbr_matrix_slots - 1;
  int64_t p12r = 0, p12i = 0, p11 = 0, p02r = 0, p02i = 0;
  if (real) {
    for (int n = 1; n < L; ++n) {
      p12r += xr[n] * xr[n - 1];
      p11 += xr[n] * xr[n];
      p02r += xr[n + 1] * xr[n - 1];
    }
  } else {
    for (int n = 1; n < L; ++n) {
      p12r += xr[n] * xr[n - 1] + xi[n] * xi[n - 1];
      p12i += xi[n] * xr[n - 1] - xr[n] * xi[n - 1];
      p11 += xr[n] * xr[n] + xi[n] * xi[n];
      p02r += xr[n + 1] * xr[n - 1] + xi[n + 1] * xi[n - 1];
      p02i += xi[n + 1] * xr[n - 1] - xr[n + 1] * xi[n - 1];
    }
  }
  int64_t p01r = p12r + (xr[L] * xr[L - 1] + xi[L] * xi[L - 1]) - (xr[1] * xr[0] + xi[1] * xi[0]);
  int64_t p01i = p12i + (xi[L] * xr[L - 1] - xr[L] * xi[L - 1]) - (xi[1] * xr[0] - xr[1] * xi[0]);
  int64_t p22 = p11 - (xr[L - 1] * xr[L - 1] + xi[L - 1] * xi[L - 1]) + (xr[0] * xr[0] + xi[0] * xi[0]);
  // One normalising shift brings every covariance term to 30 bits, so that the products below
  // stay inside 62 bits.
  uint64_t big = 0;
  for (int64_t v : {p01r, p01i, p02r, p02i, p11, p12r, p12i, p22}) big |= uint64_t(v < 0 ? -v : v);
  const int nsh = std::max(0, 64 - __builtin_clzll(big) - 30);
  p01r >>= nsh, p01i >>= nsh, p02r >>= nsh, p02i >>= nsh;
  p11 >>= nsh, p12r >>= nsh, p12i >>= nsh, p22 >>= nsh;
  if (p11 != 0 && !frac_div(p01r, p11, kAlphaFrac, rc)) *rc = (p01r < 0) == (p11 < 0) ? 1 << kAlphaFrac : -(1 << kAlphaFrac);
  const int64_t m12 = p12r * p12r + p12i * p12i;
  const int64_t d = p11 * p22 - (m12 - (m12 >> 20));  // |phi12|^2 / (1 + 1e-6)
  int32_t r1 = 0, i1 = 0, r0 = 0, i0 = 0;
  if (d != 0) {
    // Products of 30-bit terms: the numerators stay below 2^62.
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

namespace {

// Low-power aliasing reduction (4.6.19): in the real filter bank a component near the edge
// shared by two bands shows in both, and independent gains on the two would leave its alias
// uncancelled. Runs of neighbouring bands with a degree of aliasing (at most 3 wide) get gains
// pulled towards their common gain by each band's degree, then rescaled so that the run keeps
// the energy the independent gains gave it.
void alias_reduce_real(const int32_t* deg, const mant_exp_t* ec, mant_exp_t* g, int kx, int lo, int hi) {
  int m = lo;
  while (m < hi) {
    if (deg[m + kx] == 0) {
      ++m;
      continue;
    }
    const int start = m;
    while (m < hi && m - start < 3 && deg[m + kx] != 0) ++m;
    if (m - start < 2) continue;
    mant_exp_t target = me_zero, sc = me_zero;
    for (int j = start; j < m; ++j) target = me_add(target, me_mul(g[j], ec[j])), sc = me_add(sc, ec[j]);
    if (me_is_zero(sc)) continue;
    const mant_exp_t common = me_div(target, sc);
    mant_exp_t got = me_zero;
    for (int j = start; j < m; ++j) {
      const mant_exp_t w = me_from_u64(uint64_t(deg[j + kx]), -31);
      const mant_exp_t rest = me_from_u64(uint64_t(INT32_MAX) - uint64_t(deg[j + kx]), -31);
      g[j] = me_add(me_mul(g[j], rest), me_mul(common, w));
      got = me_add(got, me_mul(g[j], ec[j]));
    }
    if (me_is_zero(got)) continue;
    const mant_exp_t fix = me_div(target, got);
    for (int j = start; j < m; ++j) g[j] = me_mul(g[j], fix);
  }
}

const sbrdec_dispatch_t kDispatchHq{&sbr_qmf_complex, 0, nullptr};
const sbrdec_dispatch_t kDispatchLp{&sbr_qmf_real, 1, alias_reduce_real};

}  // namespace

const sbrdec_dispatch_t* sbrdec_dispatch(uint8_t hq) { return hq ? &kDispatchHq : &kDispatchLp; }

void sbrdec_channel_init(sbr_chan_t* c, const sbrdec_dispatch_t* d, int syn_bands) {
  std::memset(c, 0, sizeof *c);
  c->d = d;
  sbr_qmf_ana_init(&c->ana, d->qmf);
  sbr_qmf_syn_init(&c->syn[0], syn_bands, d->qmf);
  sbr_qmf_syn_init(&c->syn[1], syn_bands, d->qmf);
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
    if (!c->d->real) std::fill(c->im[s] + kx, c->im[s] + 64, 0);
  }
  // Predictors per source band (Q28), computed once and shared by every patch it feeds.
  int32_t a0r[64] = {}, a0i[64] = {}, a1r[64] = {}, a1i[64] = {}, rc[64] = {};
  bool have[64] = {};
  std::fill(c->deg, c->deg + 64, 0);
  int k = kx;
  for (int p = 0; p < fq.num_patches; ++p) {
    for (int x = 0; x < fq.patch_bands[p]; ++x, ++k) {
      const int src = fq.patch_start[p] + x;
      if (k >= 64 || src >= kx || src < 0) continue;
      if (!have[src]) {
        have[src] = true;
        sbr_predict(c, src, &a0r[src], &a0i[src], &a1r[src], &a1i[src], &rc[src]);
      }
      // Degree of aliasing between target bands k - 1 and k from their sources (low power):
      // a real subband signal whose content sits at the edge the two source bands share (low
      // subband frequencies are the lower band edge in even bands, the upper one in odd bands)
      // aliases; the degree is the weaker of the two reflection coefficients.
      if (c->d->real && x > 0 && src > 0 && have[src - 1]) {
        const int32_t r0 = rc[src - 1], r1 = rc[src];
        const bool edge = (src & 1) ? (r0 < 0 && r1 < 0) : (r0 > 0 && r1 > 0);
        if (edge) {
          const int64_t mag = std::min(std::abs(int64_t(r0)), std::abs(int64_t(r1)));
          const int32_t dq = int32_t(std::min<int64_t>(mag << (31 - kAlphaFrac), INT32_MAX));
          c->deg[k - 1] = std::max(c->deg[k - 1], dq);
          c->deg[k] = std::max(c->deg[k], dq);
        }
      }
      const int64_t b = bw[noise_band(fq, k)];
      const int64_t b2 = (b * b) >> 31;
      const int64_t c0r = (b * a0r[src]) >> 31, c0i = (b * a0i[src]) >> 31;
      const int64_t c1r = (b2 * a1r[src]) >> 31, c1i = (b2 * a1i[src]) >> 31;
      if (c->d->real) {
        // Every imaginary part is 0: the real parts of the complex filter.
        for (int s = s0; s < s1; ++s)
          c->re[s][k] = sat32(c->re[s][src] + ((c0r * c->re[s - 1][src] + c1r * c->re[s - 2][src]) >> kAlphaFrac));
        continue;
      }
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

namespace {

// 2^(v / a) for a = 1 or 2 (a half step is sqrt 2), times 2^extra.
mant_exp_t pow2_steps(int v, int a, int extra) {
  constexpr int32_t kHalfSqrt2 = 1518500250;  // sqrt(2) / 2, Q31
  const int whole = a == 1 ? v : (v >> 1);
  const bool half = a == 2 && (v & 1);
  return {half ? kHalfSqrt2 : 1 << 30, whole + extra + 1};
}

// level / (1 + 2^r) with r = steps / a.
mant_exp_t share(mant_exp_t level, int steps, int a) {
  return me_div(level, me_add(me_one, pow2_steps(steps, a, 0)));
}

}  // namespace

void sbrdec_dequant(const sbr_header_t* h, const sbr_frame_t* f, const sbr_frame_t* bal, int side, mant_exp_t* e,
                    mant_exp_t* q) {
  const int a = f->amp_res ? 1 : 2;
  if (!bal) {
    for (int i = 0; i < f->n_env_values; ++i) e[i] = pow2_steps(f->env[i], a, 6);  // 64 * 2^(v/a)
    for (int e2 = 0; e2 < f->info.num_noise; ++e2)
      for (int b = 0; b < h->freq.n_q; ++b) q[e2 * h->freq.n_q + b] = pow2_steps(6 - f->noise[5 * e2 + b], 1, 0);
    return;
  }
  // Balance values are held in level steps: the pan offset is 12 steps of 3 dB (24 of 1.5 dB).
  for (int i = 0; i < f->n_env_values; ++i) {
    const int r = bal->env[i] - 12 * a;
    e[i] = share(pow2_steps(f->env[i], a, 7), side ? r : -r, a);
  }
  for (int e2 = 0; e2 < f->info.num_noise; ++e2)
    for (int b = 0; b < h->freq.n_q; ++b) {
      const int r = bal->noise[5 * e2 + b] - 12;
      q[e2 * h->freq.n_q + b] = share(pow2_steps(7 - f->noise[5 * e2 + b], 1, 0), side ? r : -r, 1);
    }
}

namespace {

// Mean energy of QMF band k over matrix rows [t0, t1), in the standard's units. Subband samples
// are the standard's values times 2^8 (AAC output units 2^15 per PCM step, analysis 2^-7), so
// the standard's energies are sample energies divided by 2^16 (and its amplitudes, noise and
// sinusoid levels, are 2^8 sample steps).
SBR_VEC_CLONES mant_exp_t band_energy(const sbr_chan_t* c, int k, int t0, int t1) {
  uint32_t mag = 0;
  const bool real = c->d->real != 0;
  for (int t = t0; t < t1; ++t) {
    const int32_t r = c->re[t][k], i = real ? 0 : c->im[t][k];
    mag |= uint32_t(r ^ (r >> 31)) | uint32_t(i ^ (i >> 31));
  }
  if (mag == 0 || t1 <= t0) return me_zero;
  // At most 26 bits per sample: 2 * 40 squares stay inside 64 bits.
  const int sh = std::max(0, 32 - clz32(mag) - 26);
  uint64_t sum = 0;
  for (int t = t0; t < t1; ++t) {
    const int64_t r = c->re[t][k] >> sh, i = real ? 0 : c->im[t][k] >> sh;
    sum += uint64_t(r * r) + uint64_t(i * i);
  }
  // Real parts carry half the energy of the complex samples.
  return me_div(me_from_u64(sum, 2 * sh - 16 + (c->d->real ? 1 : 0)), me_from_u64(uint64_t(t1 - t0), 0));
}

// What the complex synthesis keeps of a band the HF generator whitened. The complex subband
// signal of an analysed band lies on one side of its spectrum; the complex predictor flattens it
// and lifts the filter bank's leakage on the other side, which the synthesis discards, so the
// high-quality form estimates more energy than it outputs. A real subband signal has no such
// side and keeps everything: the low-power form raises its estimate by the share the complex
// form loses, so that both put out the same band energies. The share is that of a noise-like
// band (flat within the band) through this filter bank, as a function of the chirp factor:
// 1 / kept share at chirp i / 16, Q30.
constexpr int32_t kWhitenedShare[17] = {
    1073741824, 1087003264, 1100934916, 1115807777, 1131564784, 1148509813, 1166983832, 1186979686, 1209168721,
    1233760570, 1261148490, 1292108091, 1326589849, 1365215288, 1407447665, 1452965932, 1497547872};

mant_exp_t whitened_share(int32_t bw) {
  const int i = std::clamp(bw >> 27, 0, 15);
  const int64_t frac = bw - (int64_t(i) << 27);
  const int64_t v = kWhitenedShare[i] + (((kWhitenedShare[i + 1] - kWhitenedShare[i]) * frac) >> 27);
  return me_from_u64(uint64_t(v), -30);
}

// One gain or noise level of the smoothing history, aligned to exponent e_out, as a Q31 part.
inline int64_t aligned(mant_exp_t v, int e_out) {
  const int d = e_out - v.e;
  return v.m == 0 || d > 31 ? 0 : int64_t(v.m) >> d;
}

// x times the amplitude mant * 2^(e - 31) (|x|, mant < 2^31), saturated beyond 32 bits.
inline int64_t scale_sample(int64_t x, int64_t mant, int e) {
  const int64_t p = x * mant;
  const int sh = 31 - e;
  if (sh >= 0) return sh > 63 ? (p < 0 ? -1 : 0) : p >> sh;
  if (sh < -31 || p > (int64_t(INT32_MAX) >> -sh) || p < (int64_t(INT32_MIN) >> -sh))
    return p == 0 ? 0 : p > 0 ? INT32_MAX : INT32_MIN;
  return p * (int64_t(1) << -sh);
}

// The noise table in Q31, twice over so that a slot's run of indexes never wraps: the complex
// values (re, im) for the high-quality form, and the low-power form's real parts scaled by
// 1/sqrt(2).
struct noise_tab {
  std::array<int32_t, 2 * 2 * 512> cplx{};
  std::array<int32_t, 2 * 512> real{};
  noise_tab() {
    constexpr int64_t kInvSqrt2 = 1518500250;  // Q31
    for (std::size_t i = 0; i < 1024; ++i) {
      const double x = std::nearbyint(data::sbr_noise_table.v[i] * 2147483648.0);
      cplx[i] = cplx[i + 1024] = x >= 2147483647.0 ? INT32_MAX : x <= -2147483648.0 ? INT32_MIN : int32_t(x);
    }
    for (std::size_t i = 0; i < 512; ++i) real[i] = real[i + 512] = int32_t((int64_t(cplx[2 * i]) * kInvSqrt2) >> 31);
  }
};
const noise_tab& noise_tables() {
  static const noise_tab t;
  return t;
}

// The multipliers of one slot per band: gain mantissa and exponent, noise level mantissa and
// exponent (already less 31, as scale_sample takes it), and the right shifts they come to when
// every one of them is a plain right shift (`fast`).
struct slot_gains {
  int64_t gm[64], qm[64];
  int ge[64], qe[64];
  int gsh[64], qsh[64];
  bool fast;
};

// One slot of the low-power form, every amplitude a right shift: gain, noise (from `noise`,
// the run of this slot's indexes) and sinusoid, saturated to 32 bits.
SBR_VEC_CLONES void adjust_slot_real(int32_t* __restrict y, const slot_gains& sg, const int32_t* __restrict sine,
                                     const int32_t* __restrict noise, int32_t phr, int n) {
  for (int m = 0; m < n; ++m) {
    int64_t v = (int64_t(y[m]) * sg.gm[m]) >> sg.gsh[m];
    v += (int64_t(noise[m]) * sg.qm[m]) >> sg.qsh[m];
    v += int64_t(sine[m]) * phr;
    y[m] = sat32(v);
  }
}

// The same for complex samples; the sinusoid's imaginary part alternates in sign from band to
// band, `phi` being that of the first band.
SBR_VEC_CLONES void adjust_slot_cplx(int32_t* __restrict yr, int32_t* __restrict yi, const slot_gains& sg,
                                     const int32_t* __restrict sine, const int32_t* __restrict noise, int32_t phr,
                                     int32_t phi, int n) {
  for (int m = 0; m < n; ++m) {
    int64_t vr = (int64_t(yr[m]) * sg.gm[m]) >> sg.gsh[m];
    int64_t vi = (int64_t(yi[m]) * sg.gm[m]) >> sg.gsh[m];
    vr += (int64_t(noise[2 * m]) * sg.qm[m]) >> sg.qsh[m];
    vi += (int64_t(noise[2 * m + 1]) * sg.qm[m]) >> sg.qsh[m];
    vr += int64_t(sine[m]) * phr;
    vi += int64_t(sine[m]) * ((m & 1) ? -phi : phi);
    yr[m] = sat32(vr);
    yi[m] = sat32(vi);
  }
}

// Any amplitudes, the saturating left shifts included (yi null in the low-power form).
void adjust_slot_any(int32_t* yr, int32_t* yi, const slot_gains& sg, const int32_t* sine, int base, int32_t phr,
                     int32_t phi, int n) {
  const noise_tab& nt = noise_tables();
  for (int m = 0; m < n; ++m) {
    const int idx = (base + m + 1) & 511;
    int64_t vr = scale_sample(yr[m], sg.gm[m], sg.ge[m]);
    vr += yi ? scale_sample(nt.cplx[std::size_t(2 * idx)], sg.qm[m], sg.qe[m])
             : scale_sample(nt.real[std::size_t(idx)], sg.qm[m], sg.qe[m]);
    vr += int64_t(sine[m]) * phr;
    yr[m] = sat32(vr);
    if (yi) {
      int64_t vi = scale_sample(yi[m], sg.gm[m], sg.ge[m]);
      vi += scale_sample(nt.cplx[std::size_t(2 * idx + 1)], sg.qm[m], sg.qe[m]);
      vi += int64_t(sine[m]) * ((m & 1) ? -phi : phi);
      yi[m] = sat32(vi);
    }
  }
}

}  // namespace

void sbrdec_adjust_frame(sbr_chan_t* c, const sbr_header_t* h, const sbr_frame_t* f, int first,
                         const mant_exp_t* e_orig, const mant_exp_t* q_orig) {
  // Limiter gains as energy ratios (-3, 0, +3 dB, none), the cap of a band's gain (2^33), the
  // boost cap 2.5118864 = 1.584893192^2.
  static const mant_exp_t kLimGain[4] = {{1076297330, 0}, me_one, {2142394112, 1}, {1455191523, 67}};
  static const mant_exp_t kGainCap{1 << 30, 34};
  static const mant_exp_t kBoostCap{1348558742, 2};
  static constexpr int32_t kLeak = int32_t(0.00815 * 2147483648.0);  // Q31
  static constexpr int32_t kSmooth[5] = {68355480, 247312451, 468515432, 647472402, 715827883};  // Q31
  static constexpr int32_t kPhiRe[4] = {1, 0, -1, 0};
  static constexpr int32_t kPhiIm[4] = {0, 1, 0, -1};
  const sbr_freq_t& fq = h->freq;
  const sbr_frame_info_t& fi = f->info;
  const int kx = fq.kx, m_bands = fq.k2 - fq.kx;
  sbr_adj_t& adj = c->adj;
  const bool real = c->d->real != 0;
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

    // Energies (squares) until the square roots of step f.
    mant_exp_t eo[64], ec[64], qm[64], sm[64], g[64];
    for (int k = kx; k < fq.k2; ++k) {
      ec[k - kx] = band_energy(c, k, t0 + sbr_slot_offset, t1 + sbr_slot_offset);
      if (real) ec[k - kx] = me_mul(ec[k - kx], whitened_share(c->lpp.bw_prev[noise_band(fq, k)]));
    }
    for (int b = 0; b < nb; ++b) {
      const int lo = ft[b], up = ft[b + 1];
      if (!h->interpol_freq && up > lo) {
        mant_exp_t s = me_zero;
        for (int k = lo; k < up; ++k) s = me_add(s, ec[k - kx]);
        s = me_div(s, me_from_u64(uint64_t(up - lo), 0));
        for (int k = lo; k < up; ++k) ec[k - kx] = s;
      }
      bool any = false;
      for (int k = lo; k < up; ++k)
        if (harm_now[k] && (l >= la || adj.harm_prev[k])) any = true;
      for (int k = lo; k < up; ++k) {
        const int m = k - kx;
        const mant_exp_t e = eo[m] = e_orig[env_pos + b];
        const mant_exp_t qv = q_orig[qe * fq.n_q + noise_band(fq, k)];
        const mant_exp_t one_q = me_add(me_one, qv), one_ec = me_add(me_one, ec[m]);
        qm[m] = me_div(me_mul(e, qv), one_q);
        const bool on = harm_now[k] && (l >= la || adj.harm_prev[k]);
        sm[m] = on ? me_div(e, one_q) : me_zero;
        if (any) g[m] = me_div(me_mul(e, qv), me_mul(one_ec, one_q));
        else if (suppress) g[m] = me_div(e, one_ec);
        else g[m] = me_div(e, me_mul(one_ec, one_q));
      }
    }
    env_pos += nb;

    // Limiter and boost per limiter band.
    const mant_exp_t lim_gain = kLimGain[h->limiter_gains & 3];
    for (int lb = 0; lb < fq.n_lim; ++lb) {
      const int lo = fq.f_lim[lb] - kx, up = fq.f_lim[lb + 1] - kx;
      mant_exp_t so = me_zero, sc = me_zero;
      for (int m = lo; m < up; ++m) so = me_add(so, eo[m]), sc = me_add(sc, ec[m]);
      const mant_exp_t gmax = me_min(me_mul(lim_gain, me_div(so, sc)), kGainCap);
      mant_exp_t den = me_zero;
      for (int m = lo; m < up; ++m) {
        if (me_less(gmax, g[m])) {
          qm[m] = me_div(me_mul(qm[m], gmax), g[m]);
          g[m] = gmax;
        }
        den = me_add(den, me_add(me_mul(ec[m], g[m]), sm[m]));
        if (me_is_zero(sm[m]) && !suppress) den = me_add(den, qm[m]);
      }
      const mant_exp_t boost = me_min(me_div(so, den), kBoostCap);
      for (int m = lo; m < up; ++m) g[m] = me_mul(g[m], boost), qm[m] = me_mul(qm[m], boost), sm[m] = me_mul(sm[m], boost);
      // Aliasing reduction keeps its groups inside the limiter band. A group across a border
      // would pour the energy of the next band's gains into a band its own limiter held down:
      // beside a strong tone that lifted a band some 60 dB over its limit and put out the tone's
      // leakage there as a new line.
      if (c->d->alias_reduce) c->d->alias_reduce(c->deg, ec, g, kx, lo, up);
    }
    // Amplitudes; noise and sinusoid levels in sample units (2^8 per standard unit).
    for (int m = 0; m < m_bands; ++m) {
      g[m] = me_sqrt(g[m]);
      qm[m] = (!me_is_zero(sm[m]) || suppress) ? me_zero : me_scale(me_sqrt(qm[m]), 8);
      sm[m] = me_scale(me_sqrt(sm[m]), 8);
    }
    if (adj.start) {
      for (int j = 0; j < 5; ++j)
        for (int m = 0; m < m_bands; ++m) adj.g_hist[j][m] = g[m], adj.q_hist[j][m] = qm[m];
      adj.start = 0;
    }
    const bool smooth = !h->smoothing_mode && !suppress;
    // Filtered gains and noise levels per band. Once five slots of this envelope have entered
    // the history, every slot filters the same values (and every further slot would write the
    // same values again): the result is kept, and so are the slot's multipliers.
    int64_t gfs[64], qfs[64];
    int egs[64], eqs[64];
    int filled = 0;
    slot_gains sg;
    bool sg_valid = false;
    int32_t sine_amp[64];
    bool any_sine = false;
    for (int m = 0; m < m_bands; ++m) {
      sine_amp[m] = me_to_fix(sm[m], 0);
      any_sine = any_sine || !me_is_zero(sm[m]);
    }
    for (int t = t0; t < t1; ++t) {
      int32_t* yr = c->re[t + sbr_slot_offset];
      int32_t* yi = c->im[t + sbr_slot_offset];
      adj.hist_pos = uint8_t((adj.hist_pos + 1) % 5);
      if (filled < 5)
        for (int m = 0; m < m_bands; ++m) adj.g_hist[adj.hist_pos][m] = g[m], adj.q_hist[adj.hist_pos][m] = qm[m];
      if (filled <= 5) {
        ++filled;
        sg_valid = sg_valid && !smooth;
      }
      if (smooth && !sg_valid) {
        for (int m = 0; m < m_bands; ++m) {
          // Mantissas aligned to the largest exponent.
          int eg = g[m].e, eq = qm[m].e;
          for (int j = 0; j < 5; ++j) {
            if (adj.g_hist[j][m].m) eg = std::max(eg, int(adj.g_hist[j][m].e));
            if (adj.q_hist[j][m].m) eq = std::max(eq, int(adj.q_hist[j][m].e));
          }
          int64_t gf = 0, qf = 0;
          for (int j = 0; j < 5; ++j) {
            const int slot = (adj.hist_pos + 1 + j) % 5;  // oldest first
            gf += (aligned(adj.g_hist[slot][m], eg) * kSmooth[j]) >> 31;
            qf += (aligned(adj.q_hist[slot][m], eq) * kSmooth[j]) >> 31;
          }
          gfs[m] = gf, qfs[m] = qf, egs[m] = eg, eqs[m] = eq;
        }
      }
      if (!sg_valid) {
        sg.fast = true;
        for (int m = 0; m < m_bands; ++m) {
          int eg = g[m].e, eq = qm[m].e;
          int64_t gf = g[m].m, qf = qm[m].m;
          if (smooth) gf = gfs[m], qf = qfs[m], eg = egs[m], eq = eqs[m];
          if (!me_is_zero(sm[m]) || suppress) qf = 0;
          sg.gm[m] = gf, sg.ge[m] = eg, sg.qm[m] = qf, sg.qe[m] = eq - 31;
          // The plain right shift of scale_sample, clamped to 63 (which keeps only the sign).
          sg.gsh[m] = std::min(31 - eg, 63);
          sg.qsh[m] = qf == 0 ? 0 : std::min(62 - eq, 63);
          if (31 - eg < 0 || sg.qsh[m] < 0) sg.fast = false;
        }
        sg_valid = true;
      }
      adj.sine_index = uint8_t((adj.sine_index + 1) & 3);
      const int base = adj.noise_index;
      adj.noise_index = uint16_t((base + m_bands) & 511);
      const int32_t phr = kPhiRe[adj.sine_index], phi = kPhiIm[adj.sine_index];
      if (sg.fast) {
        if (real) adjust_slot_real(yr + kx, sg, sine_amp, noise_tables().real.data() + base + 1, phr, m_bands);
        else adjust_slot_cplx(yr + kx, yi + kx, sg, sine_amp, noise_tables().cplx.data() + 2 * (base + 1), phr,
                              (kx & 1) ? -phi : phi, m_bands);
      } else {
        adjust_slot_any(yr + kx, real ? nullptr : yi + kx, sg, sine_amp, base, phr, (kx & 1) ? -phi : phi, m_bands);
      }
      // Low power: on the phases where a sinusoid has no real part it leaks into the two
      // neighbouring bands instead, with opposite signs.
      if (real && any_sine && phi != 0) {
        int64_t leak[66] = {};
        for (int m = 0; m < m_bands; ++m) {
          if (me_is_zero(sm[m])) continue;
          const int64_t l = ((int64_t(sine_amp[m]) * kLeak) >> 31) * (((m + kx) & 1) ? -1 : 1) * phi;
          leak[m] += l;      // band k - 1
          leak[m + 2] -= l;  // band k + 1
        }
        for (int m = 0; m < m_bands; ++m) yr[m + kx] = sat32(int64_t(yr[m + kx]) + leak[m + 1]);
      }
    }
  }
  for (int k = 0; k < 64; ++k) adj.harm_prev[k] = harm_now[k];
  adj.transient_last = la == fi.num_env ? 1 : 0;
}

}  // namespace codec
