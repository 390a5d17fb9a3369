/*
 * Calibrates the zoom offset and the focus offsets of two lens modules by stepping the lens upward
 * through focus and locating the peak of the focus value. Both modules run the same procedure,
 * steered by a module_t table, with the state of the run carried in a run_t. The first pass shifts
 * the zoom until the wide and tele peaks lie the nominal distance apart; the second sets the lens
 * up again, applies that shift and measures each calibration point. The searches never step
 * downward, so the lens must be placed below the expected peak first. Results are written to the
 * request only when both passes succeed.
 */
#include "src/mw/image/img_zoom_cal.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_mshutter_cal.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"

namespace {

// Marks a module without a stored zoom offset. calibrate() counts it as 0, since a correction
// added to the marker itself would give a false sum such as -277 + 3 = -274.
constexpr int32_t NO_STORED_OFFSET = -277;
constexpr uint8_t VIDEO_EXPOSURE = 1;

// What sets the two modules' procedures apart; units are focus units unless named steps.
struct module_t {
    // Also selects the behaviour the other fields do not describe, such as the exposure divisor
    // and the restart rule at the wide end.
    uint8_t lens_type;
    int nominal_reading;
    // The searches only climb, so start_focus has to lie below the wide peak. far_check is read
    // for type 11 alone.
    int32_t start_focus, far_check;
    // coarse_steps bounds the coarse search: 140 steps of 10 units cover at most 1400 units, 100
    // steps at most 1000. coarse_falls is how many falls confirm the peak.
    int coarse_steps, coarse_falls;
    bool coarse_below_90; // the coarse peak also needs the current value below 90 % of the maximum
    // How far below the coarse peak the fine search starts: three coarse steps for type 11, two
    // for type 12.
    int32_t back_off;
    int32_t zoom_up, zoom_down; // zoom steps between the wide and the tele pass
    // The wide to tele focus distance that find_zoom_offset() steers towards.
    int16_t nominal_diff;
    bool upwards; // every zoom change ends with an upward move (backlash)
};
constexpr module_t T11 = {.lens_type = 11, .nominal_reading = LENS_READ_NOMINAL_T11, .start_focus = 1450,
                          .far_check = 1956, .coarse_steps = 140, .coarse_falls = 4, .coarse_below_90 = false,
                          .back_off = 30, .zoom_up = 828, .zoom_down = 828, .nominal_diff = 716, .upwards = false};
// Type 12 goes up 655 zoom steps but down 660; an upward move of BACKLASH follows, so the return
// is -660 + 5 = -655 and still ends on the way up.
constexpr module_t T12 = {.lens_type = 12, .nominal_reading = LENS_READ_NOMINAL_T12, .start_focus = 1750,
                          .far_check = 1972, .coarse_steps = 100, .coarse_falls = 1, .coarse_below_90 = true,
                          .back_off = 20, .zoom_up = 655, .zoom_down = 660, .nominal_diff = 456, .upwards = true};
// BACKLASH counts zoom steps, COARSE_STEP focus units. FINE_COUNT is required of the rises and of
// the falls, so a short bump does not pass as the fine peak.
constexpr int32_t BACKLASH = 5, COARSE_STEP = 10, FINE_STEPS = 1000, FINE_COUNT = 6;

// past_end means the lens reached the top of its travel, not_found that the allowed steps ran out.
// A past_end is retried only for type 12 at the wide end.
enum class peak_result { found, not_found, past_end };

// One calibration run: the lens quantities, the exposure it keeps constant, the offset so far.
struct run_t {
    const module_t& m;
    bool log;
    int32_t u = 1, far = 0; // focus steps a unit; the highest focus position
    int32_t zoom_range = 0;
    int fspeed = 1, zspeed = 1;
    ae_info_t ae{};
    // Gain index and F-number at the start of the first pass. Each later gain is derived from this
    // pair and not from the previous gain, so rounding errors do not add up.
    int32_t agc0 = 0, fno0 = 0;
    int32_t z = 0; // zoom offset correction
    // Must be filled before set_up(), which overwrites the enables.
    img_aaa_enables_t saved{};
};


// The same one-element buffer carries the argument in and the reading out. A failure gives 0,
// which looks like a real reading of 0 unless ok is passed; ok is only ever cleared, so one flag
// can cover several reads.
int32_t read1(int kind, int32_t in, bool* ok = nullptr)
{
    std::array<int32_t, 1> v{in};
    const bool good = lens_get_reading(kind, v) == 0;
    if (ok)
        *ok = *ok && good;
    return good ? v[0] : 0;
}

// The target is limited to the travel, so callers may pass a sum that falls below 0 or above far.
// When the lens is already there it returns early, because the wait below is for a change from the
// old position.
void focus_to(const run_t& r, int32_t steps)
{
    const int32_t old = lens_cal_focus_pos();
    const int32_t target = std::clamp<int32_t>(steps, 0, r.far);
    if (target == old)
        return;
    lens_focus_to(target, r.fspeed);
    lens_cal_wait_focus_moved(uint32_t(old));
}
// A relative step upward. At the top of the travel it does nothing, which is why the searches test
// for the end themselves.
void focus_up(const run_t& r, int32_t steps)
{
    const int32_t old = lens_cal_focus_pos();
    if (old >= r.far)
        return;
    lens_focus_near(steps, r.fspeed);
    lens_cal_wait_focus_moved(uint32_t(old));
}
// Signed: up (towards tele) when positive.
void zoom_by(const run_t& r, int32_t steps)
{
    if (steps == 0)
        return;
    const int32_t old = lens_cal_zoom_pos();
    if (steps > 0)
        lens_zoom_in(steps, r.zspeed);
    else
        lens_zoom_out(-steps, r.zspeed);
    lens_cal_wait_zoom_moved(uint32_t(old));
}
// A change of the zoom offset: type 12 always ends on an upward move.
void zoom_change(const run_t& r, int32_t c)
{
    if (!r.m.upwards || c == 0) {
        zoom_by(r, c);
        return;
    }
    // For c = 3 the zoom goes 5 down and 8 up; for c = -2 it goes 7 down and 5 up. The moves add
    // up to c and the last one is upward.
    zoom_by(r, c < 0 ? c - BACKLASH : -BACKLASH);
    zoom_by(r, c < 0 ? BACKLASH : c + BACKLASH);
}

// 3A off but the AE, the lens to its start, 3A all off and the AF statistics on. -1 when the lens
// reports no focus travel or no focus unit, which no search can work with.
int set_up(run_t& r)
{
    const img_aaa_enables_t ae_only{.ae = 1, .awb = 0, .af = 0, .auto_adjust = 0, .ae_mode = 0, .awb_mode = 0,
                                    .af_mode = 0, .spare = 0};
    img_set_aaa_enables(&ae_only);
    img_dzoom_reset();
    lens_init();
    lens_cal_wait_motors_idle();
    img_zoom_info_t zi{};
    img_get_zoom_info(&zi);
    img_focus_info_t fi{};
    img_get_focus_info(&fi);
    // fine() divides by the focus unit, so 0 must not get through, and a travel of 0 would end
    // each search before its first measurement.
    if (fi.ustep == 0 || std::max(fi.range, fi.upend) == 0 || zi.range == 0) {
        printk("Lens calibration fail(lens)(%d %d %d)", int(fi.ustep), int(fi.upend), int(zi.range));
        return -1;
    }
    // The lens quantities are refreshed on each call, but r.z is left alone: the second pass
    // relies on the correction found by the first.
    r.u = fi.ustep;
    r.far = int32_t(std::min<uint32_t>(std::max(fi.range, fi.upend), INT32_MAX));
    r.zoom_range = int32_t(std::min<uint32_t>(zi.range, INT32_MAX));
    // The limit grows with the focus unit, for example 2400 steps at u = 4. A reported speed of 0
    // becomes 1.
    r.fspeed = std::clamp<int>(fi.speed, 1, 600 * r.u);
    r.zspeed = std::clamp<int>(zi.speed, 1, 600);
    // From here the exposure must stay fixed, or a change in brightness would alter the focus
    // values while they are being compared.
    const img_aaa_enables_t off{};
    img_set_aaa_enables(&off);
    img_set_aaa_stat_enable(1);
    return 0;
}

// The table belongs to the uncorrected zoom scale, so the correction is taken off first: at zoom
// position 106 with z = 6 the entry for 100 is read.
int32_t nominal(const run_t& r) { return read1(r.m.nominal_reading, lens_cal_zoom_pos() - r.z); }

// The F-number changes with the zoom: the gain makes up for it so that the focus values of two
// zoom positions compare.
void keep_exposure(run_t& r, bool first_stage)
{
    const int32_t f = read1(LENS_READ_FNO, lens_cal_zoom_pos());
    // For an F-number reading 48 above the start, the first stage of type 12 lowers the gain index
    // by 8, the other cases by 6. Negative differences round differently: -9 / 6 is -1, while -9
    // >> 3 is -2.
    const int32_t d = r.m.lens_type == 12 && first_stage ? (f - r.fno0) / 6 : (f - r.fno0) >> 3;
    r.ae.agc = uint16_t(std::max<int32_t>(r.agc0 - d, 0));
    img_set_exposure_info(VIDEO_EXPOSURE, &r.ae);
    if (r.log) {
        if (first_stage)
            printk("ae_info.agc_index = %d (%d %d) %d", int(r.ae.agc), int(f), int(r.fno0), int(d));
        else
            printk("ae_info.agc_index = %d (%d %d)", int(r.ae.agc), int(f), int(r.fno0));
    }
    dly_tsk(100);
    lens_cal_wait_motors_idle();
    dly_tsk(30);
}

struct peak_t {
    int32_t pos = 0; // steps
    int32_t a = 0, b = 0; // units: measured, offset from nominal
};

// Climbs in 10-unit steps until the focus value has risen and fallen again, then moves back below
// the peak, where fine() takes over. Without a peak the lens stays where the search ended.
peak_result coarse(const run_t& r, peak_t* out, bool step_log)
{
    const int32_t steps = COARSE_STEP * r.u, back = r.m.back_off * r.u;
    int fv0 = 0;
    lens_cal_hill_t h;
    for (int n = 0; n < r.m.coarse_steps; ++n) {
        const int32_t p = lens_cal_focus_pos();
        if (p >= r.far)
            return peak_result::past_end;
        const int fv = lens_cal_avg_fv();
        if (n == 0)
            fv0 = fv;
        // A rise or two at the start is noise until three in a row, or six steps, show the climb.
        if (!h.add(fv, p) && h.rises < 3 && n < 6)
            h.rises = 0;
        if (step_log)
            printk("zp: %d, fp: %d, fv: %d, fv_max: %d, fp_max: %d(coarse), cb_up: %d, cb_down: %d", int(lens_cal_zoom_pos()),
                   int(p), fv, h.max, int(h.peak), h.rises, h.falls);
        // The maximum must exceed the first value by more than 20 %: starting at 1000, 1200 is not
        // enough and 1201 is. With that maximum type 12 also waits until the current value is 1080
        // or less. The products are 64-bit so that large focus values cannot overflow.
        const bool found = h.rises >= 2 && h.falls >= r.m.coarse_falls && int64_t(h.max) * 100 > int64_t(fv0) * 120 &&
                           (!r.m.coarse_below_90 || int64_t(fv) * 10 < int64_t(h.max) * 9);
        if (found) {
            focus_to(r, h.peak - back);
            dly_tsk(120);
            if (step_log)
                printk("Find Peak(coarse)(zp: %d, fp_max: %d)", int(lens_cal_zoom_pos()), int(h.peak));
            out->pos = h.peak;
            return peak_result::found;
        }
        focus_up(r, steps);
        dly_tsk(100);
    }
    return peak_result::not_found;
}

// Climbs one focus unit at a time from where coarse() left the lens, and fills in the unit values
// of the peak. The zoom must not move between the two searches.
peak_result fine(const run_t& r, peak_t* out, bool below_90, bool step_log)
{
    lens_cal_hill_t h;
    for (int n = 0; n < FINE_STEPS; ++n) {
        const int32_t p = lens_cal_focus_pos();
        if (p >= r.far)
            return peak_result::past_end;
        const int fv = lens_cal_avg_fv();
        h.add(fv, p);
        if (step_log)
            printk("zp: %d, fp: %d, fv: %d, fv_max: %d, fp_max: %d(fine)", int(lens_cal_zoom_pos()), int(p), fv, h.max,
                   int(h.peak));
        const int32_t peak = h.peak;
        if (h.rises >= FINE_COUNT && h.falls >= FINE_COUNT && (!below_90 || int64_t(fv) * 10 < int64_t(h.max) * 9)) {
            out->pos = peak;
            out->a = peak / r.u;
            // With u = 4 a peak at step 6002 gives a = 1500; against a nominal 1480 the offset b
            // is 20.
            out->b = int16_t(out->a - nominal(r));
            if (step_log)
                printk("Find Peak(fine)(zp: %d, fp_max: %d, off: %d)", int(lens_cal_zoom_pos()), int(peak), int(out->b));
            return peak_result::found;
        }
        focus_up(r, r.u);
        dly_tsk(120);
    }
    return peak_result::not_found;
}

// Stage 1 a coarse and a fine search; the failures print their texts. 0 or -1.
int measure(run_t& r, peak_t* pk, bool first_stage, bool below_90)
{
    const bool t12 = r.m.lens_type == 12;
    const peak_result c = coarse(r, pk, r.log);
    if (c != peak_result::found) {
        if (c == peak_result::past_end && t12 && !first_stage)
            printk("NG3(%d %d)", int(lens_cal_zoom_pos()), int(lens_cal_focus_pos()));
        if (t12)
            printk(first_stage ? "Lens calibration fail(coarse:1)(zp: %d)" : "Lens calibration fail(coarse:2)(zp: %d)",
                   int(lens_cal_zoom_pos()));
        else
            printk("Lens calibration fail(coarse)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    const peak_result f = fine(r, pk, below_90, r.log);
    if (f != peak_result::found) {
        if (f == peak_result::past_end && t12)
            printk(first_stage ? "NG2(%d %d)" : "NG4(%d %d)", int(lens_cal_zoom_pos()), int(lens_cal_focus_pos()));
        printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    return 0;
}

void stop_lens()
{
    lens_zoom_stop();
    lens_focus_stop();
}

int now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return int(systim_to_ms(t));
}

// The zoom offset at which the wide and tele in-focus positions lie the nominal difference apart.
// 0, or -1 with the failure printed.
int find_zoom_offset(run_t& r)
{
    const module_t& m = r.m;
    const bool t12 = m.lens_type == 12;
    bool first = true, big_step_done = false;
    // Starting at the nominal difference keeps both crossing tests below false until a real
    // earlier value exists.
    int16_t d_prev = m.nominal_diff;
    int32_t z_prev = 0, zt = 0;
    peak_t wide{}, tele{};
    // Every iteration moves the offset: more of them than the zoom has steps never converge.
    for (int32_t iter = 0; iter <= r.zoom_range; ++iter) {
        lens_cal_wait_motors_idle();
        dly_tsk(100);
        // A restart shifts the zoom, puts the focus back to its start and repeats the iteration.
        // If it happens before the first complete round, first stays true and both ends are
        // measured again.
        bool restart = false;
        // The tele end is measured in the first complete round only; later rounds measure the wide
        // end and estimate the tele position.
        for (int q = 0; q < (first ? 2 : 1) && !restart; ++q) {
            peak_t pk{};
            const peak_result c = coarse(r, &pk, r.log);
            if (c == peak_result::past_end && t12 && q == 0) {
                printk("NG1(%d %d)", int(lens_cal_zoom_pos()), int(lens_cal_focus_pos()));
                stop_lens();
                // The correction and the zoom move by the same amount, so nominal() keeps reading
                // the same table entry.
                r.z += BACKLASH;
                zoom_by(r, BACKLASH);
                focus_to(r, m.start_focus * r.u);
                restart = true;
                continue;
            }
            if (c != peak_result::found) {
                printk(t12 ? "Lens calibration fail(coarse:1)(zp: %d)" : "Lens calibration fail(coarse)(zp: %d)",
                       int(lens_cal_zoom_pos()));
                return -1;
            }
            if (q == 0 && !t12) {
                const int32_t b = pk.pos / r.u - nominal(r);
                if (b + m.far_check * r.u > r.far) {
                    printk("Oops (%d %d %d)", int(b), int(m.far_check * r.u), int(r.far));
                    r.z += 4;
                    zoom_by(r, 4);
                    focus_to(r, m.start_focus * r.u);
                    restart = true;
                    continue;
                }
            }
            const peak_result f = fine(r, &pk, t12, r.log);
            if (f != peak_result::found) {
                if (f == peak_result::past_end && t12)
                    printk("NG2(%d %d)", int(lens_cal_zoom_pos()), int(lens_cal_focus_pos()));
                printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
                return -1;
            }
            if (q == 0) {
                wide = pk;
            } else {
                tele = pk;
                // The correction in force when the tele peak was measured, needed to carry that
                // peak over to later corrections.
                zt = r.z;
            }
            int32_t target;
            if (q == 1) {
                zoom_by(r, -m.zoom_down);
                img_dzoom_reset();
                if (t12) {
                    lens_cal_wait_motors_idle();
                    zoom_by(r, BACKLASH);
                }
                // Type 12 searches again from its fixed start, type 11 from 100 units below the
                // expected wide peak, which leaves room to see the climb.
                target = t12 ? m.start_focus : nominal(r) + wide.b - 100;
            } else if (first) {
                zoom_by(r, m.zoom_up);
                target = t12 ? read1(LENS_READ_START_FOCUS, lens_cal_zoom_pos()) : 1084;
            } else {
                target = nominal(r) + wide.b - 100;
            }
            focus_to(r, r.u * target);
            // Has to follow the zoom move, because it reads the F-number at the new zoom position.
            keep_exposure(r, true);
        }
        if (restart)
            continue;
        first = false;
        // The tele peak is taken to move half a unit for each zoom step of correction: 6 steps
        // more add 3 units. If the wide peak stays put, raising the correction therefore lowers
        // the difference.
        const int32_t ft = tele.a + ((r.z - zt) >> 1);
        const auto d = int16_t(wide.a - ft);
        if (r.log)
            printk("======== zoom_offset: %d %d   Fw: %d, Ft: %d (%d), Diff: %d", int(r.z), int(z_prev), int(wide.a),
                   int(ft), int(tele.a), int(d));
        const int16_t nd = m.nominal_diff;
        if (d == nd) {
            if (r.log)
                printk("Z_CAL done 3: %d", int(r.z));
            return 0;
        }
        int32_t change;
        // Type 12 may take one large step, in its first complete round. A difference of 490
        // against 456 gives 34 / 5 = 6 zoom steps. As the error is at least 9 here, the step
        // cannot be 0.
        if (t12 && !big_step_done && std::abs(d - nd) > 8) {
            change = (d - nd) / 5;
            if (r.log)
                printk("gfff(1) %d %d (%d %d)", int(r.z), int(change), int(d), int(nd));
        } else {
            // Once the difference has crossed the nominal value, the nearer of the last two
            // corrections wins. For 714 then 717 around 716 the errors are 2 and 1, so the current
            // one stays.
            const int near_now = std::abs(d - nd), near_prev = std::abs(d_prev - nd);
            if (d > nd && d_prev < nd) {
                if (near_prev < near_now)
                    r.z = z_prev;
                if (r.log)
                    printk("Z_CAL done 1: %d (%d %d)", int(r.z), int(d_prev), int(d));
                return 0;
            }
            if (d < nd && d_prev > nd) {
                // Equal errors take the previous correction here but the current one in the case
                // above. Unless a restart came between, that is the lower of the two both times.
                if (near_prev <= near_now)
                    r.z = z_prev;
                if (r.log)
                    printk("Z_CAL done 2: %d (%d %d)", int(r.z), int(d_prev), int(d));
                return 0;
            }
            change = d > nd ? 1 : -1;
            if (t12 && r.log)
                printk("(2) %d %d (%d %d)", int(r.z), int(change), int(d), int(nd));
        }
        // Set whichever branch ran, so from the second complete round on the correction moves by
        // single steps.
        big_step_done = true;
        z_prev = r.z;
        r.z += change;
        zoom_change(r, change);
        d_prev = d;
    }
    printk("Lens calibration fail(zoom offset)(zp: %d)", int(lens_cal_zoom_pos()));
    return -1;
}

// The module's calibration zoom points: their count must fit the list and the request's area, and
// they must rise within the zoom's travel. The count, or -1.
int32_t read_points(const run_t& r, const lens_cal_request_t* req, std::span<int32_t, ZOOM_CAL_POINTS_MAX> zooms)
{
    bool ok = true;
    const int32_t n = read1(LENS_READ_CAL_POINTS, 0, &ok);
    // The order matters: the count is checked against the list and the area before it is used to
    // size the span that receives the zoom points.
    if (!ok || n < 1 || n > ZOOM_CAL_POINTS_MAX || zoom_cal_area_bytes(n) > req->size ||
        lens_get_reading(LENS_READ_CAL_ZOOMS, zooms.first(size_t(n))) != 0) {
        printk("Lens calibration fail(points)(%d)", int(n));
        return -1;
    }
    // Every point's offset is measured against the nominal table: a module without it has nothing
    // to calibrate against.
    std::array<int32_t, 1> e{zooms[0]};
    if (lens_get_reading(r.m.nominal_reading, e) != 0) {
        printk("Lens calibration fail(nominal)(%d)", r.m.nominal_reading);
        return -1;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t z = zooms[size_t(i)];
        // Strictly rising points also make each zoom move of the second pass an upward one, so
        // type 12 needs no backlash move there.
        if (z < 0 || z > r.zoom_range || (i > 0 && z <= zooms[size_t(i) - 1])) {
            printk("Lens calibration fail(points)(%d: %d)", int(i), int(z));
            return -1;
        }
    }
    return n;
}

int calibrate(const module_t& m, const lens_cal_request_t* req)
{
    // result_len carries the log switch on entry and is replaced by the result's length on
    // success, so the switch is read first.
    run_t r{.m = m, .log = req->result_len == ZOOM_CAL_LOG_ON};
    const bool t12 = m.lens_type == 12;
    r.saved = img_state().enables;
    if (t12)
        printk("==== AF calibration 1 begins at %d", now_ms());
    std::array<int32_t, ZOOM_CAL_POINTS_MAX> zooms{};
    std::array<peak_t, ZOOM_CAL_POINTS_MAX> points{};
    int32_t n = 0, stored = 0;
    int rval = set_up(r);
    if (rval == 0) {
        n = read_points(r, req, zooms);
        rval = n < 0 ? -1 : 0;
    }
    if (rval == 0) {
        // Read after set_up() has switched the AE off, so this is the fixed exposure that
        // keep_exposure() later adjusts.
        img_get_exposure_info(VIDEO_EXPOSURE, &r.ae);
        r.agc0 = r.ae.agc;
        r.fno0 = read1(LENS_READ_FNO, lens_cal_zoom_pos());
        if (r.log)
            printk("agc_idx_init = %d;  fno = %d", int(r.agc0), int(r.fno0));
        focus_to(r, m.start_focus * r.u);
        stored = read1(LENS_READ_ZOOM_OFFSET, 0);
        if (r.log)
            printk("zoom_offset_org = 0x%x", unsigned(stored));
        if (stored == NO_STORED_OFFSET)
            stored = 0;
        rval = find_zoom_offset(r);
    }
    if (rval == 0) {
        if (t12)
            printk("==== AF calibration 2 begins at %d", now_ms());
        // Starts the lens afresh. find_zoom_offset() may settle on the previous correction without
        // moving the zoom back, so the zoom position it leaves cannot be relied on.
        rval = set_up(r);
    }
    if (rval == 0) {
        focus_to(r, m.start_focus * r.u);
        zoom_change(r, r.z);
        lens_cal_wait_motors_idle();
        dly_tsk(100);
    }
    // The first point is measured where the setup and the correction leave the zoom; after that
    // only the differences between neighbouring points move it.
    for (int32_t i = 0; rval == 0 && i < n; ++i) {
        rval = measure(r, &points[size_t(i)], false, false);
        if (rval != 0 || i + 1 == n)
            break;
        zoom_by(r, zooms[size_t(i) + 1] - zooms[size_t(i)]);
        // The offset just measured predicts the next peak, and the search starts 100 units below
        // it. nominal() must be read after the zoom move to give the new point's value.
        focus_to(r, r.u * (nominal(r) + points[size_t(i)].b - 100));
        keep_exposure(r, false);
    }
    if (rval == 0) {
        if (t12)
            printk("z_offset: %d + (%d)", int(stored), int(r.z));
        for (int32_t i = 0; i < n; ++i)
            printk("f_offset: %d -> %d, off: %d", int(zooms[size_t(i)]), int(points[size_t(i)].a),
                   int(points[size_t(i)].b));
        // The results go back through the caller's const pointer, so the request object itself
        // must not be defined const.
        lens_cal_request_t& rq = const_cast<lens_cal_request_t&>(*req);
        // Clears the fields that are not written below. Until this point the request is untouched,
        // so a failed run leaves its area and length as they were.
        std::memset(rq.area, 0, rq.size);
        uint8_t* w = rq.area;
        // The count of 16-bit words after the first four bytes, then the same in bytes. With n =
        // 10 that is 24 words or 48 bytes, and result_len becomes 52, which matches 32 + 2 * 10.
        put_le16(w, uint16_t(n + 14));
        put_le16(w + 2, uint16_t((n + 14) * 2));
        put_le16(w + 4, ZOOM_CAL_MAGIC);
        put_le16(w + 8, 1);
        put_le16(w + 28, uint16_t(n));
        // The correction was found on top of the stored offset, so the new value is their sum: 12
        // stored and -3 found give 9. Negative values are kept in two's complement.
        put_le16(w + 30, uint16_t(int16_t(stored + r.z)));
        for (int32_t i = 0; i < n; ++i)
            put_le16(w + 32 + 2 * i, uint16_t(int16_t(points[size_t(i)].b)));
        rq.result_len = uint16_t((n + 14) * 2 + 4);
    }
    if (t12)
        printk("==== AF calibration ends at %d", now_ms());
    // The calibration leaves the camera's 3A as it found it, whatever the outcome.
    img_set_aaa_enables(&r.saved);
    lens_cal_finish(rval);
    return rval;
}

// Writes its answer into the first byte of the area, so the request needs at least one byte there
// even for an unknown type.
int not_supported(const lens_cal_request_t* req)
{
    req->area[0] = LENS_CAL_NOT_SUPPORTED;
    return -1;
}

} // namespace

int lens_cal_focus_t11(const lens_cal_request_t* req) { return calibrate(T11, req); }
int lens_cal_focus_t12(const lens_cal_request_t* req) { return calibrate(T12, req); }

// A trial run of both searches at the start zoom position, with logging always on. It writes
// nothing to the request; the outcome is the return value and the printed text.
int lens_cal_check_t12(const lens_cal_request_t* req)
{
    (void)req;
    run_t r{.m = T12, .log = true};
    r.saved = img_state().enables;
    int rval = set_up(r);
    if (rval == 0) {
        // No peak has been measured yet, so the nominal position alone sets the start, 100 units
        // below it.
        focus_to(r, r.u * (nominal(r) - 100));
        lens_cal_wait_motors_idle();
        dly_tsk(100);
        peak_t pk{};
        if (coarse(r, &pk, true) != peak_result::found) {
            printk("Lens calibration fail(coarse)(zp: %d)", int(lens_cal_zoom_pos()));
            rval = -1;
        } else if (fine(r, &pk, false, true) != peak_result::found) {
            printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
            rval = -1;
        }
    }
    img_set_aaa_enables(&r.saved);
    lens_cal_finish(rval);
    return rval;
}

// Type 2 has no procedure for this module and is answered as not supported.
int lens_cal_t11(uint8_t type, const lens_cal_request_t* req)
{
    if (type == 1)
        return lens_cal_focus_t11(req);
    if (type == 3)
        return mshutter_cal_run(req);
    return not_supported(req);
}

// Unlike for the other module, type 3 starts no procedure here: it returns 0 and leaves the
// request as it is.
int lens_cal_t12(uint8_t type, const lens_cal_request_t* req)
{
    if (type == 1)
        return lens_cal_focus_t12(req);
    if (type == 2)
        return lens_cal_check_t12(req);
    if (type == 3)
        return 0;
    return not_supported(req);
}
