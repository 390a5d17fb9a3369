// The white-balance calibration correction: factors from the calibration record, applied to the
// tile gains before they are classified.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/awb.h"

namespace {

uint32_t gain_of(uint16_t channel, uint16_t g) { return 1024u * g / channel; }

} // namespace

int awb_calibration_factors(std::span<const uint16_t, 12> rec)
{
    awb_state_t& s = awb_state();
    const bool any_zero = std::find(rec.begin(), rec.end(), 0) != rec.end();
    if (any_zero) {
        for (unsigned i = 0; i < 2; i++)
            s.cal_r[i] = s.cal_b[i] = 1024, s.cal_pr[i] = s.cal_pb[i] = 0;
        // A camera never calibrated holds an empty record: nothing to correct, nothing wrong.
        const bool empty = std::all_of(rec.begin(), rec.end(), [](uint16_t v) { return v == 0; });
        if (!empty)
            printk("----*****---- WB calibration value error ----*****----");
        return -1;
    }
    // Measurements: {R, G, B} of the golden unit under lights 1 and 2, then of this unit.
    for (unsigned light = 0; light < 2; light++) {
        const uint16_t* golden = rec.data() + 3 * light;
        const uint16_t* unit = rec.data() + 6 + 3 * light;
        const uint32_t gr_golden = gain_of(golden[0], golden[1]), gb_golden = gain_of(golden[2], golden[1]);
        const uint32_t gr_unit = gain_of(unit[0], unit[1]), gb_unit = gain_of(unit[2], unit[1]);
        s.cal_pr[light] = int32_t(gr_golden);
        s.cal_pb[light] = int32_t(gb_golden);
        s.cal_r[light] = gr_golden ? int32_t(gr_unit * 1024 / gr_golden) : 1024;
        s.cal_b[light] = gb_golden ? int32_t(gb_unit * 1024 / gb_golden) : 1024;
    }
    return 0;
}

uint32_t awb_calibrated_gain(unsigned channel, uint32_t gain)
{
    const awb_state_t& s = awb_state();
    const int32_t* f = channel ? s.cal_b : s.cal_r;
    const int32_t* p = channel ? s.cal_pb : s.cal_pr;
    // The factor of the light whose gain lies lower holds at and below it, the other one at and
    // above its own; in between the factor follows the gain linearly.
    const unsigned lo = p[0] <= p[1] ? 0 : 1, hi = 1 - lo;
    const int64_t x = gain;
    int64_t factor = 0;
    if (x <= p[lo] || p[lo] == p[hi])
        factor = f[lo];
    else if (x >= p[hi])
        factor = f[hi];
    else
        factor = f[lo] + (f[hi] - f[lo]) * (x - p[lo]) / (p[hi] - p[lo]);
    return uint32_t(std::max<int64_t>(0, x * factor / 1024));
}
