// The adaptive JPEG quality estimator of the stills.
#include "src/mw/rec/rec_quality.h"

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_geometry.h"

namespace {

// Two points of expected size against scene measure: (28, 5578) and (116, 9002), a slope of 3424 /
// 88, about 39 per unit of measure.
constexpr int64_t LINE_X0 = 28, LINE_Y0 = 5578, LINE_X1 = 116, LINE_Y1 = 9002;
constexpr mw_cmd_t SENSOR_STATISTICS = 0xb600087du;
constexpr mw_cmd_t SENSOR_INPUT_STATUS = 0xb6000812u;
constexpr int STAT_TRIES = 60;
constexpr RELTIM STAT_WAIT_MS = 10;
// The sensor's statistics record: u16 value count, then the values.
constexpr uint32_t STAT_VALUES_MAX = 256;
// The sensor command fills this through a raw address, so the order and widths of the fields must
// stay as they are.
struct stat_rec_t {
    uint16_t count;
    uint16_t values[STAT_VALUES_MAX];
};

} // namespace

uint8_t pl_interp_u8(uint32_t n, const uint8_t* values, const uint16_t* limits, uint32_t x)
{
    if (n == 0)
        return 0;
    uint32_t i = 0;
    // Stops at the first limit not below x, so both tables must rise together: a falling value
    // would wrap the unsigned dv.
    while (i < n && limits[i] < x)
        ++i;
    if (i == n)
        return values[n - 1];
    if (i == 0)
        return values[0];
    const uint32_t dv = uint32_t(values[i] - values[i - 1]);
    const uint32_t dl = uint32_t(limits[i] - limits[i - 1]);
    if (dl == 0)
        return values[i];
    // Steps back from the upper value, rounded to nearest: x = 462 gives 55 - (5 * 19 + 18) / 37 =
    // 52.
    return uint8_t(values[i] - (dv * (limits[i] - x) + dl / 2) / dl);
}

uint8_t pl_interp_line(uint32_t x, uint32_t n, const uint8_t* values, const uint16_t* limits, uint32_t target)
{
    const int64_t dx = LINE_X1 - LINE_X0, dy = LINE_Y1 - LINE_Y0;
    const int64_t xx = int64_t(x);
    // Division truncates toward zero, so each side of LINE_X0 works on a non-negative distance to
    // round alike: x = 0 gives 5578 - 1089 = 4489.
    const int64_t expected = xx > LINE_X0 ? LINE_Y0 + (dy * (xx - LINE_X0) + dx / 2) / dx
                                          : LINE_Y0 - (dy * (LINE_X0 - xx) + dx / 2) / dx;
    // The line reaches 0 only for scenes far below any the sensor measures: the best quality then.
    if (expected <= 0)
        return n ? values[n - 1] : 0;
    // The limits are in 1024ths of the expected size. The product needs 64 bits, and a ratio too
    // big for 32 is capped so that it lands past the last limit instead of wrapping to a low
    // quality.
    const uint64_t t = uint64_t(target) * 1024 / uint64_t(expected);
    return pl_interp_u8(n, values, limits, t > 0xffffffffu ? 0xffffffffu : uint32_t(t));
}

uint32_t rec_scene_measure(const uint16_t* values, uint32_t n, uint32_t width, uint32_t height)
{
    if (n == 0 || width == 0 || height == 0)
        return 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += values[i];
    return uint32_t(sum / n * 1024 / width * 1024 / height);
}

int rec_jpeg_quality_estimate(uint32_t target, uint8_t* quality, const uint8_t** table, uint32_t* count)
{
    stat_rec_t stat{};
    const auto out = reinterpret_cast<mw_arg_t>(&stat);
    // Running out of tries, after about 600 ms, is no error: the estimate goes on with what the
    // record holds, and a count of 0 gives measure 0.
    for (int i = 0; i < STAT_TRIES; ++i) {
        if (mw_img_sensor_cmd(SENSOR_STATISTICS, out, 0) >= 0 && stat.count > 0 && stat.values[0] != 0)
            break;
        dly_tsk(STAT_WAIT_MS);
    }
    uint8_t status[64] = {};
    rec_still_input_t in{};
    if (mw_img_sensor_cmd(SENSOR_INPUT_STATUS, reinterpret_cast<mw_arg_t>(status), 0) >= 0)
        in = rec_still_input_of(status);
    // The count comes from the sensor, so it is capped to keep the sum inside the array.
    const uint32_t n = stat.count > STAT_VALUES_MAX ? STAT_VALUES_MAX : stat.count;
    const uint32_t measure = rec_scene_measure(stat.values, n, in.second_w, in.second_h);
    if (table)
        *table = REC_QUALITY_VALUES;
    if (count)
        *count = REC_QUALITY_STEPS;
    if (quality)
        *quality = pl_interp_line(measure, REC_QUALITY_STEPS, REC_QUALITY_VALUES, REC_QUALITY_LIMITS, target);
    return 0;
}
