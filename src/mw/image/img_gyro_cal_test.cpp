// The gyro calibration's figures on made-up samples: the limits from the board's configuration,
// the zero-rate step's means and deviations against them, the peak method's sensitivity, and the
// record's count and checksum.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "sim/board/gyro_module.h"
#include "src/mw/image/img_gyro_cal.h"
#include "src/mw/image/img_stab.h"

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

// A shaker's swing: `n` samples at 1 ms of centre + a x sin(2 pi hz t).
std::vector<uint16_t> swing(size_t n, double centre, double a, double hz)
{
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint16_t(std::lround(centre + a * std::sin(2 * std::numbers::pi * hz * double(i) / 1000.0)));
    return v;
}

TEST(img_gyro_cal, the_shaker_method_measures_the_half_cycles_of_the_stronger_axis)
{
    // Sensitivity between 10 and 100 (x 256).
    gyro_cal_cfg_t cfg = CFG;
    cfg.sense_lower = 10;
    cfg.sense_upper = 100;
    const std::vector<uint16_t> still(2000, 2000);
    const std::vector<uint16_t> x = swing(2000, 2000, 400, 5);
    std::array<uint32_t, GYRO_REC_WORDS> rec{};
    rec[GYRO_REC_SENSE_Y] = 77;
    // Amplitude 1.00 at 5 Hz: an expected rate of 10. A half cycle's mean is 2 x 400 / pi, so the
    // sensitivity is 254.65 x 2500 / 1024 / 10 = 62.17, x 256 = 15916.
    gyro_shaker_result_t r = gyro_cal_shaker(x, still, 2, 5, 100, 1, cfg, rec);
    EXPECT_TRUE(r.passed);
    EXPECT_FALSE(r.freq_warning);
    EXPECT_NEAR(double(r.sense), 15916, 160);
    EXPECT_EQ(rec[GYRO_REC_AXIS], 0u);
    EXPECT_EQ(int64_t(rec[GYRO_REC_SENSE_X]), r.sense);
    EXPECT_EQ(rec[GYRO_REC_SENSE_Y], 77u) << "the other axis keeps its figure";
    EXPECT_GE(r.half_cycles, 18u);

    // The shaker at twice the frequency given: half cycles of half the length, the warning, and
    // still a figure.
    const std::vector<uint16_t> fast = swing(2000, 2000, 400, 10);
    r = gyro_cal_shaker(still, fast, 2, 5, 100, 1, cfg, rec);
    EXPECT_TRUE(r.freq_warning);
    EXPECT_EQ(rec[GYRO_REC_AXIS], 1u);
    EXPECT_GT(r.sense, 0);

    // A tie takes Y; an amplitude that gives no rate measures nothing.
    rec[GYRO_REC_AXIS] = 0;
    r = gyro_cal_shaker(x, x, 2, 5, 100, 1, cfg, rec);
    EXPECT_EQ(rec[GYRO_REC_AXIS], 1u);
    rec.fill(5);
    r = gyro_cal_shaker(x, still, 2, 5, 9, 1, cfg, rec); // 2 x 0.09 x 5 = 0.9, truncated 0
    EXPECT_TRUE(r.amplitude_error);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(rec[GYRO_REC_SENSE_X], 5u);

    // Two neighbouring zero samples of the centred signal: counted once per pair.
    std::vector<uint16_t> flat = x;
    for (size_t i = 400; i < 1000; i += 200) {
        flat[i] = 2000;
        flat[i + 1] = 2000;
    }
    r = gyro_cal_shaker(flat, still, 2, 5, 100, 1, cfg, rec);
    EXPECT_GE(r.double_zeros, 3u);
    // Noise that crosses zero again a few samples after a crossing does not start a half cycle:
    // crossings closer than half a half cycle are passed over.
    const unsigned clean = gyro_cal_shaker(x, still, 2, 5, 100, 1, cfg, rec).half_cycles;
    std::vector<uint16_t> noisy = x;
    for (size_t i = 100; i + 3 < noisy.size(); i += 100) {
        noisy[i + 1] = uint16_t(2000 + (noisy[i + 1] > 2000 ? -3 : 3));
        noisy[i + 3] = uint16_t(2000 + (noisy[i + 3] > 2000 ? -3 : 3));
    }
    r = gyro_cal_shaker(noisy, still, 2, 5, 100, 1, cfg, rec);
    EXPECT_EQ(r.half_cycles, clean);
    EXPECT_FALSE(r.freq_warning);
    // Too weak a swing fails against the lower limit; empty samples give nothing.
    r = gyro_cal_shaker(swing(2000, 2000, 20, 5), still, 2, 5, 100, 1, cfg, rec);
    EXPECT_FALSE(r.passed);
    r = gyro_cal_shaker({}, {}, 2, 5, 100, 1, cfg, rec);
    EXPECT_FALSE(r.passed);
}

} // namespace

// The board's own gyro record on what the fitted gyro gives: a shaker at the station's 10
// degrees a second gives the nominal sensitivity (2 x 256, within 2 %) on both axes, a weaker
// one falls below the lower limit; at rest, the zero rate lies within the record's band.
TEST(img_gyro_cal, the_boards_gyro_record_passes_the_fitted_gyros_figures)
{
    const gyro_cal_cfg_t cfg = gyro_cal_cfg_from(BOARD_GYRO);
    struct Case {
        const char* name;
        double peak_dps;
        bool passed;
    } cases[] = {{"the station's shaker", 10, true}, {"a shaker at 4 degrees a second", 4, false}};
    constexpr uint32_t SECONDS = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> x(SECONDS * 1000), y(SECONDS * 1000);
        for (size_t i = 0; i < x.size(); ++i) {
            const double phase = 2 * std::numbers::pi * 5 * double(i) / 1000.0;
            x[i] = uint16_t(sim::gyro_counts(c.peak_dps * std::cos(phase)));
            y[i] = uint16_t(sim::gyro_counts(-c.peak_dps * std::sin(phase)));
        }
        std::array<uint32_t, GYRO_REC_WORDS> rec{};
        EXPECT_EQ(gyro_cal_peak(x, y, SECONDS, cfg, rec), c.passed);
        if (c.passed) {
            EXPECT_NEAR(double(rec[GYRO_REC_SENSE_X]), 512, 512 * 0.02);
            EXPECT_NEAR(double(rec[GYRO_REC_SENSE_Y]), 512, 512 * 0.02);
        }
    }
    const std::vector<uint16_t> rest(SECONDS * 1000, uint16_t(sim::gyro_counts(0)));
    std::array<uint32_t, GYRO_REC_WORDS> rec{};
    EXPECT_TRUE(gyro_cal_zero_rate(rest, rest, cfg, rec));
    EXPECT_EQ(rec[GYRO_REC_MEAN_X], uint32_t(sim::GYRO_ZERO_COUNTS * 256));
}
