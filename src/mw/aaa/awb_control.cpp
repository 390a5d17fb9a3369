// The AWB control loop: once a frame it estimates the white point, falls back to the presets when
// no white is found, applies the colour preference and moves the applied gains towards the
// estimate, fast after a scene change and slowly while the scene stays; still and flash pictures
// get their gains once.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_api.h"

namespace {

// An index into the preset gains, used when a flash picture finds no white and when a still
// picture is taken with flash.
constexpr unsigned FLASH_PRESET = 8;
// Counts failed estimates, not frames: each failure also sets a wait of 4, so one failure covers
// five calls and 61 of them take about 305.
constexpr unsigned NO_WHITE_FRAMES = 61;
constexpr uint8_t STARTUP_FRAMES = 12;

// Table values are stored low byte first and are joined bytewise, so an odd offset does no harm.
uint16_t get16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
std::span<const uint8_t, AWB_TABLE_SIZE> table() { return img_param_block().subspan<PB_AWB_TABLE, AWB_TABLE_SIZE>(); }

int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
// Clamping before the cast keeps a large product at 0xffff instead of letting it wrap to a small
// gain.
uint16_t sat16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 0xffff)); }

bool still_capture(uint8_t s) { return s == IMG_KIND_STILL || s == IMG_KIND_STILL_PREVIEW; }

uint8_t flash_byte() { return uint8_t(img_state().exp_still.flash); }

// The return value can be ignored: on a bad record the factors are set to 1024, which leaves gains
// unchanged.
void load_calibration()
{
    uint8_t raw[24];
    img_get_wb_cal(raw);
    uint16_t rec[12];
    for (unsigned i = 0; i < 12; i++)
        rec[i] = uint16_t(raw[2 * i] | raw[2 * i + 1] << 8);
    awb_calibration_factors(rec);
}

img_wb_gain_t mode_preset(uint8_t mode)
{
    // A mode beyond the presets falls back to preset 0, so the index stays in range.
    return awb_preset_gains()[mode < AWB_PRESETS ? mode : 0];
}

// The colour preference scales (R, B; 128 = 1.0) for an estimated R gain.
std::pair<int32_t, int32_t> preference(int32_t r)
{
    const auto t = table();
    const int32_t low[2] = {t[AWB_T_PREFERENCE], t[AWB_T_PREFERENCE + 1]};
    const int32_t mid[2] = {t[AWB_T_PREFERENCE + 2], t[AWB_T_PREFERENCE + 3]};
    const int32_t high[2] = {t[AWB_T_PREFERENCE + 4], t[AWB_T_PREFERENCE + 5]};
    const awb_state_t& s = awb_state();
    const int32_t t0 = s.low2.r, t1 = s.low.r, t2 = s.high2.r, t3 = s.high.r;
    // Both callers have already established x0 < r <= x1, so the divisor is positive. With a =
    // 128, b = 120, x0 = 1000, x1 = 1200 and r = 1100 the scale is 128 - 8 * 100 / 200 = 124.
    auto lerp = [r](const int32_t* a, const int32_t* b, int32_t x0, int32_t x1) {
        if (x1 <= x0)
            return std::pair<int32_t, int32_t>{b[0], b[1]};
        return std::pair<int32_t, int32_t>{a[0] + (b[0] - a[0]) * (r - x0) / (x1 - x0),
                                           a[1] + (b[1] - a[1]) * (r - x0) / (x1 - x0)};
    };
    if (r <= t0)
        return {low[0], low[1]};
    if (r <= t1)
        return lerp(low, mid, t0, t1);
    if (r <= t2)
        return {mid[0], mid[1]};
    if (r <= t3)
        return lerp(mid, high, t2, t3);
    return {high[0], high[1]};
}

// The adaptive speed after a large change or a scene change (the speed byte 128).
void adaptive_speed(int32_t d, int32_t change)
{
    awb_state_t& s = awb_state();
    awb_config_t& c = awb_config();
    // While c.first is clear, a band sets its higher speed, a starting stability and a short wait;
    // once it is set, the band only uses the lower speed. Only the farthest band sets the flag,
    // and awb_control clears it when the distance to neutral grows.
    auto first_time = [&](int32_t stability, int16_t speed, int16_t later) {
        if (!c.first) {
            s.stability = stability;
            c.speed = speed;
            s.wait_frames = 4;
        } else {
            c.speed = later;
        }
    };
    if (d > s.dist1) {
        first_time(100, 9, 4);
        c.first = 1;
    } else if (d > s.dist2) {
        first_time(70, 6, 3);
    } else if (d > s.dist2 * 3 / 4) {
        // The bands scale with dist2: for dist2 = 400 they begin above 400, 300 and 200, so d =
        // 350 lands here.
        first_time(40, 4, 2);
    } else if (d > s.dist2 / 2) {
        first_time(20, 3, 2);
    } else {
        c.first = 0;
        if (change > s.prev_change_120) {
            s.stability = 0;
        } else {
            // More than ten identical changes in a row count as a standstill and add 42 at a time:
            // from 0 the sum goes 42, 84, 126, 168, giving speeds 2, 3, 4, 5. Otherwise it takes
            // sixty estimates to leave speed 2.
            s.stability += s.equal_changes > 10 ? 42 : 1;
        }
        if (s.stability >= 60) {
            if (s.stability < 100) {
                c.speed = 3;
            } else if (s.stability < 140) {
                c.speed = 4;
            } else if (s.stability < 180) {
                c.speed = 5;
                // Raised to 180 so that the next increase, even by 1, reaches the last step; there
                // the sum is held at 200.
                s.stability = 180;
            } else {
                c.speed = 8;
                s.stability = 200;
            }
        } else {
            c.speed = 2;
        }
    }
}

} // namespace

// The record works both ways: video holds the applied gains on entry and is moved in place,
// still_request is read, and still is written only when a still or flash gain is ready. Waits are
// counted in calls, so the function has to run once a frame.
void awb_control(awb_result_t* result)
{
    awb_state_t& s = awb_state();
    awb_config_t& c = awb_config();
    const uint8_t ae_scene = ae_params().scene;
    const auto t = table();

    // 1.
    result->changed = 0;
    // Reported before the early returns below, so a waiting frame still shows the current state.
    result->still_done = s.still_done;
    uint8_t k = 0, sub = 0;
    uint16_t flags = 0;
    img_get_pipeline_mode(&k, &sub, &flags);
    const uint8_t sensor_mode = img_state().sensor_mode;

    // 2. A new sensor mode starts from the gains it has.
    if (sensor_mode != c.loop_sensor_mode || c.sensor_reset) {
        c.sensor_reset = 0;
        c.loop_sensor_mode = sensor_mode;
        // Start-up goes on at once; afterwards five calls pass before the next estimate.
        s.wait_frames = s.startup < STARTUP_FRAMES ? 0 : 5;
        result->changed = 1;
        c.still_kind = 0;
        return;
    }
    // 3.
    if (k == IMG_KIND_STILL || k == IMG_KIND_STILL_PREVIEW)
        return;
    const bool flash_picture = k == IMG_KIND_PREFLASH && sub == IMG_KIND_PREFLASH;
    const bool still = still_capture(sub);
    if (flash_picture)
        s.wait_frames = 0;
    if (still) {
        // The flag flips on each still call and every second one drops the wait. With the flag at
        // 0 and a wait of 5, the first call counts down to 4 and the second estimates.
        if (c.still_kind) {
            c.still_kind = 0;
            s.wait_frames = 0;
        } else {
            c.still_kind = 1;
        }
    }
    if (s.wait_frames) {
        s.wait_frames--;
        return;
    }
    // 4.
    img_wb_gain_t& applied = result->video;
    // A zero gain would hold the product with G at zero and spoil the blend, so unset channels
    // start at 1.0.
    if (!applied.r)
        applied.r = 1024;
    if (!applied.g)
        applied.g = 1024;
    if (!applied.b)
        applied.b = 1024;
    // Must come before the estimate, which works on gains corrected by these factors.
    load_calibration();

    // 5. The estimate, relative to G = 1024.
    img_wb_gain_t est = applied;
    int found = 1;
    const uint8_t mode = t[AWB_T_MODE];
    switch (t[AWB_T_METHOD]) {
    case AWB_GREY_WORLD:
        found = awb_grey_world(&est) == 0;
        break;
    case AWB_WHITE_ZONES: {
        // Each mode has a pair of bytes, first zone and zone count; an unknown mode uses the
        // automatic pair.
        size_t at = AWB_T_RANGES + 2 * (mode < AWB_MODES ? mode : 0);
        const uint8_t fb = flash_byte();
        if (mode == 0 && flash_picture && fb >= 1 && fb <= 199)
            at = AWB_T_FLASH_RANGE;
        found = awb_white_zones(t[at], t[at + 1], &est) == 0;
        break;
    }
    // The estimate stays equal to the applied gains and counts as found, so the later steps still
    // run on it.
    case AWB_NONE:
        break;
    case AWB_ONE_PUSH:
        awb_one_push_measure();
        s.wait_frames = 4;
        result->changed = 0;
        return;
    default:
        return;
    }
    // 6.
    const uint8_t settle = (sensor_mode == 11 || sensor_mode == 12) ? t[AWB_T_SETTLE_FAST] : t[AWB_T_SETTLE];
    const uint32_t fps = ae_status().fps ? ae_status().fps : 30;
    // The settle byte is in frames at 30 fps, which keeps the time constant: 6 becomes 12 calls at
    // 60 fps and 3 at 15 fps. Several branches below replace this wait.
    s.wait_frames = uint16_t(settle * fps / 30);

    // 7. No white: presets, or the video gains for a still picture.
    if (!found) {
        if (flash_picture) {
            est = awb_preset_gains()[FLASH_PRESET];
        } else if (still) {
            s.wait_frames = 0;
            result->changed = 0;
            // The fourth miss settles for the video gains, so a still picture can't wait forever.
            // The counter is shared with the video branch, so misses counted there count here too.
            if (++s.no_white > 3) {
                result->still = applied;
                s.still_done = 1;
                s.no_white = 0;
            }
            result->still_done = s.still_done;
            return;
        } else {
            s.wait_frames = 4;
            if (s.no_white < NO_WHITE_FRAMES) {
                s.no_white++;
                // The first three misses of start-up put the preset straight into the video gains,
                // without blending.
                if (s.startup < 3) {
                    result->video = mode_preset(mode);
                    result->changed = 1;
                    s.startup++;
                }
                return;
            }
            s.no_white = 0;
            est = mode_preset(mode);
            result->changed = 1;
        }
    } else {
        s.no_white = 0;
    }

    // 8. Distance to neutral; a scene moving away from it starts afresh.
    const int32_t d = iabs(1024 - est.r) + iabs(1024 - est.b);
    c.prev_dist = c.cur_dist;
    c.cur_dist = d;
    // Clearing the flag lets adaptive_speed use its higher speeds again.
    if (d > c.prev_dist)
        c.first = 0;
    // Compares with the previous estimate, so it must run before measured is overwritten.
    if ((iabs(int32_t(est.r) - c.measured.r) > 30 || iabs(int32_t(est.b) - c.measured.b) > 30) && !c.first)
        s.stability = 0;
    c.measured = est;

    // 9. Colour preference by colour temperature, and the scene's own scales.
    const bool warm_scene = ae_scene == 4 || ae_scene == 7;
    c.scene_r = warm_scene ? 1064 : 1024;
    c.scene_b = warm_scene ? 1044 : 1024;
    const auto [rs, bs] = preference(est.r);
    // The combined scale is cut to whole 1/128 steps first: for R = 1500, rs = 130 and scene 1064
    // it is 135, giving 1500 * 135 / 128 = 1582.
    const int32_t r1 = int32_t(int64_t(est.r) * (rs * c.scene_r / 1024) / 128);
    const int32_t b1 = int32_t(int64_t(est.b) * (bs * c.scene_b / 1024) / 128);
    // G is never steered here; the estimate is relative to 1024, so the results are scaled by g /
    // 1024.
    const int32_t g = applied.g;

    // 10. Still capture.
    if (still) {
        img_wb_gain_t face{sat16(r1), 1024, sat16(b1)};
        awb_face_still(&face);
        s.stability = 0;
        result->changed = 0;
        s.wait_frames = 0;
        if (!result->still_request) {
            result->still_done = s.still_done;
            return;
        }
        // Once done, the still gains stay fixed until the video path clears the flag.
        if (!s.still_done) {
            const uint8_t fb = flash_byte();
            if (fb == 0 || fb > 200) {
                // The clamp to 1..8 keeps the divisor above zero and the sum inside the ring.
                const uint8_t want = std::clamp<uint8_t>(c.still_avg_frames, 1, AWB_STILL_RING);
                s.still_ring[s.still_samples % AWB_STILL_RING] = {sat16(int64_t(g) * face.r / 1024), uint16_t(g),
                                                                   sat16(int64_t(g) * face.b / 1024)};
                if (++s.still_samples >= want) {
                    uint32_t sr = 0, sg = 0, sb = 0;
                    for (unsigned i = 0; i < want; i++)
                        sr += s.still_ring[i].r, sg += s.still_ring[i].g, sb += s.still_ring[i].b;
                    result->still = {uint16_t(sr / want), uint16_t(sg / want), uint16_t(sb / want)};
                    s.still_done = 1;
                    printk("----------- AWB : %d,%d,%d", result->still.r, result->still.g, result->still.b);
                }
            } else {
                const img_wb_gain_t p8 = awb_preset_gains()[FLASH_PRESET];
                // Below L' the flash preset is mixed two to one with the measured gains: 1800 and
                // 1200 give 1600.
                if (face.r < s.low2.r)
                    result->still = {uint16_t((2 * p8.r + c.measured.r) / 3), uint16_t((2 * p8.g + c.measured.g) / 3),
                                     uint16_t((2 * p8.b + c.measured.b) / 3)};
                else
                    result->still = p8;
                s.still_done = 1;
            }
        }
        result->still_done = s.still_done;
        return;
    }

    // 11. Flash picture.
    if (flash_picture) {
        s.stability = 0;
        s.still_done = 1;
        result->changed = 0;
        const uint8_t fb = flash_byte();
        if (fb >= 1 && fb <= 99) {
            img_wb_gain_t sg{sat16(int64_t(g) * r1 / 1024), uint16_t(g), sat16(int64_t(g) * b1 / 1024)};
            // Without white the estimate is already the flash preset, so the colour factors (Q10)
            // are applied only to a measured one.
            if (found) {
                const size_t row = AWB_T_FLASH_COLOUR + 6 * std::min<unsigned>(s.flash_row, AWB_FLASH_ROWS - 1);
                sg = {sat16(int64_t(sg.r) * get16(t, row) / 1024), sat16(int64_t(sg.g) * get16(t, row + 2) / 1024),
                      sat16(int64_t(sg.b) * get16(t, row + 4) / 1024)};
            }
            result->still = sg;
            printk("-------FLASH : %d, AWB : %d,%d,%d", fb, sg.r, sg.g, sg.b);
        }
        result->still_done = s.still_done;
        return;
    }

    // 12. Video: move the applied gains towards the estimate.
    s.still_done = 0;
    // Only the video path resets the still count, so the next still picture fills the ring from
    // slot 0.
    s.still_samples = 0;
    const int32_t change = iabs(r1 - applied.r) + iabs(b1 - applied.b);
    // This and the next line need the previous change, so c.change is updated after them.
    s.equal_changes = change == c.change ? s.equal_changes + 1 : 0;
    s.prev_change_120 = c.change * 120 / 100;
    c.change = change;
    if (ae_scene == c.last_ae_scene && change < 80) {
        s.stability = 0;
        // Near the target the speed climbs by 3 here and by 1 more below. At 64 the step takes
        // over the whole target, and the next such call leaves the gains alone.
        if (c.speed > 63) {
            result->still_done = s.still_done;
            return;
        }
        c.speed = int16_t(std::min(c.speed + 3, 64));
        s.startup = STARTUP_FRAMES;
        result->changed = 1;
    } else {
        if (ae_scene != c.last_ae_scene) {
            c.change = 200;
            s.startup = 0;
            c.last_ae_scene = ae_scene;
        }
        result->changed = 1;
        if (t[AWB_T_SPEED] == 128)
            adaptive_speed(d, c.change);
        else
            c.speed = int16_t(t[AWB_T_SPEED]);
    }
    if (c.change < 120 && c.speed < 64)
        c.speed++;
    if (s.startup < STARTUP_FRAMES) {
        if (s.startup < 3)
            c.speed = 32;
        else
            c.speed = int16_t(c.speed + (11 - s.startup) * (32 - c.speed) / 8);
        s.stability = 200;
        s.startup++;
        s.wait_frames = 4;
    }
    const int32_t speed = std::clamp<int32_t>(c.speed, 0, 64);
    // A blend in 64ths: g = 1024, r1 = 1600, applied 1200 and speed 16 give (16 * 1600 + 48 *
    // 1200) / 64 = 1300.
    const int64_t new_r = (speed * (int64_t(g) * r1 / 1024) + (64 - speed) * int64_t(applied.r)) / 64;
    const int64_t new_b = (speed * (int64_t(g) * b1 / 1024) + (64 - speed) * int64_t(applied.b)) / 64;
    result->video = {sat16(new_r), uint16_t(g), sat16(new_b)};
    if (s.log)
        printk("----awb_first_flg:%d, new_speed:%d, awb:%d,%d,%d", s.startup, int(c.speed), result->video.r,
               result->video.g, result->video.b);
    // 13.
    result->still_done = s.still_done;
}

int awb_iq_command(int argc, char** argv)
{
    // The count is tested first, so argv[3] is read only when it was passed.
    if (argc > 3 && std::strcmp(argv[3], "video") == 0) {
        awb_state().log ^= 1;
        return 0;
    }
    return -1;
}
