// The two numbers the ADJ tables are looked up by, in 1/1024 EV: the AGC index (how much gain,
// long exposure included, the picture carries) and the EV index (how dark the scene is).
#include <algorithm>

#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// The gain and shutter index scales read together, so that one index calculation uses one set of
// values.
struct sensor_units_t {
    uint32_t agc_per_ev, agc_max, sht_per_ev;
    ov2710_agc_config_t cfg;
};

sensor_units_t sensor_units()
{
    ov2710_gain_range_t range{};
    ov2710_get_status(&range);
    sensor_units_t s{range.steps_per_octave, range.index_max, 0, {}};
    ov2710_get_agc_config(&s.cfg);
    s.sht_per_ev = s.cfg.steps_per_ev;
    // A sensor that reports no scale would divide by zero: count one step per EV instead.
    s.agc_per_ev = std::max<uint32_t>(s.agc_per_ev, 1);
    s.sht_per_ev = std::max<uint32_t>(s.sht_per_ev, 1);
    return s;
}

uint32_t units_per_ev() { return ae_cfg().adj_units_per_ev; }

uint16_t current_fps()
{
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    return st.current_fps;
}

// A rate not listed, 60 included, takes the 60 Hz index.
uint16_t reference_for(const ov2710_agc_config_t& c, uint16_t fps)
{
    switch (fps) {
    case 2: return c.idx_half_second; // the 1/4-s index
    case 15: return c.idx_15hz;       // 1/30 s
    case 25: return c.idx_25hz;       // 1/50 s
    case 30: return c.idx_30hz;       // 1/60 s
    case 50: return c.idx_50hz;       // 1/100 s
    case 100: return c.idx_100hz;     // 1/200 s
    case 120: return c.idx_120hz;     // 1/240 s
    default: return c.idx_60hz;       // 1/120 s
    }
}

// Uses the live AE status, not the record the caller is converting.
uint32_t under_units()
{
    const ae_status_t& s = ae_status();
    return adj_under_units(s.target, s.luma, s.clamped);
}

} // namespace

uint16_t adj_reference_shutter(uint16_t fps)
{
    ov2710_agc_config_t c{};
    ov2710_get_agc_config(&c);
    return reference_for(c, fps);
}

// A lower agc index means more gain, so the units count down from agc_max: one EV below it gives
// units_per_ev().
uint16_t adj_gain_units(const ae_info_t* rec)
{
    const sensor_units_t s = sensor_units();
    const uint32_t u = units_per_ev();
    // The cap keeps the unsigned subtraction below from wrapping.
    const uint32_t g = std::min<uint32_t>(rec->agc, s.agc_max);
    uint32_t units = u * (s.agc_max - g) / s.agc_per_ev;
    if (rec->dgain > 1024 && g < s.agc_max) {
        const auto up = ae_up_128();
        uint32_t k = 1;
        // Stops at the first entry above dgain, so k - 1 is the last step reached; 128 steps make
        // one EV.
        while (k <= AE_K128 && up[k] <= rec->dgain)
            k++;
        units += (u * (k - 1)) >> 7;
    }
    return uint16_t(std::min<uint32_t>(units, 0xffff));
}

uint16_t adj_under_units(uint32_t target, uint32_t luma, uint8_t clamped)
{
    if (clamped != 1 || target <= luma)
        return 0;
    // The floor of 8 bounds the shortfall for a nearly black picture.
    const uint64_t y = std::max<uint32_t>(luma, 8);
    const auto down = ae_down_128();
    int k = AE_K128;
    // Walks back from the deepest step until the scaled target is no longer below the luma; k can
    // end at -1, which the clamp lifts to 0.
    while (k >= 0 && y > ((uint64_t(target) * down[unsigned(k)]) >> 10))
        k--;
    k = std::clamp(k, 0, 384); // at most three EV
    // Beyond two EV, rounds to the nearest quarter EV (32 steps): 300 becomes 288, or 2304 units
    // at 1024 per EV.
    if (k > 256)
        k = (k + 16) & ~31;
    return uint16_t(uint32_t(k) * units_per_ev() / 128);
}

uint16_t adj_agc_index(const ae_info_t* rec)
{
    const sensor_units_t s = sensor_units();
    uint32_t index = adj_gain_units(rec);
    const uint16_t ref = reference_for(s.cfg, current_fps());
    // Only a shutter index below the frame rate's reference adds units; the test also keeps the
    // unsigned difference from wrapping.
    if (rec->sht < ref)
        index += units_per_ev() * (ref - rec->sht) / s.sht_per_ev;
    index += under_units();
    return uint16_t(std::min<uint32_t>(index, 0xffff));
}

uint16_t adj_ev_index(const ae_info_t* rec)
{
    const sensor_units_t s = sensor_units();
    const int32_t u = int32_t(units_per_ev());
    // Signed, because a shutter index above the fixed 30 Hz reference subtracts. With no gain
    // units, the reference itself gives 7 EV and two EV above it gives 5.
    int32_t index = adj_gain_units(rec) + u * (int32_t(s.cfg.idx_30hz) - int32_t(rec->sht)) / int32_t(s.sht_per_ev) +
                    7 * u;
    // Floored before the under-exposure units are added, so a negative sum cannot cancel them.
    index = std::max(index, 0) + int32_t(under_units());
    return uint16_t(std::min(index, 0xffff));
}
