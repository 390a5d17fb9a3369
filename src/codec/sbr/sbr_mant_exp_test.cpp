// The mantissa-exponent arithmetic of the envelope adjuster against double precision, over
// values from far below one to far above 2^32.
#include "src/codec/sbr/sbr_mant_exp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace codec {
namespace sbr_mant_exp_test {

mant_exp_t me(double v) {
  if (v == 0) return me_zero;
  int e;
  const double f = std::frexp(v, &e);  // v = f * 2^e, f in [0.5, 1)
  return {int32_t(std::llround(std::ldexp(f, 31))), e};
}

double val(mant_exp_t a) { return std::ldexp(double(a.m), a.e - 31); }

TEST(SbrMantExp, OperationsMatchDoublePrecision) {
  const double values[] = {1e-9, 3.0e-4, 0.5, 0.7071, 1.0, 1.5, 3.0, 1234.5, 6.5e7, 2.0e12, 8.6e17};
  for (double a : values) {
    EXPECT_NEAR(val(me(a)), a, a * 1e-9);
    EXPECT_NEAR(val(me_sqrt(me(a))), std::sqrt(a), std::sqrt(a) * 1e-9) << a;
    EXPECT_NEAR(val(me_scale(me(a), -3)), a / 8, a * 1e-9);
    for (double b : values) {
      EXPECT_NEAR(val(me_mul(me(a), me(b))), a * b, a * b * 1e-8) << a << " * " << b;
      EXPECT_NEAR(val(me_div(me(a), me(b))), a / b, a / b * 1e-8) << a << " / " << b;
      EXPECT_NEAR(val(me_add(me(a), me(b))), a + b, (a + b) * 1e-8) << a << " + " << b;
      EXPECT_EQ(me_less(me(a), me(b)), a < b) << a << " < " << b;
      if (a >= b) {
        EXPECT_NEAR(val(me_sub(me(a), me(b))), a - b, a * 1e-8) << a << " - " << b;
      }
    }
  }
}

TEST(SbrMantExp, ZeroAndConversionsToFixedPoint) {
  EXPECT_TRUE(me_is_zero(me_mul(me_zero, me(5.0))));
  EXPECT_TRUE(me_is_zero(me_sqrt(me_zero)));
  EXPECT_EQ(val(me_add(me_zero, me(2.0))), 2.0);
  EXPECT_TRUE(me_less(me_zero, me(1e-9)));
  EXPECT_FALSE(me_less(me(1e-9), me_zero));
  // A division by zero gives a value larger than any limit the adjuster caps it with.
  EXPECT_TRUE(me_less(mant_exp_t{1 << 30, 34}, me_div(me(1.0), me_zero)));
  struct Case {
    double v;
    int frac;
    int32_t out;
  } cases[] = {{1.0, 30, 1 << 30}, {3.75, 0, 3}, {1e12, 0, INT32_MAX}, {1e-12, 16, 0}, {0.5, 31, 1 << 30}};
  for (const auto& c : cases) EXPECT_EQ(me_to_fix(me(c.v), c.frac), c.out) << c.v;
}

}  // namespace sbr_mant_exp_test
}  // namespace codec
