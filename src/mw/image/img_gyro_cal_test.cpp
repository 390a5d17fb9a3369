// The gyro calibration's figures on made-up samples: the limits from the board's configuration,
// the zero-rate step's means and deviations against them, the peak method's sensitivity, and the
// record's count and checksum.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "src/mw/image/img_gyro_cal.h"

namespace {

// 1 count a unit; zero rate between 2000 and 3000 mV; noise below 5 mV; sensitivity above 200.
constexpr gyro_cal_cfg_t CFG{.sense_upper = 255, .sense_lower = 200, .ratio_num = 1, .ratio_den = 1,
                             .zero_upper_mv = 3000, .zero_lower_mv = 2000, .noise_qmv = 20, .peak_divisor = 1};

// n samples alternating between centre - d and centre + d.
std::vector<uint16_t> wobble(size_t n, uint16_t centre, uint16_t d)
{
    std::vector<uint16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = uint16_t(i % 2 ? centre + d : centre - d);
    return s;
}

TEST(img_gyro_cal, limits_and_sample_counts_follow_the_configuration)
{
    const gyro_cal_limits_t l = gyro_cal_limits(CFG);
    EXPECT_EQ(l.low, 2000ull * 262144 / 2500);
    EXPECT_EQ(l.high, 3000ull * 262144 / 2500);
    EXPECT_EQ(l.noise, 20ull * 262144 / 10000);
    gyro_cal_cfg_t halved = CFG;
    halved.ratio_den = 2;
    EXPECT_EQ(gyro_cal_limits(halved).high, 3000ull * 262144 / 2500 / 2);
    gyro_cal_cfg_t broken = CFG;
    broken.ratio_den = 0;
    EXPECT_EQ(gyro_cal_limits(broken).high, 0u) << "no ratio, nothing passes";
    EXPECT_EQ(gyro_cal_samples(0, 5), 2000u) << "no duration counts as 10 s";
    EXPECT_EQ(gyro_cal_samples(3, 1), 3000u);
    EXPECT_EQ(gyro_cal_samples(3, 0), 3000u);
}

TEST(img_gyro_cal, the_zero_rate_step_measures_each_axis_against_the_limits)
{
    struct case_t {
        const char* what;
        std::vector<uint16_t> x, y;
        bool pass;
        uint32_t mean_x, std_y;
    };
    const case_t CASES[] = {
        {"both at rest inside", wobble(1000, 1001, 1), wobble(1000, 1000, 0), true, 1001 * 256, 0},
        {"Y too noisy", wobble(1000, 1001, 1), wobble(1000, 1000, 3), false, 1001 * 256, 3 * 256},
        {"X off its zero", wobble(1000, 1300, 1), wobble(1000, 1000, 0), false, 1300 * 256, 0},
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(c.what);
        std::array<uint32_t, GYRO_REC_WORDS> rec{};
        EXPECT_EQ(gyro_cal_zero_rate(c.x, c.y, CFG, rec), c.pass);
        EXPECT_EQ(rec[GYRO_REC_MEAN_X], c.mean_x) << "the record holds the values even when they fail";
        EXPECT_EQ(rec[GYRO_REC_STD_Y], c.std_y);
        EXPECT_EQ(rec[GYRO_REC_STD_X], 256u);
    }
    std::array<uint32_t, GYRO_REC_WORDS> rec{};
    rec[GYRO_REC_MEAN_X] = 7;
    EXPECT_FALSE(gyro_cal_zero_rate({}, wobble(4, 1000, 0), CFG, rec));
    EXPECT_EQ(rec[GYRO_REC_MEAN_X], 7u) << "no samples: the record unchanged";
}

TEST(img_gyro_cal, the_peak_method_takes_the_shakers_extremes)
{
    // One second of shaking: two peaks and two troughs among samples at the zero level.
    std::vector<uint16_t> x(200, 1000);
    x[10] = 1100;
    x[60] = 1120;
    x[35] = 900;
    x[85] = 880;
    x[120] = 1050; // a smaller swing that the extremes leave out
    // (1110 - 890) x 2500 / 1024 / 2 = 268.5546875, x 256 = 68750.
    EXPECT_EQ(gyro_cal_peak_sensitivity(x, 1, CFG), 68750);
    gyro_cal_cfg_t div = CFG;
    div.peak_divisor = 0;
    EXPECT_EQ(gyro_cal_peak_sensitivity(x, 1, div), -1);
    EXPECT_EQ(gyro_cal_peak_sensitivity({}, 1, CFG), -1);
    // More peaks asked than samples: all of them, no reading past the end.
    EXPECT_EQ(gyro_cal_peak_sensitivity(std::vector<uint16_t>{900, 1100}, 10, CFG), 0);

    std::array<uint32_t, GYRO_REC_WORDS> rec{};
    EXPECT_TRUE(gyro_cal_peak(x, x, 1, CFG, rec));
    EXPECT_EQ(rec[GYRO_REC_SENSE_X], 68750u);
    gyro_cal_cfg_t strict = CFG;
    strict.peak_divisor = 2; // 34375, below 200 x 256
    EXPECT_FALSE(gyro_cal_peak(x, x, 1, strict, rec));

    rec[GYRO_REC_MEAN_X] = 0xffffffffu;
    rec[GYRO_REC_MEAN_Y] = 2;
    gyro_cal_seal(rec);
    EXPECT_EQ(rec[GYRO_REC_COUNT], 6u);
    EXPECT_EQ(rec[GYRO_REC_SUM], uint32_t(0xffffffffu + 2u + 34375u + 34375u));
}

} // namespace
