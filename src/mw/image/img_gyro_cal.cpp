// The gyro calibration's figures (see img_gyro_cal.h). The gyro's limits come in millivolts over
// the ADC's 2500 mV reference; the samples are kept x 256 as the stabiliser keeps them.
#include "src/mw/image/img_gyro_cal.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace {

// Turns raw ADC samples of two gyro axes into record words and pass or fail verdicts. The
// zero-rate path compares each axis's mean and deviation with limits converted from millivolts,
// while the sensitivity comes either from the extreme samples or from the areas between zero
// crossings. No state is kept between calls: the caller owns the record, and a step writes just
// its own words into it. Sealing belongs last, because the stored sum covers whatever the six
// results hold at that moment.
constexpr uint64_t SCALE = uint64_t(1) << 18;
constexpr uint32_t REFERENCE_MV = 2500, DEFAULT_DURATION_S = 10, RESULTS = 6;

// Mean and deviation x 256, truncated.
struct moments_t {
    uint32_t mean, dev;
};
// Divides by n, not n - 1: the samples 999 and 1001 give a deviation of 1, returned as 256. The
// span must not be empty, which gyro_cal_zero_rate checks first.
moments_t moments(std::span<const uint16_t> s)
{
    double sum = 0, sq = 0;
    for (uint16_t v : s) {
        sum += v;
        sq += double(v) * v;
    }
    const double n = double(s.size()), mean = sum / n;
    // Rounding can take the difference just below zero when the samples hardly vary; the clamp
    // keeps the square root from giving NaN.
    const double var = std::max(sq / n - mean * mean, 0.0);
    return {uint32_t(mean * 256), uint32_t(std::sqrt(var) * 256)};
}

} // namespace

gyro_cal_limits_t gyro_cal_limits(const gyro_cal_cfg_t& c)
{
    if (c.ratio_den == 0 || c.ratio_num == 0)
        return {};
    const uint64_t num = c.ratio_num, den = c.ratio_den;
    // SCALE is 1024 ADC steps x 256, so 2000 mV at ratio 1 become 209715, about 819 counts x 256.
    // The noise limit comes in quarter millivolts, hence 10000 = 4 x 2500: 20 gives 524, about 2
    // counts.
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
    // Relies on the six result words being consecutive; the axis and set-up words stay outside the
    // sum.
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
    // Stored before the verdict, so a failed step still shows what was measured.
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
    // Half the peak-to-peak difference is the amplitude, and x 2500 / 1024 turns counts into
    // millivolts. With ratio and divisor 1, a difference of 400 counts gives 488.28, returned as
    // 125000.
    const double sense = (top - bottom) * REFERENCE_MV * cfg.ratio_den / cfg.ratio_num / 1024 / 2 / cfg.peak_divisor;
    return int64_t(sense * 256);
}

bool gyro_cal_peak(std::span<const uint16_t> x, std::span<const uint16_t> y, uint32_t duration_s,
                   const gyro_cal_cfg_t& cfg, std::span<uint32_t, GYRO_REC_WORDS> rec)
{
    const int64_t sx = gyro_cal_peak_sensitivity(x, duration_s, cfg);
    const int64_t sy = gyro_cal_peak_sensitivity(y, duration_s, cfg);
    // The largest samples never average below the smallest, so a negative value can only be the -1
    // of a refusal. Testing both axes before storing keeps the two old words when either is
    // refused.
    if (sx < 0 || sy < 0)
        return false;
    rec[GYRO_REC_SENSE_X] = uint32_t(sx);
    rec[GYRO_REC_SENSE_Y] = uint32_t(sy);
    const int64_t lower = int64_t(cfg.sense_lower) * 256;
    return sx > lower && sy > lower;
}

namespace {

uint32_t peak_to_peak(std::span<const uint16_t> s)
{
    // On an empty span minmax_element returns the end iterator, which must not be dereferenced.
    if (s.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    return uint32_t(*hi - *lo);
}

struct half_cycle_t {
    int64_t area = 0;
    int64_t length = 0;
    // An unfilled slot has length 0 and counts as 0, which avoids 0 / 0 and lets the averaging
    // below stop at it.
    double per_sample() const { return length ? double(area) / double(length) : 0.0; }
};

} // namespace

gyro_shaker_result_t gyro_cal_shaker(std::span<const uint16_t> x, std::span<const uint16_t> y, uint32_t duration_s,
                                     uint32_t freq_hz, uint32_t ampl, uint32_t period_ms, const gyro_cal_cfg_t& cfg,
                                     std::span<uint32_t, GYRO_REC_WORDS> rec)
{
    gyro_shaker_result_t r;
    // A swing of ampl / 100 covered in half a cycle, 1 / (2 x freq_hz) s, is a mean rate of 2 x
    // ampl / 100 x freq_hz: 100 at 5 Hz gives 10. The zero test also catches freq_hz 0 before it
    // is used as a divisor.
    const int64_t expected = int64_t(2.0 * (double(ampl) / 100.0) * double(freq_hz));
    if (expected == 0) {
        r.amplitude_error = true;
        return r;
    }
    if (cfg.ratio_num == 0 || cfg.ratio_den == 0)
        return r;
    const uint32_t duration = duration_s ? duration_s : DEFAULT_DURATION_S;
    const uint32_t period = period_ms ? period_ms : 1;
    const size_t cycles = size_t(duration) * freq_hz;
    // The expected half cycle in samples: 5 Hz at 1 ms gives 200 / 2 = 100.
    const int64_t half = int64_t(1000 / freq_hz / (2 * period));

    const bool use_y = peak_to_peak(y) >= peak_to_peak(x);
    // Written ahead of the sample check, so the axis word changes even when no sensitivity
    // follows.
    rec[GYRO_REC_AXIS] = use_y ? 1 : 0;
    const std::span<const uint16_t> samples = use_y ? y : x;
    if (samples.empty() || cycles == 0)
        return r;

    // The zero level: the mean of the shaker's C highest and C lowest samples.
    std::vector<uint16_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const size_t c = std::min(cycles, sorted.size());
    const int64_t top = std::accumulate(sorted.begin(), sorted.begin() + ptrdiff_t(c), int64_t(0)) / int64_t(c);
    const int64_t bottom = std::accumulate(sorted.end() - ptrdiff_t(c), sorted.end(), int64_t(0)) / int64_t(c);
    const int64_t zero = (top + bottom) / 2;
    std::vector<int64_t> s(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        s[i] = int64_t(samples[i]) - zero;

    // Half cycles between counted zero crossings; never more than the slots the cycles give.
    std::vector<half_cycle_t> halves(4 * cycles);
    size_t recorded = 0;
    double mean_sum = 0;
    int64_t last = -1;
    for (size_t i = 1; i < s.size(); ++i) {
        const int64_t a = s[i - 1], b = s[i];
        int64_t at = -1;
        if (a == 0 && b == 0) {
            ++r.double_zeros;
        } else if (b == 0) {
            // A step from zero to a non-zero sample is no new crossing, since the zero was taken
            // when it was reached.
            at = int64_t(i);
        } else if ((a < 0 && b > 0) || (a > 0 && b < 0)) {
            // Takes whichever sample lies nearer zero: -3 then 5 picks the -3, and a tie picks the
            // later one.
            at = std::llabs(a) < std::llabs(b) ? int64_t(i - 1) : int64_t(i);
        }
        // With half = 100, a crossing less than 50 samples after the last counted one is noise. It
        // leaves last alone, so the distance keeps running from the counted crossing.
        if (at < 0 || (last >= 0 && at - last < half / 2))
            continue;
        // The first crossing only sets the start, so the partial swing before it is left out. When
        // half / 2 is 0 two steps can pick the same sample, and at > last drops that empty
        // stretch.
        if (last >= 0 && at > last && recorded < halves.size()) {
            half_cycle_t h;
            for (int64_t k = last; k < at; ++k)
                h.area += s[size_t(k)];
            h.length = at - last;
            mean_sum += std::abs(h.per_sample());
            halves[recorded++] = h;
        }
        last = at;
    }
    r.half_cycles = unsigned(recorded);
    if (recorded == 0)
        return r;
    const double mean = mean_sum / double(recorded);
    int64_t len_sum = 0;
    for (size_t i = 0; i < recorded; ++i)
        len_sum += halves[i].length;
    // A shaker at twice the given frequency yields 50 and the warning, which does not affect
    // passed. If half is 0 the percentage is 0 and warns too.
    const int64_t pct = half ? len_sum / int64_t(recorded) * 100 / half : 0;
    r.freq_warning = pct < 85 || pct > 115;

    // Unfilled slots have area 0 and sort between the positive and the negative half cycles.
    std::sort(halves.begin(), halves.end(), [](const half_cycle_t& p, const half_cycle_t& q) { return p.area > q.area; });
    auto average = [&](auto first, auto end) {
        double sum = 0;
        size_t n = 0;
        // Walks inwards from one end and stops at the first half cycle weaker than three quarters
        // of the mean, so weak swings do not dilute the figure.
        for (auto it = first; it != end && std::abs(it->per_sample()) >= 0.75 * mean; ++it, ++n)
            sum += it->per_sample();
        return n ? sum / double(n) : 0.0;
    };
    const double high = average(halves.begin(), halves.end());
    const double low = -average(halves.rbegin(), halves.rend());
    auto to_rate = [&](double v) {
        return v * REFERENCE_MV * cfg.ratio_den / cfg.ratio_num / 1024 / double(expected);
    };
    r.sense = int64_t((to_rate(high) + to_rate(low)) / 2 * 256);
    // A negative figure is stored as 0 instead of wrapping to a huge word; r.sense keeps the sign.
    rec[use_y ? GYRO_REC_SENSE_Y : GYRO_REC_SENSE_X] = uint32_t(std::max<int64_t>(r.sense, 0));
    r.passed = int64_t(cfg.sense_lower) * 256 < r.sense && r.sense < int64_t(cfg.sense_upper) * 256;
    return r;
}
