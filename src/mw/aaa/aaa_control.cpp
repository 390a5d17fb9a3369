// The per-frame 3A control: the enable block copied once a frame (the shell, the USB tuning class
// and the calibration write it from other tasks), the tile statistics prepared, then ADJ, AE, AWB
// and AF through their gates, and the still capture sequenced so that its exposure and white
// balance are handed over together once both are finished.
#include "src/mw/aaa/aaa_control.h"

#include <cstdlib>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/af_contrast.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/flicker_detect.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// Lives across frames, and the steps talk through it: each run_ function loads its record from the
// image state and the still flags, calls the gated algorithm and stores the flags back. With a
// gate closed the flags therefore make the round trip unchanged.
aaa_control_block_t g_ctl;

img_state_t& S() { return img_state(); }

bool still_sub_kind(uint8_t s) { return s == 2 || s == 3 || s == 4; }

// The gates: an algorithm runs only while its switch byte of the image state is 1.
void gate_ae_init()
{
    if (S().ae_algo == 1)
        ae_init();
}
void gate_awb_init()
{
    if (S().awb_algo == 1)
        awb_init();
}
void gate_ae_control(ae_result_t* r)
{
    if (S().ae_algo == 1)
        ae_control(r);
}
void gate_awb_control(awb_result_t* r)
{
    if (S().awb_algo == 1)
        awb_control(r);
}
// The AF engines by the lens: 64 to 127 the first contrast engine, 5 to 63 the second; the
// board's fixed lens (128) has none.
int af_start_by_lens(af_context_t& ctx)
{
    if (ctx.algo >= 64 && ctx.algo <= 127)
        return af_engine_start(ctx);
    return ctx.algo >= 5 && ctx.algo <= 63 ? af_b_start(ctx) : -1;
}
int af_frame_by_lens(af_context_t& ctx)
{
    if (ctx.algo >= 64 && ctx.algo <= 127)
        return af_engine_frame(ctx);
    return ctx.algo >= 5 && ctx.algo <= 63 ? af_b_frame(ctx) : -1;
}
int gate_af_init(af_context_t& ctx)
{
    if (S().af_algo != 1)
        return 0;
    if (ctx.algo < 5 || ctx.algo > 127)
        return -1;
    const int r = af_start_by_lens(ctx);
    // The AF word is taken over only from a start that succeeded, so a refused lens leaves af_cap
    // as it was.
    if (r == 0)
        S().af_cap = ctx.word;
    return r;
}
int gate_af_control(af_context_t& ctx)
{
    if (S().af_algo != 1)
        return 0;
    // Must come before the range check: it sets the focus and zoom targets to the current
    // positions and clears the zoom request. A lens without an engine, such as 128, then returns
    // -1 with nothing for run_af to move.
    af_prepare_frame(&ctx);
    if (ctx.algo < 5 || ctx.algo > 127)
        return -1;
    return af_frame_by_lens(ctx);
}

void run_adj(const img_state_t& st, uint8_t s)
{
    const uint8_t t = st.adj_table_index;
    const uint8_t m = st.sensor_mode;
    const ae_info_t x = st.exp_video;
    const uint16_t agc = adj_agc_index(&x);
    const uint16_t ev = adj_ev_index(&x);
    // Only the tone step differs between video and still. Sensor modes 11 and 12 take the still
    // tone even in video, while noise and colour below always work from the video exposure and
    // gains.
    if (!still_sub_kind(s) && m != 11 && m != 12)
        adj_apply_video_tone(ev, t);
    else
        adj_apply_still_tone(ev);
    adj_apply_video_noise(agc, t);
    const img_wb_gain_t wb = st.wb_video;
    adj_apply_video_color(&wb, t);
}

void run_ae(img_state_t& st, img_aaa_result_t& res)
{
    ae_result_t& ae = g_ctl.ae;
    aaa_still_status_t& still = g_ctl.still;
    ae.done = still.ae_done;
    ae.awb_status = still.awb_done;
    ae.af_status = still.af_status;
    // Cleared before the call, so that a change reported in an earlier frame is not applied again
    // when the gate is closed.
    ae.changed = 0;
    ae.video = st.exp_video;
    ae.still = st.exp_still;
    gate_ae_control(&ae);
    still.ae_done = ae.done;
    // The still exposure goes straight back into the image state, whereas a new video exposure
    // leaves only through the result record, flagged by exp_apply.
    st.exp_still = ae.still;
    if (ae.changed == 1) {
        res.exp_apply = 1;
        res.exp = ae.video;
    }
    if (still.ae_done) {
        res.exp_still[0] = ae.still;
        std::memcpy(&res.exp_still[1], ae.bracket, sizeof ae.bracket);
    }
}

void run_awb(img_state_t& st, img_aaa_result_t& res)
{
    awb_result_t& awb = g_ctl.awb;
    aaa_still_status_t& still = g_ctl.still;
    // The AE's done flag is the AWB's still request. As run_ae comes first, an AE that finishes in
    // this frame is seen by the AWB in the same frame, while the AE sees the AWB and AF status of
    // the frame before.
    awb.still_request = still.ae_done;
    awb.still_done = still.awb_done;
    awb.spare = still.af_status;
    awb.changed = 0;
    awb.video = st.wb_video;
    awb.still = st.wb_still;
    gate_awb_control(&awb);
    still.awb_done = awb.still_done;
    if (awb.changed) {
        res.wb_apply = 1;
        res.wb = awb.video;
    }
    if (still.awb_done) {
        res.wb_still = awb.still;
        st.wb_still = awb.still;
    }
}

void run_af(img_state_t& st, img_aaa_result_t& res, uint8_t k, uint8_t s)
{
    af_context_t& af = g_ctl.af;
    af.stat = st.stat_block ? st.stat_block + IMG_STAT_AF_OFFSET : nullptr;
    af.value32 = st.af_cap;
    af.value16 = st.tuning16;
    af.kind = k;
    af.sub_kind = s;
    std::memcpy(af.ctrl, st.af_rec, sizeof af.ctrl);
    gate_af_control(af);
    // The frame preparation made target and position equal, so they differ here only if the engine
    // asked for a move.
    if (af.focus_target != af.focus_pos)
        lens_focus_to(af.focus_target, af.focus_speed);
    g_ctl.still.af_status = af.done;
    std::memcpy(res.tail, af.out, sizeof res.tail);
    if (af.zoom_request == 1) {
        // The lens calls take a step count and the direction picks the call: from position 120 to
        // target 100 is 20 steps out, from 100 to 120 is 20 steps in.
        const int steps = std::abs(af.zoom_target - af.zoom_pos);
        if (af.zoom_target <= af.zoom_pos)
            lens_zoom_out(steps, af.zoom_speed); // towards wide
        else
            lens_zoom_in(steps, af.zoom_speed);
    }
}

void still_progress(uint8_t s)
{
    if (!still_sub_kind(s)) {
        g_ctl.still_runs = 0;
        return;
    }
    // AF is not looked at here, so the finished line can appear while the handover still waits for
    // the AF status.
    if (g_ctl.still.ae_done == 1 && g_ctl.still.awb_done == 1)
        printk(" ---- still_ae_awb_finished----");
    else
        printk(" ---- still_ae_awb_run : %3d----", unsigned(++g_ctl.still_runs));
}

void init_hook(int type) { aaa_init(type); }

} // namespace

aaa_control_block_t& aaa_control_block() { return g_ctl; }
void aaa_control_reset() { g_ctl = aaa_control_block_t{}; }

int aaa_init(int type)
{
    // Opens all three gates whatever the type, and has to come first: the gated starts below do
    // nothing while their switch bytes are not 1.
    img_set_aaa_algos(0x010101);
    if (type == 0 || type == 1)
        gate_ae_init();
    if (type == 0 || type == 2)
        gate_awb_init();
    if (type == 0 || type == 3) {
        g_ctl.af.mode = S().enables.af_mode;
        g_ctl.af.algo = S().lens_id;
        gate_af_init(g_ctl.af); // the fixed lens has no engine: refused, AF stays idle
    }
    return 0;
}

void aaa_control(img_state_t* state, img_aaa_result_t* result)
{
    img_state_t& st = *state;
    img_aaa_result_t& res = *result;
    const img_aaa_enables_t en = st.enables;
    const uint8_t k = st.cur_kind;
    const uint8_t s = st.req_kind;
    if (k != IMG_KIND_STILL && s == IMG_KIND_STILL && (st.capture_flags & 2)) {
        res.done = 1;
        return;
    }
    if (img_calc_tile_rgb() == 0)
        img_update_tile_rgb();
    if (en.auto_adjust)
        run_adj(st, s);
    if (en.ae)
        run_ae(st, res);
    if (en.awb)
        run_awb(st, res);
    still_progress(s);
    if (en.af)
        run_af(st, res, k, s);
    res.done = 0;
    aaa_still_status_t& still = g_ctl.still;
    if (k == IMG_KIND_VIDEO && (s == IMG_KIND_STILL || s == IMG_KIND_STILL_PREVIEW)) {
        // An algorithm that is switched off counts as finished, otherwise a capture would wait for
        // it forever. With all three off, flags of 0, 0, 1 become 1, 1, 0 and the still is handed
        // over in this same frame.
        if (!en.af)
            still.af_status = 0;
        if (!en.awb)
            still.awb_done = 1;
        if (!en.ae)
            still.ae_done = 1;
        // The AF flag has the opposite sense to the other two: 0 lets the handover go ahead.
        if (still.ae_done == 0 || still.awb_done == 0 || still.af_status != 0)
            return;
        // Copied again from the kept records because run_ae and run_awb fill these fields only
        // when they are enabled.
        res.exp_still[0] = g_ctl.ae.still;
        std::memcpy(&res.exp_still[1], g_ctl.ae.bracket, sizeof g_ctl.ae.bracket);
        res.wb_still = g_ctl.awb.still;
        res.done = 1;
        // The AE and AWB receive this 1 as AF status in the next frame. It does not block another
        // handover by itself: before the next check run_af overwrites it, or with AF off it is
        // cleared, so the results are then delivered again each frame.
        still.af_status = 1;
        return;
    }
    // Any other mode change has no results to wait for and is done at once; an unchanged mode
    // leaves done at 0.
    if (k != s)
        res.done = 1;
}

int af_prepare_frame(af_context_t* ctx)
{
    lens_focus_status_t f{};
    lens_zoom_status_t z{};
    lens_get_focus_status(&f);
    lens_get_zoom_status(&z);
    // The order and packing must match the context's word arrays, which are filled by plain copy.
    // Speed sits in the low half and motor status in the high half: speed 5 with status 1 gives
    // 0x10005.
    const uint32_t focus[7] = {f.curr_point, f.far_point, f.near_point, f.mid_point, f.macro_point,
                               uint32_t(f.curr_speed) | uint32_t(f.motor_status) << 16, f.pi_level};
    const uint32_t zoom[4] = {z.focal_length, z.curr_point, uint32_t(z.curr_speed) | uint32_t(z.motor_status) << 16,
                              z.pi_level};
    std::memcpy(ctx->focus_status, focus, sizeof focus);
    std::memcpy(ctx->zoom_status, zoom, sizeof zoom);
    ctx->video_cfg = S().rec_opt[0];
    ctx->video_value = S().tuning16;
    ctx->fine_gain = S().dgain;
    ctx->focus_pos = ctx->focus_target = int32_t(f.curr_point);
    ctx->zoom_pos = ctx->zoom_target = int32_t(z.curr_point);
    ctx->zoom_request = 0;
    // The DSP model's AF statistics have one mode, the standard one.
    ctx->stat_mode = 0;
    ctx->dark = ae_cfg().dark_limit_disable ? 0 : 1;
    return 0;
}

int img_af_get_status(uint32_t out[4])
{
    out[0] = 0, out[1] = 4, out[2] = S().af_cap & 0xff, out[3] = 0;
    return 0;
}

void aaa_switch_byte(uint8_t set, uint8_t* value)
{
    if (set == 0)
        *value = g_ctl.ae_trick;
    else
        g_ctl.ae_trick = *value != 0 ? 1 : 0;
}

int aaa_register()
{
    // The null slots leave the pipeline's own still steps in place.
    const img_aaa_hooks_t table{.aaa_init = init_hook, .aaa_algo = aaa_control, .snapshot_start = nullptr,
                                .still_step = nullptr, .still_exif = nullptr};
    return img_register_aaa_hooks(&table);
}

namespace {
const img_aaa_link_t LINK = {
    .register_table = aaa_register,
    .ae_init = ae_init,
    .awb_init = awb_init,
    .ae_control = ae_control,
    .awb_one_push = awb_one_push_average,
    .flicker_frame = flicker_detect_frame,
    .flicker_restart = flicker_detect_restart,
    .af_get_status = img_af_get_status,
    .switch_byte = aaa_switch_byte,
    .still_params = aaa_apply_still_params,
    .still_color = aaa_apply_still_color,
};
} // namespace

void aaa_link()
{
    // The still flags go back to their defaults of 1, not 0. The link is handed over last, once
    // every module has been reset.
    aaa_control_reset();
    af_engine_reset();
    af_b_reset();
    ae_reset_state();
    awb_reset_state();
    adj_reset_state();
    img_set_aaa_link(&LINK);
}
