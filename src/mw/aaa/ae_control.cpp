// The AE control loop, once a frame: the luma statistic against the target, the EV index walked
// towards it with table steps, a dead band with hysteresis, jumps for far-off scenes and settling
// pauses; the still exposure averaged over a few frames; the calibration's test sweeps.
#include <algorithm>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_state.h"
#include "src/mw/aaa/flicker_detect.h"

namespace {

ae_state_t& st() { return ae_st(); }

// The gain sweep's AGC list: eight positions an AGC index, 1 to 96.
uint16_t agc_sweep(unsigned p) { return uint16_t(std::min(p / 8 + 1, 96u)); }
// Ninety-six AGC indices of eight positions each: position 767 is the last one and gives 767 / 8 +
// 1 = 96.
inline constexpr unsigned SWEEP_LEN = 768;

// A sweep position: wrapping over the whole range, or kept in a band of the range.
int32_t sweep_next(int32_t p, bool wrap, int32_t band_start, int32_t band_len, int32_t n)
{
    p++;
    if (wrap)
        return p > n - 1 ? 0 : p;
    if (p < band_start || p >= band_start + band_len || p > n - 1)
        return std::clamp(band_start, 0, std::max(n - 1, 0));
    return p;
}

// Sets the next sweep exposure and returns the frames to pause before the following one, which
// ae_control stores in wait_frames. Modes 2 and 3 cover the whole range and use the test value as
// that pause; from mode 4 on the value is the band length in units of 128 positions and the pause
// is 3.
uint8_t gain_sweep(ae_result_t* res)
{
    ae_state_t& s = st();
    const ae_sensor_t& sn = ae_sensor_cached();
    const unsigned m = s.test_mode, v = s.test_value;
    const uint32_t y = ae_luma_stat(0) / 16;
    // The ratio is the width of one AGC index in sweep positions: 128 shutter steps and 16 AGC
    // steps per EV give 8, as in agc_sweep. The max guards the division against zero.
    const int32_t n = std::min<int32_t>(sn.agc_max * (sn.sht_per_ev / std::max<uint16_t>(sn.agc_per_ev, 1)), SWEEP_LEN);
    // Mode 5 starts at 128, mode 9 at 640. Modes 10 and 11 would start at 768 and 896, past the
    // range, so the clamp holds them at n - 1.
    s.sweep_pos[0] = sweep_next(s.sweep_pos[0], m - 2 < 2, int32_t(m - 4) * 128, int32_t(v) * 128, n);
    const unsigned p = unsigned(std::clamp<int32_t>(s.sweep_pos[0], 0, SWEEP_LEN - 1));
    ae_info_t r = res->video;
    r.agc = agc_sweep(p);
    r.dgain = 1024;
    r.sht = sn.t120;
    r.iris = 0;
    ae_set_iso(&r);
    res->video = r;
    res->changed = 1;
    ae_cfg().gain_sweep_agc = r.agc, ae_cfg().gain_sweep_dgain = r.dgain;
    printk("-- ae_luma_stat = %5d,agc_index = %5d,dgain = %5d ---", int(y), r.agc, r.dgain);
    return uint8_t(m <= 3 ? v : 3);
}

// Varies the shutter at the largest AGC index (least gain) with the iris field at 0. Modes 12 and
// 13 wrap over the whole range; from 14 on the band starts m - 14 EV in and is as many EV long as
// the test value.
uint8_t shutter_sweep(ae_result_t* res)
{
    ae_state_t& s = st();
    const ae_sensor_t& sn = ae_sensor_cached();
    const unsigned m = s.test_mode, v = s.test_value;
    const int32_t c = sn.sht_per_ev;
    const uint32_t y = ae_luma_stat(0) / 16;
    const int32_t n = c == 128 ? 576 : 256;
    s.sweep_pos[1] = sweep_next(s.sweep_pos[1], m <= 13, int32_t(m - 14) * c, int32_t(v) * c, n);
    const int32_t p = std::max<int32_t>(s.sweep_pos[1], 0);
    ae_info_t r = res->video;
    // With other step counts per EV the shutter stays as it is in the video record.
    if (c == 128 || c == 64) {
        // The sweep runs to the shortest time the sensor has and stays there.
        const int32_t last = std::max<int32_t>(sn.shutter_count - 1, 1);
        r.sht = uint16_t(std::min<int32_t>((c == 128 ? 1600 : 768) + p, last));
    }
    // Without a fine table, or past its end, the digital gain falls back to 1024.
    r.dgain = s.fine_table && p < s.fine_len ? uint16_t(s.fine_table[p]) : 1024;
    r.agc = sn.agc_max;
    r.iris = 0;
    ae_set_iso(&r);
    res->video = r;
    res->changed = 1;
    ae_cfg().sht_sweep_agc = r.agc, ae_cfg().sht_sweep_dgain = r.dgain;
    printk("-- ae_luma_stat = %5d, sht_idx = %5d, dgain = %5d ---", int(y), r.sht, r.dgain);
    return 10;
}

// The EV bias applied to a target: doubled or halved a whole EV at a time, then the sixteenths.
uint32_t biased(uint32_t T, int16_t b)
{
    const int whole = std::abs(b) / 16;
    for (int i = 0; i < whole; i++)
        T = b > 0 ? T * 2 : T / 2;
    // For b = -40 the loop halves twice, 160 to 80 to 40, and entry 8 of the down table does the
    // rest. Negating b first keeps the index positive.
    const uint32_t frac = b >= 0 ? ae_up_16()[unsigned(b % 16)] : ae_down_16()[unsigned(-b % 16)];
    return uint32_t(uint64_t(T) * frac / 1024);
}

// Moves the smoothed target one step a call, at most 8 down or 6 up. Each step is smaller than the
// difference that selects it, or equal at 1, so it cannot overshoot: from 300 towards 160 it goes
// 292, 284, 276, then 272.
void smooth_target(uint32_t T)
{
    int32_t& sm = st().target_smooth;
    const int32_t diff = sm - int32_t(T);
    if (diff > 0)
        sm -= diff > 120 ? 8 : diff > 60 ? 4 : diff > 30 ? 2 : 1;
    else if (diff < 0)
        sm += -diff > 120 ? 6 : -diff > 60 ? 4 : -diff > 30 ? 2 : 1;
    sm = std::max(sm, 0);
}

bool still_sub(uint8_t sub) { return sub == 4 || sub == 2; }

// A still picture's error averaged over the configured frames, then its exposure computed once.
void still_path(ae_result_t* res, uint8_t kind, uint16_t e, uint32_t Y, uint32_t T)
{
    ae_state_t& s = st();
    ae_still_face_priority(&Y, &T);
    const int16_t d = ae_ratio_to_steps(T, Y);
    // The flash decision uses this frame's error alone, not the average.
    s.flash_decision = ae_flash_decision(d, res->still);
    res->changed = 0;
    s.wait_frames = 0;
    if (!s.still_done) {
        // Seeded with the current records, so an entry that ae_still_exposure leaves alone is
        // copied back unchanged.
        ae_info_t out[5] = {res->still, res->bracket[0], res->bracket[1], res->bracket[2], res->bracket[3]};
        if (s.still_count < AE_STILL_AVG_MAX)
            s.still_avg[s.still_count++] = d;
        const unsigned frames = std::clamp<unsigned>(ae_cfg().still_avg_frames, 1, AE_STILL_AVG_MAX);
        // With three frames and errors 10, 14 and 12, the first two frames write provisional
        // exposures at e + 10 and e + 14; the third writes e + 36 / 3 = e + 12 and sets
        // still_done, after which the records are no longer touched.
        if (s.still_count >= frames) {
            int32_t sum = 0;
            for (unsigned i = 0; i < s.still_count; i++)
                sum += s.still_avg[i];
            ae_still_exposure(kind, int32_t(e) + sum / s.still_count, out);
            s.still_done = 1;
            if (ae_params().flash_mode == 2 && s.flash_decision == 250)
                printk("-----------ae: flash forced in a bright scene: no strobe, still taken without flash");
            printk("-----------ae_luma_stat=%3d, ev_idx=%3d, agc=%3d, shutter=%3d, iris=%3d, dgain=%3d", int(Y),
                   out[0].ev, out[0].agc, out[0].sht, out[0].iris, out[0].dgain);
        } else {
            ae_still_exposure(kind, int32_t(e) + d, out);
        }
        res->still = out[0];
        for (unsigned i = 0; i < 4; i++)
            res->bracket[i] = out[i + 1];
    }
    res->done = s.still_done;
}

} // namespace

// Runs in a fixed order: pending reapplication and sensor mode reset, pauses, test sweeps, target
// and statistic, flicker detection, stills, then the video loop. Many branches return early, so
// state set before a return carries over to the next frame.
void ae_control(ae_result_t* res)
{
    ae_state_t& s = st();
    ae_config_t& cfg = ae_cfg();
    ae_status_t& status = ae_status();
    ae_params_t& prm = ae_params();
    const ae_sensor_t& sn = ae_sensor_cached();
    const ae_layout_t& lay = ae_layout();

    res->changed = 0;
    res->done = s.still_done;
    uint16_t e = res->video.ev;
    uint8_t kind = 0, sub = 0;
    uint16_t flags = 0;
    img_get_pipeline_mode(&kind, &sub, &flags);
    const uint8_t sensor_mode = img_state().sensor_mode;

    // Stands ahead of the pause check, so a pending reapplication is written out even while the
    // loop is waiting.
    if (s.reapply > 0) {
        res->changed = 1;
        ae_exposure_from_ev(0, e, &res->video);
        s.reapply--;
    }
    // Rebuilds the exposure from an index no lower than the native floor and drops the ramp state,
    // then returns without metering. With start_mode 1 a single pass is enough, whatever
    // reset_frames holds.
    if (sensor_mode != cfg.loop_sensor_mode || cfg.reset_frames) {
        res->changed = 1;
        cfg.loop_sensor_mode = sensor_mode;
        if (cfg.reset_frames)
            cfg.reset_frames--;
        e = std::max(e, lay.floor_native);
        ae_exposure_from_ev(1, e, &res->video);
        s.last_step = 0;
        s.accum = 0;
        res->still.flash = 0;
        s.flash_decision = 0;
        if (cfg.start_mode == 1)
            cfg.reset_frames = 0;
        return;
    }
    if (kind == 4 || kind == 2)
        return;
    // Still captures cancel a pause. Otherwise each call uses up one frame: a count of 3 skips
    // three frames and the fourth is metered.
    if ((kind == 3 && sub == 3) || still_sub(sub))
        s.wait_frames = 0;
    else if (s.wait_frames) {
        s.wait_frames--;
        return;
    }
    if (s.test_mode >= 2 && s.test_mode <= 11) {
        s.wait_frames = gain_sweep(res);
        return;
    }
    if (s.test_mode >= 12) {
        s.wait_frames = shutter_sweep(res);
        return;
    }

    ae_params_sync();
    cfg.luma_priority = prm.luma_priority;
    uint8_t meter;
    uint32_t T;
    if (s.test_mode == 1) {
        T = s.test_value;
        meter = 2;
    } else {
        // A scale of 1024 is unity; 512 would turn a target of 160 into 80.
        T = uint32_t(s.target_scale) * prm.target / 1024;
        meter = prm.metering;
    }
    smooth_target(T);
    T = uint32_t(s.target_smooth);
    uint32_t Y = ae_luma_stat(meter) / 16;
    s.target_raw = T;
    const int16_t b = prm.ev_bias;
    // The bias comes after smoothing, so a change of bias acts at once and target_smooth stays
    // free of it.
    T = biased(T, b);
    // One EV of bias (16) at 128 shutter steps per EV moves the threshold from 1000 to 1128.
    prm.bright_threshold =
        uint16_t(std::clamp<int32_t>(1000 + int32_t(b) * sn.sht_per_ev / 16, 0, lay.ev_max));
    if (uint16_t(b) != cfg.last_ev_bias) {
        cfg.tolerance = s.tol_near;
        cfg.last_ev_bias = uint16_t(b);
    }
    status.target = T;
    status.luma = Y;

    if (prm.flicker_setting == 0) {
        cfg.flicker_state = ae_flicker_step(cfg.flicker_state);
        // In these two states the frame ends here, before the still and video paths, so the loop
        // takes no exposure step.
        if (cfg.flicker_state == 11 || cfg.flicker_state == 22)
            return;
    }
    if (still_sub(sub)) {
        still_path(res, kind, e, Y, T);
        cfg.start_mode = 0;
        return;
    }
    // Sub-modes 2 and 4 have already left through still_path. What remains of this kind is exposed
    // from one frame's error and reported done at once; the bracket results are dropped.
    if (kind == 3) {
        res->changed = 0;
        s.wait_frames = 0;
        if (prm.flash_measure < 200) {
            const int16_t d = ae_ratio_to_steps(T, Y);
            ae_info_t out[5] = {res->still, res->bracket[0], res->bracket[1], res->bracket[2], res->bracket[3]};
            ae_still_exposure(kind, int32_t(e) + d, out);
            res->still = out[0];
        }
        s.still_done = 1;
        res->done = 1;
        cfg.start_mode = 0;
        return;
    }

    // Video.
    s.still_done = 0;
    s.still_count = 0;
    if (sn.agc_cfg0 == 2048 + 3 * sn.agc_cfg1) {
        const bool bright = e >= prm.bright_threshold + 2 * sn.sht_per_ev;
        const bool fine = ae_program_steps_per_ev() == 128;
        // Tolerances count program steps: at 128 per EV, 4 is 1/32 EV and 32 is 1/4 EV. Sensors
        // that fail the test above keep the tolerances they have.
        s.tol_near = bright ? (fine ? 32 : 8) : (fine ? 4 : 2);
        s.tol_far = fine ? 32 : 8;
    }
    int face = 0;
    if (prm.face_detect) {
        // May replace both Y and T, so the error and the thresholds below follow the face. A
        // result above 1 holds the exposure for this frame; 1 sets the pause at the end.
        face = ae_face_priority(meter, &Y, &T, cfg.face_first);
        cfg.face_first = 0;
        if (face > 1) {
            res->changed = 0;
            return;
        }
    }
    const int16_t d = ae_ratio_to_steps(T, Y);
    s.flash_decision = ae_flash_decision(d, res->video);
    res->still.flash = s.flash_decision;

    uint32_t hi1, lo1, hi2, lo2;
    if (s.test_mode == 1) {
        hi1 = 105 * T / 100, lo1 = 95 * T / 100, hi2 = 150 * T / 100, lo2 = 75 * T / 100;
    } else {
        // The outer pair lies half an EV from the target, the inner pair at the current tolerance.
        const unsigned half = ae_program_steps_per_ev() / 2;
        hi1 = uint32_t(uint64_t(T) * ae_step_gain(0, cfg.tolerance) / 1024);
        lo1 = uint32_t(uint64_t(T) * ae_step_gain(1, cfg.tolerance) / 1024);
        hi2 = uint32_t(uint64_t(T) * ae_step_gain(0, half) / 1024);
        lo2 = uint32_t(uint64_t(T) * ae_step_gain(1, half) / 1024);
    }
    // The ladder: a step index, a jump mode, or the dead band.
    const uint64_t y = Y, t = T;
    int idx = -1;
    bool converged = false;
    // Tests run from the extremes inwards and each relies on the earlier ones having failed. For a
    // target of 160, luma 1000 exceeds 960 and jumps, 500 gives index 3, 35 gives index 11 and 20
    // is below 160 / 6 = 26 and jumps.
    if (y > 6 * t)
        cfg.start_mode = 2;
    else if (y > 5 * t)
        idx = 5;
    else if (y > 4 * t)
        idx = 4;
    else if (y > 3 * t)
        idx = 3;
    else if (y > 2 * t)
        idx = 2;
    else if (y > hi2)
        idx = 1;
    else if (y > hi1)
        idx = 0;
    else if (t / 6 > y)
        cfg.start_mode = 3;
    else if (t / 5 > y)
        idx = 12;
    else if (y < t / 4)
        idx = 11;
    else if (t / 3 > y)
        idx = 10;
    else if (y < t / 2)
        idx = 9;
    else if (y < lo2)
        idx = 8;
    else if (y >= lo1)
        converged = true;
    else
        idx = 7;

    if (converged) {
        s.accum = 0;
        cfg.start_mode = 0;
        // The hysteresis: once settled, the wider tolerance applies until the luma leaves it, then
        // the near one applies until it settles again.
        cfg.tolerance = s.tol_far;
        // A third of a second, 10 frames at 30 fps. Flicker states below 20 get no pause, so the
        // detection is stepped every frame.
        if (cfg.flicker_state >= 20)
            s.wait_frames = uint8_t(status.fps * 10 / 30);
        res->done = s.still_done;
        res->changed = s.pending_change;
        ae_exposure_from_ev(0, e, &res->video);
        // Detection starts only from a settled exposure, with its frame counter at zero.
        if (prm.flicker_setting == 0 && cfg.flicker_state == 10) {
            printk("\n-----------Enable anti flicker detection -----------\n");
            flicker_detect_enable(1);
            status.flicker_frames = 0;
        }
        s.pending_change = 0;
        return;
    }

    cfg.tolerance = s.tol_near;
    s.pending_change = 0;
    int32_t delta;
    if (cfg.start_mode == 0) {
        const int32_t step = idx >= 0 ? s.step[unsigned(idx)] : 0;
        const int32_t speed = idx >= 0 ? s.speed[unsigned(idx)] : 1;
        // The accumulator ramps towards the table step: step 8 at speed 2 gives 2, 4, 6, 8. A
        // change of direction zeroes it first, so that frame moves nothing.
        if (int32_t(s.last_step) * step < 0)
            s.accum = 0;
        else if (s.accum > step)
            s.accum -= speed;
        else if (s.accum < step)
            s.accum += speed;
        s.last_step = int16_t(step);
        delta = s.accum;
    } else {
        // Jumps skip the ramp: an error of 480 steps moves the index by 20 in mode 3 and by 30 in
        // modes 1 and 2.
        delta = cfg.start_mode == 3 ? d / 24 : d / 16;
        s.accum = 0;
    }
    // Keeps the index within 16 bits, so the cast below cannot wrap.
    const int32_t e2 = std::clamp<int32_t>(int32_t(e) + delta, 0, 0xffff);
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    const int32_t L1 = lay.l1, L2 = lay.l2;
    // The pause depends on where the old or the new index lies, first match winning. With L1 = 700
    // and L2 = 1100, 701 to 1801 takes settle[1] and 1802 takes settle[2]; when both lie above
    // that, no pause is set.
    if (e2 < lay.floor_native || e < lay.floor_native)
        s.wait_frames = s.settle[0];
    else if (in(e2, L1 + 1, L1 + 1 + L2) || in(e, L1 + 1, L1 + 1 + L2))
        s.wait_frames = s.settle[1];
    else if (e2 == L1 + L2 + 2 || e == L1 + L2 + 2)
        s.wait_frames = s.settle[2];
    else if (in(e2, 0, L1))
        s.wait_frames = s.settle[0];
    ae_exposure_from_ev(0, uint16_t(e2), &res->video);
    res->done = s.still_done;
    // Replaces the settling pause by a sixth of a second, 5 frames at 30 fps.
    if (face == 1 && s.reapply == 0)
        s.wait_frames = uint8_t(status.fps * 5 / 30);
    res->changed = 1;
    // A jump lasts one frame; the next frame has to choose it again.
    cfg.start_mode = 0;
}
