// The decoder's tables, built once from the generated standard tables (codec_data.h) and from
// the standard's formulas (power law, windows, TNS coefficients, rotations).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec_data.h"
#include "src/codec/aacdec/aacdec_internal.h"

namespace codec {

namespace {

// Computes the constant tables in double precision and rounds them to fixed point, once, when
// aacdec_tables() is first called. The builder's constructor fills one aacdec_tables_t from the
// generated data and the formulas; later calls return that same const object, which the rate
// lookups also read. q31 saturates because 1.0 has no Q31 form: the cosine of angle 0 becomes
// INT32_MAX. Within the constructor, the book descriptions must be filled before spec_fast reads
// them.
int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  if (s >= 2147483647.0) return INT32_MAX;
  if (s <= -2147483648.0) return INT32_MIN;
  return int32_t(s);
}

// Slot 0 is null so that a codebook number indexes directly; loops over the books start at 1.
const data::huff_code* const kSpecBooks[12] = {
    nullptr,        data::aac_hcb1, data::aac_hcb2, data::aac_hcb3,  data::aac_hcb4,  data::aac_hcb5,
    data::aac_hcb6, data::aac_hcb7, data::aac_hcb8, data::aac_hcb9, data::aac_hcb10, data::aac_hcb11};
const int kSpecBookSize[12] = {0, 81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};

// Power series in which each term is the previous one times (x / 2k)^2. The largest argument here
// is 6 pi, about 18.9, for which the terms are negligible well before k = 50.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Rising half of a KBD window of length n with parameter alpha.
void kbd(int32_t* w, int n, double alpha) {
  const int half = n / 2;
  double total = 0;
  // Holds half + 1 points; the 2048 window needs all 1025.
  double kern[1025];
  for (int j = 0; j <= half; ++j) {
    double r = (j - half / 2.0) / (half / 2.0);
    kern[j] = bessel_i0(M_PI * alpha * std::sqrt(std::max(0.0, 1 - r * r)));
    total += kern[j];
  }
  // The total includes one point more than this running sum reaches. As the kernel is symmetric,
  // the squares of w[j] and w[half - 1 - j] add up to 1, which overlap-add needs for
  // reconstruction.
  double acc = 0;
  for (int j = 0; j < half; ++j) {
    acc += kern[j];
    w[j] = q31(std::sqrt(acc / total));
  }
}

void rotations(int32_t (*pre)[512], int32_t (*post)[512], int m, int32_t* pre_c, int32_t* pre_s,
               int32_t* post_c, int32_t* post_s) {
  (void)pre;
  (void)post;
  // The DCT-IV of m values runs on an m/2-point complex FFT, so 512 angles are written for m =
  // 1024 and only 64 for m = 128.
  for (int k = 0; k < m / 2; ++k) {
    double a = M_PI * (4 * k + 1) / (4.0 * m);
    pre_c[k] = q31(std::cos(a));
    pre_s[k] = q31(std::sin(a));
    double b = M_PI * k / m;
    post_c[k] = q31(std::cos(b));
    post_s[k] = q31(std::sin(b));
  }
}

// The one-lookup table of a spectral book (see aacdec_tables_t::spec_fast).
void spec_fast(int b, const aacdec_tables_t::book_t& bk, uint32_t* out) {
  constexpr int L = aacdec_spec_peek;
  const data::huff_code* codes = kSpecBooks[b];
  for (int i = 0; i < kSpecBookSize[b]; ++i) {
    const auto& c = codes[i];
    int nz = 0;
    for (int d = 0; d < c.nsym; ++d) nz += bk.is_unsigned && c.sym[d] != 0;
    const int total = c.len + nz;
    // A codeword too long for the peek, signs included, leaves its slots zero, and a clear bit 0
    // tells them from filled ones.
    if (total > L) continue;
    for (uint32_t signs = 0; signs < (1u << nz); ++signs) {
      // Bit 0 marks a filled slot, bits 1 to 7 give the bits to consume, and 6-bit two's
      // complement values start at bit 8, so -1 is stored as 63.
      uint32_t entry = 1u | uint32_t(total) << 1;
      int k = nz;
      for (int d = 0; d < c.nsym; ++d) {
        int v = c.sym[d];
        // Sign bits follow the codeword in value order; a set bit negates.
        if (bk.is_unsigned && v != 0 && ((signs >> --k) & 1)) v = -v;
        entry |= (uint32_t(v) & 63u) << (8 + 6 * d);
      }
      const uint32_t prefix = (c.code << nz | signs) << (L - total);
      // The bits after the prefix belong to whatever follows, so each of their patterns gets the
      // same entry: two spare bits fill four slots.
      for (uint32_t rest = 0; rest < (1u << (L - total)); ++rest) out[prefix | rest] = entry;
    }
  }
}

struct builder {
  aacdec_tables_t t{};
  builder() {
    // Rates and band tables.
    for (int r = 0; r < aacdec_rate_rows; ++r) {
      auto& row = t.rate[r];
      const auto& L = data::aac_swb_offset_long;
      const auto& S = data::aac_swb_offset_short;
      const auto& T = data::aac_tns_max_bands;
      const double* l = L.v + L.row[r];
      const double* s = S.v + S.row[r];
      const double* tn = T.v + T.row[r];
      row.rate = int32_t(l[1]);
      row.num_swb_long = uint8_t(l[2]);
      row.num_swb_short = uint8_t(s[2]);
      // One offset more than there are bands, since band b ends at offset b + 1.
      for (int b = 0; b <= row.num_swb_long && b < 52; ++b) row.swb_long[b] = uint16_t(l[3 + b]);
      for (int b = 0; b <= row.num_swb_short && b < 16; ++b) row.swb_short[b] = uint16_t(s[3 + b]);
      row.tns_max_long = uint8_t(tn[2]);
      row.tns_max_short = uint8_t(tn[3]);
    }
    // Codebooks.
    for (int b = 1; b <= 11; ++b) {
      const double* p = data::aac_hcb_params.v + data::aac_hcb_params.row[b - 1];
      auto& bk = t.book[b];
      bk.is_unsigned = uint8_t(p[1]);
      bk.dim = uint8_t(p[2]);
      bk.bits = b <= 4 ? 2 : b <= 10 ? 4 : 5;
      // Signed books are shifted to start at zero, because the packed fields hold no sign.
      bk.off = bk.is_unsigned ? 0 : uint8_t(p[3]);
      const data::huff_code* codes = kSpecBooks[b];
      huff2_build(&t.spec_tree[b], codes, kSpecBookSize[b], [&](int i) {
        uint32_t packed = 0;
        for (int k = 0; k < codes[i].nsym; ++k)
          packed |= uint32_t(codes[i].sym[k] + bk.off) << (k * bk.bits);
        return packed;
      });
    }
    for (int b = 1; b <= 11; ++b) spec_fast(b, t.book[b], t.spec_fast[b]);
    huff2_build(&t.sf_tree, data::aac_hcb_sf, 121, [](int i) { return i; });
    // Power law and its steps.
    for (int i = 0; i <= 256; ++i) t.pow_t[i] = q31(std::pow((256.0 + i) / 512.0, 4.0 / 3.0));
    for (int f = 0; f < 4; ++f) {
      for (int e = 0; e < 16; ++e) {
        // Splits 2^(4e/3 + f/4) into a mantissa in [0.5, 1) and an exponent. For e = 2 and f = 1,
        // z is 2.917, so E is 3 and the mantissa 2^-0.083, about 0.944.
        double z = e * 4.0 / 3.0 + f / 4.0;
        int E = int(std::floor(z)) + 1;
        t.step_e[f][e] = int8_t(E);
        t.step_m[f][e] = q31(std::pow(2.0, z - E));
      }
      // Stored halved because 2^(3/4), about 1.68, exceeds Q31; users add one to the exponent. The
      // noise table keeps the full value in Q30 instead.
      t.quarter[f] = q31(std::pow(2.0, f / 4.0) / 2);
      t.noise_q30[f] = int32_t(std::round(std::pow(2.0, f / 4.0) * 1073741824.0));
    }
    // TNS reflection coefficients.
    for (int res = 3; res <= 4; ++res) {
      // Negative and non-negative indexes use different steps, which keeps every coefficient
      // inside (-1, 1): at 3 bits, c = 3 gives about 0.975 and c = -4 about -0.985.
      double iq = ((1 << (res - 1)) - 0.5) / (M_PI / 2);
      double iqm = ((1 << (res - 1)) + 0.5) / (M_PI / 2);
      for (int c = -(1 << (res - 1)); c < (1 << (res - 1)); ++c)
        t.tns_coef[res - 3][c & ((1 << res) - 1)] = q31(std::sin(c / (c >= 0 ? iq : iqm)));
    }
    // Windows.
    for (int n = 0; n < 1024; ++n) t.sine_long[n] = q31(std::sin(M_PI * (n + 0.5) / 2048));
    for (int n = 0; n < 128; ++n) t.sine_short[n] = q31(std::sin(M_PI * (n + 0.5) / 256));
    kbd(t.kbd_long, 2048, 4);
    kbd(t.kbd_short, 256, 6);
    rotations(nullptr, nullptr, 1024, t.rot_pre_long[0], t.rot_pre_long[1], t.rot_post_long[0],
              t.rot_post_long[1]);
    rotations(nullptr, nullptr, 128, t.rot_pre_short[0], t.rot_pre_short[1], t.rot_post_short[0],
              t.rot_post_short[1]);
  }
};

}  // namespace

const aacdec_tables_t& aacdec_tables() {
  static const builder b;
  return b.t;
}

int aacdec_rate_index(int32_t rate) {
  for (int r = 0; r < 12; ++r)
    if (aacdec_tables().rate[r].rate == rate) return r;
  return -1;
}

// The strict comparison gives a tie to the lower index.
int aacdec_nearest_rate_index(int32_t rate) {
  int best = 0;
  int64_t bd = INT64_MAX;
  for (int r = 0; r < 12; ++r) {
    int64_t d = std::llabs(int64_t(aacdec_tables().rate[r].rate) - rate);
    if (d < bd) {
      bd = d;
      best = r;
    }
  }
  return best;
}

int32_t aacdec_index_rate(int sf_index) {
  if (sf_index < 0 || sf_index >= aacdec_rate_rows) return 0;
  return sf_index == 12 ? 7350 : aacdec_tables().rate[sf_index].rate;
}

}  // namespace codec
