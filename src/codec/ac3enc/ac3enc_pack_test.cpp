// The mantissa quantiser of the encoder's packing stage, read back through the A/52 mantissa
// tables as a decoder reads it: every mantissa lands on its nearest level, so the error never
// passes half a step (beyond the top level of a two's-complement code, the top level) and
// averages out, for every bap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec_data.h"
#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {
namespace ac3enc_pack_test {

struct quant_case {
  int bap;
  int levels;  // symmetric quantisers (baps 1..5); 0 for the two's-complement ones
  int bits;    // bits of an ungrouped code (baps 3, 5..15)
};

// Level `code` of a symmetric quantiser from the A/52 tables (column 3: the value).
double table_level(int levels, int code) {
  const data::num_table* t = levels == 3    ? &data::ac3_mant_bap1
                             : levels == 5  ? &data::ac3_mant_bap2
                             : levels == 7  ? &data::ac3_mant_bap3
                             : levels == 11 ? &data::ac3_mant_bap4
                                            : &data::ac3_mant_bap5;
  return t->v[t->row[code] + 3];
}

// The block's quantised codes of channel 0 read back as the mantissa values a decoder makes.
std::vector<double> read_back(const quant_case& c, int end) {
  const state& s = st();
  std::vector<double> out(static_cast<std::size_t>(end));
  const int members = c.bap == 1 || c.bap == 2 ? 3 : c.bap == 4 ? 2 : 1;
  for (int i = 0; i < end; ++i) {
    const uint16_t q = s.qmant[0][std::size_t(i - i % members)];
    int code = 0;
    if (c.levels == 0) {
      out[std::size_t(i)] = int16_t(q) / 32768.0;
      continue;
    }
    if (members == 1) {
      code = q >> (16 - c.bits);
    } else {
      int g = q >> (c.bap == 1 ? 11 : 9);  // 5- or 7-bit group, left-justified
      for (int k = members - 1; k > i % members; --k) g /= c.levels;
      code = g % c.levels;
    }
    out[std::size_t(i)] = table_level(c.levels, code);
  }
  return out;
}

class Ac3encQuantiser : public ::testing::TestWithParam<quant_case> {};

TEST_P(Ac3encQuantiser, EveryMantissaTakesItsNearestLevel) {
  build_tables();
  const quant_case c = GetParam();
  state& s = st();
  s.nfchans = 1;
  s.endmant[0][0] = kCoded;
  s.exp_map[0][0] = 0;
  s.bap[0].fill(uint8_t(c.bap));
  // Full range steps of 2 / 3 / 5 / ... for the symmetric quantisers, 2^(1 - bits) for the others.
  const double step = c.levels ? 2.0 / c.levels : std::ldexp(2.0, -c.bits);
  // 252 bins per pass (whole groups), mantissas spread over [-1, 1) at a spacing unrelated to the
  // step, so that every position inside a step is met.
  constexpr int kEnd = 252;
  double sum = 0, worst = 0;
  long n = 0;
  for (int pass = 0; pass < 40; ++pass) {
    std::vector<double> m(kEnd);
    for (int i = 0; i < kEnd; ++i) {
      m[std::size_t(i)] = -1.0 + 2.0 * std::fmod((i + pass * kEnd) * 0.6180339887498949, 1.0);
      s.coef[0][0][std::size_t(i)] = int32_t(std::floor(m[std::size_t(i)] * 2147483648.0));
      m[std::size_t(i)] = s.coef[0][0][std::size_t(i)] / 2147483648.0;
    }
    s.endmant[0][0] = kEnd;
    ac3enc_quantize_block(0);
    ASSERT_FALSE(s.failed);
    const std::vector<double> got = read_back(c, kEnd);
    for (int i = 0; i < kEnd; ++i) {
      // A two's-complement code ends one step below +1: mantissas above its top level take it.
      const double top = c.levels ? 1.0 : 1.0 - step;
      const double e = got[std::size_t(i)] - std::min(m[std::size_t(i)], top);
      worst = std::max(worst, std::abs(e));
      sum += e;
      ++n;
    }
  }
  EXPECT_LE(worst, step / 2 * (1 + 1e-6)) << "bap " << c.bap;
  EXPECT_LT(std::abs(sum / double(n)), step / 50) << "bap " << c.bap;
}

INSTANTIATE_TEST_SUITE_P(
    Baps, Ac3encQuantiser,
    ::testing::Values(quant_case{1, 3, 0}, quant_case{2, 5, 0}, quant_case{3, 7, 3}, quant_case{4, 11, 0},
                      quant_case{5, 15, 4}, quant_case{6, 0, 5}, quant_case{7, 0, 6}, quant_case{10, 0, 9},
                      quant_case{14, 0, 14}, quant_case{15, 0, 16}),
    [](const ::testing::TestParamInfo<quant_case>& i) { return "bap" + std::to_string(i.param.bap); });

}  // namespace ac3enc_pack_test
}  // namespace codec::ac3e
