// Parametric stereo encoder: inter-channel intensity differences and coherences per parameter
// band, estimated from the hybrid-filtered low bands and the QMF bands of left and right, then
// quantised and coded (frequency or time differential, whichever is cheaper) into ps_data.
#include <algorithm>
#include <array>
#include <bit>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/psenc/psenc.h"

namespace codec {

namespace {

// Parameter band of QMF band 3..63.
constexpr int qmf_parameter_band(int k) {
  if (k <= 8) return k + 5;
  if (k <= 10) return 14;
  if (k <= 13) return 15;
  if (k <= 17) return 16;
  if (k <= 22) return 17;
  if (k <= 34) return 18;
  return 19;
}

// The sub-bands of a split come in pairs around the QMF band's zero frequency: a real input's
// positive frequencies and the aliased mirror of the neighbouring band edge both belong to the
// parameter band of that frequency range.
constexpr int8_t k_hybrid_band[psenc_hybrid_bands] = {0, 1, 2, 3, 3, 2, 1, 0, 5, 4, 4, 5, 6, 7, 7, 6};

// IID decision borders between the 15 levels, as 65536 * log2 of the power ratio:
// 1, 3, 5.5, 8.5, 12, 16, 21.5 dB.
constexpr int32_t k_iid_borders[7] = {21771, 65312, 119739, 185051, 261248, 348330, 468154};
// ICC borders on the signed squared coherence, Q31.
constexpr int64_t k_icc_borders[8] = {2080132118, 1717820703, 1159000146, 517632035,
                                      80237140,   -166827332, -1335186147, -2147483648LL};


struct ps_codes {
  std::array<const data::huff_code*, 29> iid_df{}, iid_dt{};
  std::array<const data::huff_code*, 15> icc_df{}, icc_dt{};
  ps_codes() {
    for (int i = 0; i < 29; ++i) {
      iid_df[std::size_t(data::ps_huff_iid_normal_df[i].sym[0] + 14)] = &data::ps_huff_iid_normal_df[i];
      iid_dt[std::size_t(data::ps_huff_iid_normal_dt[i].sym[0] + 14)] = &data::ps_huff_iid_normal_dt[i];
    }
    for (int i = 0; i < 15; ++i) {
      icc_df[std::size_t(data::ps_huff_icc_df[i].sym[0] + 7)] = &data::ps_huff_icc_df[i];
      icc_dt[std::size_t(data::ps_huff_icc_dt[i].sym[0] + 7)] = &data::ps_huff_icc_dt[i];
    }
  }
};

const ps_codes& codes() {
  static const ps_codes c;
  return c;
}

// Codes n indices (offset lav into the tables); returns the bits, writes when b is not null.
template <std::size_t N>
int code_params(const int8_t* v, const int8_t* prev, int n, bool dt,
                const std::array<const data::huff_code*, N>& tab, int lav, sbrenc_bits_t* b) {
  int bits = 0;
  for (int i = 0; i < n; ++i) {
    const int d = dt ? v[i] - prev[i] : (i == 0 ? v[0] : v[i] - v[i - 1]);
    const std::size_t idx = std::size_t(std::clamp(d + lav, 0, int(N) - 1));
    const auto* c = tab[idx];
    bits += c->len;
    if (b != nullptr) sbrenc_put(b, c->code, c->len);
  }
  return bits;
}

}  // namespace

int psenc_hybrid_band(int sub) { return sub >= 0 && sub < psenc_hybrid_bands ? k_hybrid_band[sub] : -1; }

void psenc_init(psenc_t* p, int32_t mode_word) {
  *p = psenc_t{};
  p->mode_word = mode_word;
  p->n_bands = (mode_word & 0x20000) ? 10 : 20;
}

int psenc_iid_index(int64_t pl, int64_t pr) {
  if (pl <= 0 && pr <= 0) return 0;
  if (pr <= 0) return 7;
  if (pl <= 0) return -7;
  const int32_t d = log2_q16(uint64_t(pl)) - log2_q16(uint64_t(pr));
  const int32_t a = d < 0 ? -d : d;
  int i = 0;
  while (i < 7 && a > k_iid_borders[i]) ++i;
  return d < 0 ? -i : i;
}

int psenc_icc_index(int32_t c) {
  int i = 0;
  while (i < 7 && k_icc_borders[i] > c) ++i;
  return i;
}

namespace {

void accumulate(int64_t* pl, int64_t* pr, int64_t* xr, int64_t* xi, int g, int32_t lr, int32_t li, int32_t rr,
                int32_t ri) {
  const int64_t a = lr >> 8, b = li >> 8, c = rr >> 8, d = ri >> 8;
  pl[g] += (a * a + b * b) >> 6;
  pr[g] += (c * c + d * d) >> 6;
  xr[g] += (a * c + b * d) >> 6;
  xi[g] += (b * c - a * d) >> 6;
}

}  // namespace

void psenc_estimate(psenc_t* p, const int32_t (*l_re)[64], const int32_t (*l_im)[64],
                    const int32_t (*r_re)[64], const int32_t (*r_im)[64]) {
  int32_t h_re[2][32][psenc_hybrid_bands], h_im[2][32][psenc_hybrid_bands];
  constexpr int d = psenc_hybrid_delay;
  psenc_hybrid_analysis(l_re + d, l_im + d, h_re[0], h_im[0], p->hist_re[0], p->hist_im[0]);
  psenc_hybrid_analysis(r_re + d, r_im + d, h_re[1], h_im[1], p->hist_re[1], p->hist_im[1]);
  // sums[half][quantity][band]
  int64_t sums[2][4][psenc_bands] = {};
  for (int l = 0; l < 32; ++l) {
    int64_t* q[4] = {sums[l / 16][0], sums[l / 16][1], sums[l / 16][2], sums[l / 16][3]};
    for (int s = 0; s < psenc_hybrid_bands; ++s)
      accumulate(q[0], q[1], q[2], q[3], k_hybrid_band[s], h_re[0][l][s], h_im[0][l][s], h_re[1][l][s],
                 h_im[1][l][s]);
    const int32_t *lr = l_re[l], *li = l_im[l], *rr = r_re[l], *ri = r_im[l];
    for (int k = psenc_hybrid_qmf; k < 64; ++k)
      accumulate(q[0], q[1], q[2], q[3], qmf_parameter_band(k), lr[k], li[k], rr[k], ri[k]);
  }
  // This frame's parameters: the kept second half of the last frame and the first half of this.
  int64_t pl[psenc_bands], pr[psenc_bands], xr[psenc_bands], xi[psenc_bands];
  for (int g = 0; g < psenc_bands; ++g) {
    pl[g] = p->kept[0][g] + sums[0][0][g];
    pr[g] = p->kept[1][g] + sums[0][1][g];
    xr[g] = p->kept[2][g] + sums[0][2][g];
    xi[g] = p->kept[3][g] + sums[0][3][g];
    for (int i = 0; i < 4; ++i) p->kept[i][g] = sums[1][i][g];
  }
  const int n = std::clamp(int(p->n_bands), 1, psenc_bands);
  for (int g = 0; g < n; ++g) {
    int64_t L, R, X, Y;
    if (n == 10) {
      L = pl[2 * g] + pl[2 * g + 1];
      R = pr[2 * g] + pr[2 * g + 1];
      X = xr[2 * g] + xr[2 * g + 1];
      Y = xi[2 * g] + xi[2 * g + 1];
    } else {
      L = pl[g]; R = pr[g]; X = xr[g]; Y = xi[g];
    }
    p->iid[g] = int8_t(psenc_iid_index(L, R));
    int32_t coh = 0x7fffffff;
    if (L > 0 && R > 0) {
      // Normalise to 30 bits so that the products stay inside 64 bits.
      const int64_t m = std::max({L, R, X < 0 ? -X : X, Y < 0 ? -Y : Y});
      const int sh = std::max(0, int(std::bit_width(uint64_t(m))) - 30);
      L >>= sh; R >>= sh; X >>= sh; Y >>= sh;
      const int64_t den = L * R;
      const bool low = (n == 20 ? g : 2 * g) < 12;
      int64_t num = low ? (X < 0 ? -(X * X) : X * X) : X * X + Y * Y;
      if (den > 0) {
        const int64_t dq = den >> 31;
        int64_t q = dq > 0 ? num / dq : (num >= 0 ? INT32_MAX : INT32_MIN);
        coh = int32_t(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
      }
    }
    p->icc[g] = int8_t(psenc_icc_index(coh));
  }
}

int psenc_write(psenc_t* p, sbrenc_bits_t* b) {
  const int start = b->pos;
  const int n = std::clamp(int(p->n_bands), 1, psenc_bands);
  const ps_codes& c = codes();
  bool iid_on = false, icc_on = false;
  for (int g = 0; g < n; ++g) {
    iid_on |= p->iid[g] != 0;
    icc_on |= p->icc[g] != 0;
  }
  if (!iid_on) std::fill(p->iid, p->iid + n, int8_t(0));
  if (!icc_on) std::fill(p->icc, p->icc + n, int8_t(0));
  sbrenc_put(b, 2, 2);  // EXTENSION_ID_PS
  const bool header = !p->header_sent || iid_on != bool(p->iid_enabled) || icc_on != bool(p->icc_enabled);
  sbrenc_put(b, header, 1);
  if (header) {
    const uint32_t mode = n == 20 ? 1 : 0;
    sbrenc_put(b, iid_on, 1);
    if (iid_on) sbrenc_put(b, mode, 3);
    sbrenc_put(b, icc_on, 1);
    if (icc_on) sbrenc_put(b, mode, 3);
    sbrenc_put(b, 0, 1);  // enable_ext
  }
  bool changed = !p->prev_valid || header;
  for (int g = 0; g < n; ++g) changed |= p->iid[g] != p->iid_prev[g] || p->icc[g] != p->icc_prev[g];
  sbrenc_put(b, 0, 1);  // frame_class: fixed borders
  sbrenc_put(b, changed ? 1 : 0, 2);
  if (changed) {
    // Time differences only against parameters the decoder holds from the last frame.
    const bool dt_ok = p->prev_valid && !header;
    if (iid_on) {
      const int bf = code_params(p->iid, p->iid_prev, n, false, c.iid_df, 14, nullptr);
      const bool dt = dt_ok && code_params(p->iid, p->iid_prev, n, true, c.iid_dt, 14, nullptr) < bf;
      sbrenc_put(b, dt, 1);
      code_params(p->iid, p->iid_prev, n, dt, dt ? c.iid_dt : c.iid_df, 14, b);
    }
    if (icc_on) {
      const int bf = code_params(p->icc, p->icc_prev, n, false, c.icc_df, 7, nullptr);
      const bool dt = dt_ok && code_params(p->icc, p->icc_prev, n, true, c.icc_dt, 7, nullptr) < bf;
      sbrenc_put(b, dt, 1);
      code_params(p->icc, p->icc_prev, n, dt, dt ? c.icc_dt : c.icc_df, 7, b);
    }
    std::copy(p->iid, p->iid + n, p->iid_prev);
    std::copy(p->icc, p->icc + n, p->icc_prev);
  }
  p->header_sent = 1;
  p->prev_valid = 1;
  p->iid_enabled = iid_on;
  p->icc_enabled = icc_on;
  return b->pos - start;
}

}  // namespace codec
