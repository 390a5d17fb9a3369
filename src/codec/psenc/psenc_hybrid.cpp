// The encoder's hybrid split of the three lowest QMF bands into 8, 4 and 4 complex sub-bands, so
// that level differences and coherences below about 1 kHz are measured on narrow bands. Each
// filter is a 13-tap prototype modulated to the centre of its sub-band (half-bin offset, so the
// sub-bands pair up around the band's zero frequency); coefficients in Q30.
#include <cstdint>

#include "src/codec/psenc/psenc.h"

namespace codec {

namespace {

struct hybrid_filter {
  int32_t re[13], im[13];
};

constexpr hybrid_filter k_filter8[8] = {
    {{-5664636, -9329232, 0, 29856695, 75052699, 116994563, 134217728, 116994563, 75052699, 29856695, 0, -9329232, -5664636},
     {-5664636, -22522760, -48821601, -72080438, -75052699, -48460735, 0, 48460735, 75052699, 72080438, 48821601, 22522760, 5664636}},
    {{5664636, 22522760, 0, -72080438, -75052699, 48460735, 134217728, 48460735, -75052699, -72080438, 0, 22522760, 5664636},
     {-5664636, 9329232, 48821601, 29856695, -75052699, -116994563, 0, 116994563, 75052699, -29856695, -48821601, -9329232, 5664636}},
    {{5664636, -22522760, 0, 72080438, -75052699, -48460735, 134217728, -48460735, -75052699, 72080438, 0, -22522760, 5664636},
     {5664636, 9329232, -48821601, 29856695, 75052699, -116994563, 0, 116994563, -75052699, -29856695, 48821601, -9329232, -5664636}},
    {{-5664636, 9329232, 0, -29856695, 75052699, -116994563, 134217728, -116994563, 75052699, -29856695, 0, 9329232, -5664636},
     {5664636, -22522760, 48821601, -72080438, 75052699, -48460735, 0, 48460735, -75052699, 72080438, -48821601, 22522760, -5664636}},
    {{-5664636, 9329232, 0, -29856695, 75052699, -116994563, 134217728, -116994563, 75052699, -29856695, 0, 9329232, -5664636},
     {-5664636, 22522760, -48821601, 72080438, -75052699, 48460735, 0, -48460735, 75052699, -72080438, 48821601, -22522760, 5664636}},
    {{5664636, -22522760, 0, 72080438, -75052699, -48460735, 134217728, -48460735, -75052699, 72080438, 0, -22522760, 5664636},
     {-5664636, -9329232, 48821601, -29856695, -75052699, 116994563, 0, -116994563, 75052699, 29856695, -48821601, 9329232, 5664636}},
    {{5664636, 22522760, 0, -72080438, -75052699, 48460735, 134217728, 48460735, -75052699, -72080438, 0, 22522760, 5664636},
     {5664636, -9329232, -48821601, -29856695, 75052699, 116994563, 0, -116994563, -75052699, 29856695, 48821601, 9329232, -5664636}},
    {{-5664636, -9329232, 0, 29856695, 75052699, 116994563, 134217728, 116994563, 75052699, 29856695, 0, -9329232, -5664636},
     {5664636, 22522760, 48821601, 72080438, 75052699, 48460735, 0, -48460735, -75052699, -72080438, -48821601, -22522760, -5664636}},
};
constexpr hybrid_filter k_filter4[4] = {
    {{0, 6034993, 0, -32791436, 0, 161172152, 268435456, 161172152, 0, -32791436, 0, 6034993, 0},
     {-3276544, -6034993, 0, -32791436, -134673512, -161172152, 0, 161172152, 134673512, 32791436, 0, 6034993, 3276544}},
    {{0, -6034993, 0, 32791436, 0, -161172152, 268435456, -161172152, 0, 32791436, 0, -6034993, 0},
     {3276544, -6034993, 0, -32791436, 134673512, -161172152, 0, 161172152, -134673512, 32791436, 0, 6034993, -3276544}},
    {{0, -6034993, 0, 32791436, 0, -161172152, 268435456, -161172152, 0, 32791436, 0, -6034993, 0},
     {-3276544, 6034993, 0, 32791436, -134673512, 161172152, 0, -161172152, 134673512, -32791436, 0, -6034993, 3276544}},
    {{0, 6034993, 0, -32791436, 0, 161172152, 268435456, 161172152, 0, -32791436, 0, 6034993, 0},
     {3276544, 6034993, 0, 32791436, 134673512, 161172152, 0, -161172152, -134673512, -32791436, 0, -6034993, -3276544}},
};

constexpr int k_split[psenc_hybrid_qmf] = {8, 4, 4};

// Sub-bands q and n - 1 - q sit mirrored about the band's zero frequency: their filters are
// complex conjugates, so one set of four real sums serves both.
template <int N>
constexpr bool conjugate_pairs(const hybrid_filter (&f)[N]) {
  for (int q = 0; q < N / 2; ++q)
    for (int k = 0; k < 13; ++k)
      if (f[q].re[k] != f[N - 1 - q].re[k] || f[q].im[k] != -f[N - 1 - q].im[k]) return false;
  return true;
}
static_assert(conjugate_pairs(k_filter8) && conjugate_pairs(k_filter4));

int32_t round_q30(int64_t v) {
  v = (v + (int64_t(1) << 29)) >> 30;
  return int32_t(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

}  // namespace

void psenc_hybrid_analysis(const int32_t (*qmf_re)[64], const int32_t (*qmf_im)[64], int32_t (*hyb_re)[psenc_hybrid_bands],
                           int32_t (*hyb_im)[psenc_hybrid_bands], int32_t (*hist_re)[psenc_hybrid_hist],
                           int32_t (*hist_im)[psenc_hybrid_hist]) {
  int out = 0;
  for (int b = 0; b < psenc_hybrid_qmf; ++b) {
    // History then this frame, oldest first.
    int32_t xr[psenc_hybrid_hist + 32], xi[psenc_hybrid_hist + 32];
    for (int i = 0; i < psenc_hybrid_hist; ++i) {
      xr[i] = hist_re[b][i];
      xi[i] = hist_im[b][i];
    }
    for (int l = 0; l < 32; ++l) {
      xr[psenc_hybrid_hist + l] = qmf_re[l][b];
      xi[psenc_hybrid_hist + l] = qmf_im[l][b];
    }
    const hybrid_filter* f = k_split[b] == 8 ? k_filter8 : k_filter4;
    const int n = k_split[b];
    for (int q = 0; q < n / 2; ++q) {
      const hybrid_filter& h = f[q];
      for (int l = 0; l < 32; ++l) {
        // Tap k weighs the sample k slots before the newest (slot l + 12 of the buffer).
        int64_t rr = 0, ii = 0, ri = 0, ir = 0;
        for (int k = 0; k < 13; ++k) {
          const int64_t ar = xr[l + 12 - k], ai = xi[l + 12 - k];
          rr += h.re[k] * ar;
          ii += h.im[k] * ai;
          ri += h.re[k] * ai;
          ir += h.im[k] * ar;
        }
        hyb_re[l][out + q] = round_q30(rr - ii);
        hyb_im[l][out + q] = round_q30(ri + ir);
        hyb_re[l][out + n - 1 - q] = round_q30(rr + ii);
        hyb_im[l][out + n - 1 - q] = round_q30(ri - ir);
      }
    }
    out += k_split[b];
    for (int i = 0; i < psenc_hybrid_hist; ++i) {
      hist_re[b][i] = xr[32 + i];
      hist_im[b][i] = xi[32 + i];
    }
  }
}

}  // namespace codec
