// What the AE tests share: a fresh AE and image state on a fresh machine, the board's sensor as
// the AE reads it, a grid of tile lumas, and a small model of the sensor for closed loops.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/image/img_state.h"
#include "tests/support/core_log_lines.h"

namespace ae_test {

// The board's sensor: 2048 shutter indices at 128 an EV, AGC 0..96 at 16 an EV, model 27.
inline ae_sensor_t board_sensor(uint16_t fps = 30)
{
    ae_sensor_t s{};
    s.fps = fps;
    s.model = 27;
    s.shutter_count = 2048;
    s.sht_per_ev = 128;
    s.t240 = 1268, s.t200 = 1234, s.t120 = 1140, s.t100 = 1106, s.t60 = 1012, s.t50 = 978, s.t30 = 884, s.t4 = 512;
    s.agc_per_ev = 16;
    s.agc_max = 96;
    s.agc_min = 1;
    s.agc_cfg0 = 2048, s.agc_cfg1 = 128;
    return s;
}

// The image state as the AE meets it: a 12 x 8 grid of 160 x 135 tiles, video kind, the AE table
// configuration of the car recorder (36 dB AGC, no digital gain), mains fixed at `mains`.
inline void image_defaults(uint8_t flicker_setting = 2)
{
    img_state_t& s = img_state();
    s.ae_tile_video = {0, 0, 160, 135, 12, 8, 0, 0, 0, 0, 0, 0};
    s.tile_count = 96;
    s.cur_kind = s.req_kind = IMG_KIND_VIDEO;
    s.capture_flags = 0;
    s.sensor_mode = 1;
    s.ae_cfg = {};
    s.ae_cfg.ctrl[1] = flicker_setting;
    for (unsigned k = 0; k < 4; k++)
        s.ae_cfg.max_agc_db[k] = 36, s.ae_cfg.max_dgain_db[k] = 0;
    s.tuning16 = 0;
    s.exp_video = {};
}

inline void fill_tiles(uint16_t y)
{
    for (unsigned i = 0; i < IMG_TILES_MAX; i++)
        img_state().tile_y_rgb[i] = y;
}

// A fresh machine (for the log), the AE and image state at power-on, the board's sensor.
inline void run(const std::function<void()>& body, uint16_t fps = 30, uint8_t flicker_setting = 2)
{
    sim::run_in_task([&] {
        img_state_reset();
        ae_reset_state();
        std::copy(AE_ISO_THRESHOLDS_DEFAULT.begin(), AE_ISO_THRESHOLDS_DEFAULT.end(), ae_iso_thresholds().begin());
        const ae_sensor_t s = board_sensor(fps);
        ae_sensor_override(&s);
        image_defaults(flicker_setting);
        body();
        ae_sensor_override(nullptr);
    });
}

inline std::string mark()
{
    static int n = 0;
    const std::string m = "--- ae test mark " + std::to_string(++n) + " ---";
    printk("%s", m.c_str());
    return m;
}
inline bool logged(const std::string& m, const std::string& line)
{
    for (const std::string& l : core_log_after(m))
        if (l.find(line) != std::string::npos)
            return true;
    return false;
}

// Exposure as the sensor takes it: time x analogue gain x digital gain, relative to 1 s at unity.
inline double exposure_of(const ae_info_t& r)
{
    const double t = 4.0 * std::exp2(-double(r.sht) / 128);
    const double g = std::exp2((96.0 - r.agc) / 16) * r.dgain / 1024.0;
    return t * g;
}

// A uniform grey scene on the sensor: the tile luma is proportional to light x exposure, clipped
// at the statistics' 14 bits; the exposure written reaches the picture `latency` frames later.
struct sensor_model_t {
    double k = 307.0; // tile luma per lux-second: 1000 lux at 1/120 s, unity gain gives 2558
    unsigned latency = 1;
    std::deque<ae_info_t> pipe;
    uint16_t luma(double lux, const ae_info_t& r) const
    {
        return uint16_t(std::min(16383.0, std::floor(k * lux * exposure_of(r))));
    }
    // One frame: the statistics of what the sensor exposed, the 3A step's AE half, the result
    // applied. Returns what the frame's picture measured (tile luma / 16).
    uint32_t frame(double lux, ae_result_t& res)
    {
        img_state_t& s = img_state();
        pipe.push_back(s.exp_video);
        while (pipe.size() > latency + 1)
            pipe.pop_front();
        const uint16_t y = luma(lux, pipe.front());
        fill_tiles(y);
        res.video = s.exp_video;
        res.still = s.exp_still;
        res.changed = 0;
        ae_control(&res);
        if (res.changed)
            s.exp_video = res.video;
        return y / 16u;
    }
};

} // namespace ae_test
