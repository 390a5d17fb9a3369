// The second AF engine's start and what it takes from the lens type: the configuration word, the
// statistics shifts, the search-range routine and the threshold routine.
#include <algorithm>
#include <cstdlib>

#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace af_b {

namespace {

struct lens_type_row_t {
    uint8_t lens_type; // 0: any other
    uint32_t config_word;
    std::array<uint8_t, 4> shifts; // centre a^2, centre b^2, window a^2, window b^2
    uint16_t tracking_limit, look_ahead, brightness_divisor, jump_threshold, min_range;
    range_kind range;
    thresholds_kind thresholds;
    uint8_t tuning_b, tuning_c; // the second and last tuning values (the first is 64 for every type)
};
constexpr lens_type_row_t LENS_TYPES[] = {
    {9, 0x33300001, {6, 6, 7, 7}, 680, 8, 6, 6, 12, range_kind::m15, thresholds_kind::a, 4, 30},
    {8, 0x33300001, {6, 6, 7, 7}, 680, 8, 6, 6, 12, range_kind::m4, thresholds_kind::a, 4, 30},
    {11, 0x05500001, {6, 6, 7, 7}, 0, 8, 6, 6, 12, range_kind::m4, thresholds_kind::a, 4, 30},
    {10, 0x33300000, {6, 6, 7, 7}, 680, 10, 6, 16, 10, range_kind::m5, thresholds_kind::b, 4, 30},
    {0, 0x01000001, {3, 3, 3, 3}, 10000, 100, 8, 16, 12, range_kind::full, thresholds_kind::c, 1, 0},
};

const lens_type_row_t& lens_type_row(uint8_t type)
{
    for (const lens_type_row_t& r : LENS_TYPES)
        if (r.lens_type == type)
            return r;
    return LENS_TYPES[std::size(LENS_TYPES) - 1];
}

int32_t margin(range_kind r) { return r == range_kind::m4 ? 4 : r == range_kind::m15 ? 15 : r == range_kind::m5 ? 5 : 0; }

// The per-mille and floor of the continuous search's drop threshold, by state, and the shares of
// the watching threshold. Types with routine b and c are left to this engine: they take routine
// a's structure, c with a larger share (its lenses' shallower peaks).
struct caf_thresholds_t {
    uint32_t full_pm, full_floor, infocus_pm, infocus_floor, watch_pm;
};
constexpr caf_thresholds_t CAF_A = {33, 12, 30, 10, 37};
constexpr caf_thresholds_t CAF_C = {45, 12, 40, 10, 45};

// K of the full search's step, by the zoom position: the wider the zoom, the larger the step over
// the focus range. From 928 to 1000 it follows the recent focus-value changes (at least 128).
uint32_t step_k(int32_t zoom, bool at60)
{
    if (zoom < 544)
        return at60 ? 768 : 1344;
    if (zoom < 776)
        return at60 ? 512 : 1216;
    if (zoom < 928)
        return at60 ? 448 : 1088;
    if (zoom <= 1000)
        return std::max<uint32_t>(128, (at60 ? 448 : 1088) * 100 / (100 + g.ratios.fv_per_unit));
    return 64;
}

void caf_thresholds(const caf_thresholds_t& t)
{
    const uint32_t s = g.stat_shift;
    const bool at60 = g.rate_in_use == 60;
    const bool luma_moves = 3 * g.ratios.w_luma > g.ratios.w_band1;
    const bool restart = g.gain != g.gain_prev || g.ratios.scene1 > 0;
    switch (g.state) {
    case 2: {
        g.frames_per_step = 0;
        if (restart)
            g.reversals = 0;
        if (g.reversals)
            g.frames_per_step = 1;
        g.threshold = std::max<uint32_t>(t.full_floor, uint32_t(uint64_t(g.peak_fv) * (t.full_pm + s) / 1000));
        const uint32_t floor = luma_moves ? 128 : 64;
        const int64_t range = std::max<int64_t>(int64_t(g.full_hi) - g.full_lo, 1);
        const int64_t into = std::clamp<int64_t>(int64_t(g.pos) - g.full_lo, 0, range);
        const uint32_t v = uint32_t((64 + into * step_k(g.zoom, at60) / range) /
                                    std::max<uint32_t>(1, g.ratios.fv_per_unit / 2));
        g.step = std::max(floor, v) / 64;
        break;
    }
    case 4:
        g.frames_per_step = uint16_t(std::min<uint32_t>(g.ratios.scene2 / 10, at60 ? 2 : 1));
        if (restart)
            g.reversals = 0;
        g.threshold = std::max<uint32_t>(t.infocus_floor, uint32_t(uint64_t(g.peak_fv) * (t.infocus_pm + s) / 1000));
        g.step = luma_moves ? (at60 ? 2 : 3) : 1;
        break;
    case 6:
        g.frames_per_step = uint16_t(at60 ? g.level_value : g.level_value / 2);
        g.scene_limit = s + 5;
        g.threshold = uint32_t(uint64_t(g.ref_fv) * (t.watch_pm + s + g.brightness) / 1000);
        break;
    default: return;
    }
    g.step *= std::max<uint16_t>(g.step_unit, 1);
    log_steps(g.state == 2 ? "C-FSP" : g.state == 4 ? "C-IFS" : "C-WT");
}

} // namespace

void apply_range(uint8_t kind)
{
    const auto [e1, e2, e3, e4] = g.e;
    if (g.range == range_kind::full) {
        g.full_hi = g.upper = e1;
        g.full_lo = g.lower = e2;
    } else {
        const int32_t m = margin(g.range);
        g.full_hi = e1;
        g.full_lo = e2 - m;
        switch (kind) {
        case 0: g.upper = e1, g.lower = e2 - m; break;
        case 1: g.upper = e4, g.lower = e2 - m; break;
        case 2: g.upper = g.lower = e2; break;
        case 3: g.upper = e1, g.lower = e3; break;
        default: break;
        }
    }
    // Never past the lens's own ends.
    g.upper = std::clamp(g.upper, g.clamp_lo, g.clamp_hi);
    g.lower = std::clamp(g.lower, g.clamp_lo, g.clamp_hi);
}

void run_thresholds()
{
    if (g.mode == 1) {
        caf_thresholds(g.thresholds == thresholds_kind::c ? CAF_C : CAF_A);
        return;
    }
    if (g.mode != 2)
        return;
    // The single search: per mille of the peak (at least 30) and the step, coarse and fine; the
    // end's fixed threshold for the success test.
    const bool c = g.thresholds == thresholds_kind::c;
    uint32_t per_mille = 0;
    switch (g.state) {
    case 1: per_mille = c ? 45 : 65, g.step = c ? 8 : 12; break;
    case 3: per_mille = c ? 40 : 60, g.step = 4; break;
    case 4: g.threshold = AF_B_SAF_END_THRESHOLD; return;
    default: return;
    }
    g.threshold = std::max<uint32_t>(30, uint32_t(uint64_t(g.peak_fv) * per_mille / 1000));
    g.step *= std::max<uint16_t>(g.step_unit, 1);
}

} // namespace af_b

using namespace af_b;

int af_b_start(af_context_t& ctx)
{
    af_b_reset();
    lens_info_t info{};
    lens_get_info(&info);
    g.lens_type = info.lens_id;
    g.default_speed = std::max<uint16_t>(info.focus_speed, 1);
    g.second_speed = std::max<uint16_t>(info.zoom_speed, 1);
    g.step_unit = std::max<uint16_t>(info.focus_ustep, 1);
    g.clamp_lo = int32_t(std::min(info.focus_inf, info.focus_upend));
    g.clamp_hi = int32_t(std::max(info.focus_inf, info.focus_upend));
    // The shutter limits under which a move needs a settle frame: the sensor's shutter indices of
    // the 60, 30 and 15 frames-a-second flicker-free steps.
    ov2710_agc_config_t agc{};
    if (ov2710_get_agc_config(&agc) == 0)
        g.shutter_limits = {agc.idx_120hz, agc.idx_60hz, agc.idx_30hz};
    // The sensor's own records: the mode index of its video-input configuration (byte 1, the
    // sensor's identity byte; byte 0 is the input's kind), the status byte and frame rate of the
    // mode it runs; and the image pipeline's sensor mode.
    ov2710_vin_cfg_t vin{};
    if (ov2710_get_vin_config(&vin) == 0)
        g.mode_index = vin.defaults[1];
    img_get_sensor_mode_id(&g.pipe_mode);
    ov2710_mode_status_t st{};
    if (ov2710_get_mode_status(&st) == 0) {
        g.mode_status = st.mode;
        g.mode_rate = st.current_fps;
    }
    g.stat_shift = g.mode_status == 18 ? 6 : 8;
    const lens_type_row_t& row = lens_type_row(g.lens_type);
    g.config_word = row.config_word;
    g.shifts = row.shifts;
    g.brightness_divisor = row.brightness_divisor;
    g.jump_threshold = row.jump_threshold;
    g.min_range = row.min_range;
    g.range = row.range;
    g.tracking_limit = row.tracking_limit;
    g.look_ahead = row.look_ahead;
    g.zoom_lo = int32_t(std::min(info.zoom_wide, info.zoom_tele));
    g.zoom_hi = int32_t(std::max(info.zoom_wide, info.zoom_tele));
    // The focus table: the curves the lens has at its wide end (zoom tracking walks no further).
    g.curves = 0;
    while (g.curves < AF_B_MAX_CURVES && lens_get_focus_table_entry(g.curves, g.zoom_lo) != LENS_FOCUS_CURVE_END)
        ++g.curves;
    g.thresholds = row.thresholds;
    g.tuning = {64, row.tuning_b, row.tuning_c};
    ctx.word = g.config_word;
    return 0;
}
