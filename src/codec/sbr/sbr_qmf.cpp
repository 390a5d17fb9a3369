#include "src/codec/sbr/sbr_qmf.h"

#include <array>
#include <cmath>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN : int32_t(s);
}

// Window and modulation tables, built once from the standard's prototype. The real forms are
// the standard's cosine-modulated banks: analysis cos(pi (k+.5)(2n-96)/64), synthesis
// cos(pi (k+.5)(2n-64)/128) (32 bands: (2n-32)/64); the complex 32-band synthesis uses
// exp(j pi (k+.5)(2n-127.5)/64). All of them keep the delay of the 64-band complex bank.
struct qmf_tables {
  std::array<int32_t, 640> c{};
  std::array<int32_t, 32 * 64> ana_c{}, ana_s{}, ana_r{};  // [k][n]
  std::array<int32_t, 128 * 64> syn_c{}, syn_s{}, syn_r{};  // [n][k], 64 bands
  std::array<int32_t, 64 * 32> syn32_c{}, syn32_s{}, syn32_r{};  // [n][k], 32 bands
  qmf_tables() {
    for (int i = 0; i < 640; ++i) c[std::size_t(i)] = q31(data::sbr_qmf_window.v[i]);
    for (int k = 0; k < 32; ++k)
      for (int n = 0; n < 64; ++n) {
        const double a = M_PI * (k + 0.5) * (2 * n - 0.5) / 64;
        ana_c[std::size_t(k * 64 + n)] = q31(std::cos(a));
        ana_s[std::size_t(k * 64 + n)] = q31(std::sin(a));
        ana_r[std::size_t(k * 64 + n)] = q31(std::cos(M_PI * (k + 0.5) * (2 * n - 96) / 64));
      }
    for (int n = 0; n < 128; ++n)
      for (int k = 0; k < 64; ++k) {
        const double a = M_PI * (k + 0.5) * (2 * n - 255) / 128;
        syn_c[std::size_t(n * 64 + k)] = q31(std::cos(a));
        syn_s[std::size_t(n * 64 + k)] = q31(std::sin(a));
        syn_r[std::size_t(n * 64 + k)] = q31(std::cos(M_PI * (k + 0.5) * (2 * n - 64) / 128));
      }
    for (int n = 0; n < 64; ++n)
      for (int k = 0; k < 32; ++k) {
        const double a = M_PI * (k + 0.5) * (2 * n - 127.5) / 64;
        syn32_c[std::size_t(n * 32 + k)] = q31(std::cos(a));
        syn32_s[std::size_t(n * 32 + k)] = q31(std::sin(a));
        syn32_r[std::size_t(n * 32 + k)] = q31(std::cos(M_PI * (k + 0.5) * (2 * n - 32) / 64));
      }
  }
};

const qmf_tables& tables() {
  static const qmf_tables t;
  return t;
}

// 2 * sum, then 2^-7: the analysis output sits 7 bits below its input. Each product is trimmed
// by 8 bits so that 64 of them cannot leave 64 bits.
constexpr int kAnaShift = 31 - 8 - 1 + sbr_qmf_ana_exp_drop;

void ana_real(const int64_t* u, int32_t* re, int32_t* im) {
  const qmf_tables& t = tables();
  for (int k = 0; k < 32; ++k) {
    int64_t sr = 0;
    const int32_t* cc = &t.ana_r[std::size_t(k * 64)];
    for (int n = 0; n < 64; ++n) sr += (u[n] * cc[n]) >> 8;
    re[k] = sat32(sr >> kAnaShift);
    im[k] = 0;
  }
}

// The complex banks scale by 1/(2 * 32) for 64 bands and 1/64 for 32; the real ones by 1/32.
// X is 2^7 times the subband value held, and the products were trimmed by 8 bits.
constexpr int kSynShift = 31 - 8 - sbr_qmf_ana_exp_drop;

void syn_real(int m, const int32_t* re, const int32_t*, int32_t* v) {
  const qmf_tables& t = tables();
  const int32_t* tc = m == 32 ? t.syn32_r.data() : t.syn_r.data();
  for (int n = 0; n < 2 * m; ++n) {
    int64_t acc = 0;
    const int32_t* cc = tc + n * m;
    for (int k = 0; k < m; ++k) acc += (int64_t(re[k]) * cc[k]) >> 8;
    v[n] = sat32(acc >> (kSynShift + 5));
  }
}

}  // namespace

const sbr_qmf_mode_t sbr_qmf_real{ana_real, syn_real};

void sbr_qmf_ana_init(sbr_qmf_ana_t* a, const sbr_qmf_mode_t* mode) {
  tables();
  a->mode = mode;
  std::memset(a->x, 0, sizeof a->x);
}

void sbr_qmf_syn_init(sbr_qmf_syn_t* s, int bands, const sbr_qmf_mode_t* mode) {
  tables();
  s->mode = mode;
  s->bands = bands == 32 ? 32 : 64;
  std::memset(s->v, 0, sizeof s->v);
}

void sbr_qmf_analysis(sbr_qmf_ana_t* a, const int32_t* in, int32_t* re, int32_t* im) {
  const qmf_tables& t = tables();
  std::memmove(a->x + 32, a->x, sizeof(int32_t) * 288);
  for (int n = 0; n < 32; ++n) a->x[n] = in[31 - n];
  int64_t u[64];
  for (int n = 0; n < 64; ++n) {
    int64_t acc = 0;
    for (int j = 0; j < 5; ++j) acc += int64_t(a->x[n + 64 * j]) * t.c[std::size_t(2 * (n + 64 * j))];
    u[n] = acc >> 31;
  }
  a->mode->ana_mod(u, re, im);
}

void sbr_qmf_synthesis(sbr_qmf_syn_t* s, const int32_t* re, const int32_t* im, int32_t* out) {
  const qmf_tables& t = tables();
  const int m = s->bands;
  const int vlen = 20 * m;
  std::memmove(s->v + 2 * m, s->v, sizeof(int32_t) * std::size_t(vlen - 2 * m));
  s->mode->syn_mod(m, re, im, s->v);
  // The 32-band bank takes every second coefficient of the prototype.
  const int step = 64 / m;
  for (int j = 0; j < m; ++j) {
    int64_t acc = 0;
    for (int i = 0; i < 5; ++i) {
      acc += int64_t(s->v[4 * m * i + j]) * t.c[std::size_t(step * (2 * m * i + j))];
      acc += int64_t(s->v[4 * m * i + 3 * m + j]) * t.c[std::size_t(step * (2 * m * i + m + j))];
    }
    out[j] = sat32(acc >> 31);
  }
}

}  // namespace codec
