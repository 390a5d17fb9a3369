// The gyro calibration's figures (see img_gyro_cal.h). The gyro's limits come in millivolts over
// the ADC's 2500 mV reference; the samples are kept x 256 as the stabiliser keeps them.
#include "src/mw/image/img_gyro_cal.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace {

constexpr uint64_t SCALE = uint64_t(1) << 18;
constexpr uint32_t REFERENCE_MV = 2500, DEFAULT_DURATION_S = 10, RESULTS = 6;

// Mean and deviation x 256, truncated.
struct moments_t {
    uint32_t mean, dev;
};
moments_t moments(std::span<const uint16_t> s)
{
    double sum = 0, sq = 0;
    for (uint16_t v : s) {
        sum += v;
        sq += double(v) * v;
    }
    const double n = double(s.size()), mean = sum / n;
    const double var = std::max(sq / n - mean * mean, 0.0);
    return {uint32_t(mean * 256), uint32_t(std::sqrt(var) * 256)};
}

} // namespace

gyro_cal_limits_t gyro_cal_limits(const gyro_cal_cfg_t& c)
{
    if (c.ratio_den == 0 || c.ratio_num == 0)
        return {};
    const uint64_t num = c.ratio_num, den = c.ratio_den;
    return {(c.zero_lower_mv * SCALE * num / REFERENCE_MV) / den, (c.zero_upper_mv * SCALE * num / REFERENCE_MV) / den,
            num * c.noise_qmv * SCALE / 10000 / den};
}

uint32_t gyro_cal_samples(uint32_t duration_s, uint32_t period_ms)
{
    return (duration_s ? duration_s : DEFAULT_DURATION_S) * 1000 / (period_ms ? period_ms : 1);
}

void gyro_cal_seal(std::span<uint32_t, GYRO_REC_WORDS> rec)
{
    rec[GYRO_REC_COUNT] = RESULTS;
    uint32_t sum = 0;
    for (unsigned i = GYRO_REC_MEAN_X; i <= GYRO_REC_SENSE_Y; ++i)
        sum += rec[i];
    rec[GYRO_REC_SUM] = sum;
}

bool gyro_cal_zero_rate(std::span<const uint16_t> x, std::span<const uint16_t> y, const gyro_cal_cfg_t& cfg,
                        std::span<uint32_t, GYRO_REC_WORDS> rec)
{
    if (x.empty() || y.empty())
        return false;
    const moments_t mx = moments(x), my = moments(y);
    rec[GYRO_REC_MEAN_X] = mx.mean;
    rec[GYRO_REC_MEAN_Y] = my.mean;
    rec[GYRO_REC_STD_X] = mx.dev;
    rec[GYRO_REC_STD_Y] = my.dev;
    const gyro_cal_limits_t l = gyro_cal_limits(cfg);
    auto inside = [&](uint32_t m) { return l.low < m && m < l.high; };
    return inside(mx.mean) && inside(my.mean) && mx.dev < l.noise && my.dev < l.noise;
}

int64_t gyro_cal_peak_sensitivity(std::span<const uint16_t> samples, uint32_t duration_s, const gyro_cal_cfg_t& cfg)
{
    if (samples.empty() || cfg.ratio_num == 0 || cfg.ratio_den == 0 || cfg.peak_divisor == 0)
        return -1;
    std::vector<uint16_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // The peaks of 2 x duration shaker cycles; never more than the samples hold.
    const size_t k = std::min<size_t>(2 * size_t(duration_s ? duration_s : DEFAULT_DURATION_S), sorted.size());
    const double top = std::accumulate(sorted.begin(), sorted.begin() + ptrdiff_t(k), 0.0) / double(k);
    const double bottom = std::accumulate(sorted.end() - ptrdiff_t(k), sorted.end(), 0.0) / double(k);
    const double sense = (top - bottom) * REFERENCE_MV * cfg.ratio_den / cfg.ratio_num / 1024 / 2 / cfg.peak_divisor;
    return int64_t(sense * 256);
}

bool gyro_cal_peak(std::span<const uint16_t> x, std::span<const uint16_t> y, uint32_t duration_s,
                   const gyro_cal_cfg_t& cfg, std::span<uint32_t, GYRO_REC_WORDS> rec)
{
    const int64_t sx = gyro_cal_peak_sensitivity(x, duration_s, cfg);
    const int64_t sy = gyro_cal_peak_sensitivity(y, duration_s, cfg);
    if (sx < 0 || sy < 0)
        return false;
    rec[GYRO_REC_SENSE_X] = uint32_t(sx);
    rec[GYRO_REC_SENSE_Y] = uint32_t(sy);
    const int64_t lower = int64_t(cfg.sense_lower) * 256;
    return sx > lower && sy > lower;
}
