// The inverse transform against a double-precision DCT-IV.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "src/codec/aacdec/aacdec_internal.h"

namespace codec {
namespace {

// Compares aacdec_dct4 with a direct cosine sum for both transform lengths and two input levels.
// The transform overwrites its input with mantissas and returns one common exponent, so each
// output is scaled by 2^e first, and the largest error is judged against the largest reference
// value.
TEST(AacdecSynth, Dct4MatchesTheDefinition) {
  std::mt19937 rng(9);
  for (int m : {128, 1024}) {
    for (int scale : {2, 12}) {  // loud and quiet blocks
      std::vector<int32_t> x(static_cast<std::size_t>(m));
      // A shift by 12 leaves magnitudes within 2^19, so the transform has headroom to scale up.
      for (auto& v : x) v = int32_t(rng()) >> scale;
      std::vector<double> ref(x.size());
      for (int n = 0; n < m; ++n) {
        double s = 0;
        for (int k = 0; k < m; ++k) s += x[std::size_t(k)] * std::cos(M_PI / m * (n + 0.5) * (k + 0.5));
        ref[std::size_t(n)] = s;
      }
      auto y = x;
      const int e = aacdec_dct4(y.data(), m);
      double err = 0, peak = 0;
      for (int n = 0; n < m; ++n) {
        err = std::max(err, std::fabs(std::ldexp(y[std::size_t(n)], e) - ref[std::size_t(n)]));
        peak = std::max(peak, std::fabs(ref[std::size_t(n)]));
      }
      EXPECT_LT(err / peak, 2e-7) << m << " scale " << scale;
    }
  }
}

}  // namespace
}  // namespace codec
