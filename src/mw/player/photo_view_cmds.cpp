// The photo pipe's view commands: zoom and pan, fade and re-decode, rotation, the re-decode after
// a display reconfiguration, and the pan limit check.
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/player/photo_pipe.h"
#include "src/ui/display.h"

namespace {

// A zoom or rotate that arrives in any state but SHOWN is dropped after this delay; it is neither
// queued nor retried.
constexpr int NOT_SHOWN_WAIT = 100;
constexpr int VOUT_WAIT_STEP = 10;
// A display change that never lets the picture settle must not hold the flow task for ever.
constexpr int VOUT_WAIT_POLLS = 500;

void no_vout(const char* func, const photo_ctrl_t& c)
{
    printk("%s(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", func, c.vout_use[0], c.vout_use[1]);
}

uint32_t rate_code_of_vout0()
{
    // Starts zeroed, so the rate code is 0 if the query leaves the record unfilled.
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev));
    return dev.frame_rate2;
}

// The layer size and the fitted size belong to output v; the picture, zoom, rotation and alignment
// are shared by both outputs.
photo_view_in_t view_in(const photo_ctrl_t& c, int v)
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(v), reinterpret_cast<mw_arg_t>(&dev));
    photo_view_in_t in{};
    in.vout = uint32_t(v);
    in.pic_w = c.pic_w;
    in.pic_h = c.pic_h;
    in.zoom = c.zoom;
    in.aspect = c.aspect;
    in.fit_zoom = c.fit_zoom;
    in.rotation = c.rotation;
    in.shrink = c.shrink != 0;
    in.layer_w = dev.layer_win[0].w;
    in.layer_h = dev.layer_win[0].h;
    in.fit_w = c.fit[v].pic_w;
    in.fit_h = c.fit[v].pic_h;
    in.h_align = c.h_align;
    in.v_align = c.v_align;
    return in;
}

} // namespace

void plyr_photo_zoom(plyr_photo_ctx_t* p, mw_arg_t block)
{
    photo_ctrl_t& c = p->c;
    uint32_t pan = 0, zoom = c.zoom;
    // Both words are copied before the block is released, and the release comes before every early
    // return. Without a block the pan is 0 and the zoom stays as it is.
    if (auto* b = reinterpret_cast<mw_arg_t*>(block)) {
        pan = uint32_t(b[0]);
        zoom = uint32_t(b[1]);
        plyr_mpl_rel(b);
    }
    if (photo_get_sub(p) != PHOTO_SUB_SHOWN) {
        dly_tsk(NOT_SHOWN_WAIT);
        return;
    }
    if (c.resets)
        photo_decode_setup(p);
    if (!c.pic_present)
        return;
    photo_set_sub(p, PHOTO_SUB_ZOOMING);
    photo_wait_alpha_zero(p);
    // The pan packs two signed 16-bit halves, dx above dy: 0xfff60005 is dx -10, dy 5. Under
    // PHOTO_ROT_QUARTER_A that moves the centre by x +5, y +10.
    const photo_move_t m = photo_pan_to_centre(c.rotation, int16_t(pan >> 16), int16_t(pan & 0xffff));
    c.cx += m.x;
    c.cy += m.y;
    c.zoom = zoom;
    // Cleared first, so an output skipped by the loop keeps no window from an earlier view.
    c.rescale = {};
    bool any = false;
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        if (!c.vout_use[v])
            continue;
        photo_compute_window(p, v);
        any = true;
    }
    if (!any) {
        no_vout("plyr_photo_zoom", c);
    } else {
        c.dec.already_decoded = 1;
        photo_decode(p, PHOTO_DEC_ZOOM);
    }
    photo_set_sub(p, PHOTO_SUB_SHOWN);
    plyr_post_event(HMSG_PLYR_PHOTO_ZOOMED);
}

void plyr_photo_fade(plyr_photo_ctx_t* p, mw_arg_t block)
{
    photo_ctrl_t& c = p->c;
    // -1 in both stands for "no fade given", the same as a missing block. The signed casts below
    // let an all-ones word arrive as -1.
    int64_t amount = -1, time = -1;
    if (auto* b = reinterpret_cast<mw_arg_t*>(block)) {
        amount = int64_t(intptr_t(b[0]));
        time = int64_t(intptr_t(b[1]));
        plyr_mpl_rel(b);
    }
    const auto clear = [&c] {
        c.setup.cross_fade_alpha_start = c.setup.cross_fade_alpha_step = c.setup.cross_fade_total_frames = 0;
    };
    // Only the stored fade is dropped here: no new set-up and no decode, unlike an amount and time
    // of 0, which go on to both.
    if (amount == -1 && time == -1) {
        clear();
        c.fade_time = 0;
        return;
    }
    const bool zero = amount == 0 && time == 0;
    if (zero) {
        clear();
        c.fade_time = 0;
    } else {
        // The step count follows VOUT 0's frame rate, whichever output shows the picture. Amount
        // 255 over 1000 ms at rate code 0 gives step 8 and 29 frames.
        const photo_fade_t f = photo_fade_steps(uint32_t(amount), uint32_t(time), rate_code_of_vout0());
        c.setup.cross_fade_alpha_start = f.amount;
        c.setup.cross_fade_alpha_step = f.step;
        c.setup.cross_fade_total_frames = f.steps;
        c.fade_time = uint32_t(time);
    }
    // The values stay in c.setup even when nothing is shown. With c.resets set, the next zoom or
    // rotate on a shown picture runs photo_decode_setup itself.
    if (photo_get_sub(p) != PHOTO_SUB_SHOWN || c.resets)
        return;
    plyr_stop_dec_wait_idle();
    photo_decode_setup(p);
    if (zero)
        plyr_photo_redecode(p);
}

// Checks neither the sub-state nor whether a picture is present, so the caller must; the fade
// calls it only from SHOWN.
void plyr_photo_redecode(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    photo_set_sub(p, PHOTO_SUB_DECODING);
    photo_wait_alpha_zero(p);
    if (!photo_fit_all(p)) {
        no_vout("plyr_photo_redecode", c);
    } else {
        c.dec.already_decoded = 0;
        photo_decode(p, PHOTO_DEC_REDECODE);
    }
    photo_set_sub(p, PHOTO_SUB_SHOWN);
}

void plyr_photo_rotate(plyr_photo_ctx_t* p, mw_arg_t arg)
{
    photo_ctrl_t& c = p->c;
    if (photo_get_sub(p) != PHOTO_SUB_SHOWN) {
        dly_tsk(NOT_SHOWN_WAIT);
        return;
    }
    if (c.resets)
        photo_decode_setup(p);
    if (!c.pic_present)
        return;
    // The code sits above the low 12 bits: 0x3000 gives 3, a half turn. It is kept twice, for the
    // view and pan arithmetic and for the decode command.
    c.rotation = uint32_t(arg) >> 12;
    c.dec.rotation = uint8_t(c.rotation);
    // With a fade set the new rotation waits for the next decode.
    if (c.fade_time)
        return;
    photo_set_sub(p, PHOTO_SUB_ROTATING);
    if (!photo_fit_all(p)) {
        no_vout("plyr_photo_rotate", c);
    } else {
        c.dec.already_decoded = 0;
        photo_decode(p, PHOTO_DEC_ROTATE);
    }
    photo_set_sub(p, PHOTO_SUB_SHOWN);
}

void plyr_photo_vout_changed(plyr_photo_ctx_t* p, int vout)
{
    photo_ctrl_t& c = p->c;
    if (c.bobj <= 0)
        return;
    // Waits at most 500 polls of 10 ticks, then goes on whatever the state is.
    for (int i = 0; i < VOUT_WAIT_POLLS; ++i) {
        const uint32_t s = photo_get_sub(p);
        if (s == PHOTO_SUB_SHOWN || s == PHOTO_SUB_READY)
            break;
        dly_tsk(VOUT_WAIT_STEP);
    }
    if (!c.pic_present)
        return;
    printk("PBMGR photo vout changed");
    photo_set_sub(p, PHOTO_SUB_DECODING);
    photo_wait_alpha_zero(p);
    iav_jpeg_decode_setup(&c.setup);
    bool notice_on_not_set_up = false;
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        const bool on = mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), DISP_LAYER_VIDEO) > 0;
        const bool set_up = mw_display_cmd(DISP_IS_SET_UP, mw_arg_t(v), 0) > 0;
        // An output that is on but not yet set up has its window reset and stays marked unused.
        // Its flag still differs from its state, so the next change resets it again.
        if (c.vout_use[v] != uint16_t(on ? 1 : 0)) {
            if (on)
                mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(v), 0);
            c.vout_use[v] = on && set_up ? 1 : 0;
        }
        // Only the output this change is about can hold the decode back; the other one merely
        // drops out of use.
        if (v == vout && on && !set_up)
            notice_on_not_set_up = true;
    }
    // The flags updated above are kept, but the decode is left out. SHOWN is restored because
    // zoom, rotate and the pan check refuse any other state.
    if (notice_on_not_set_up) {
        photo_set_sub(p, PHOTO_SUB_SHOWN);
        return;
    }
    if (!photo_fit_all(p)) {
        no_vout("plyr_photo_vout_changed", c);
    } else {
        c.dec.already_decoded = 1;
        photo_decode(p, PHOTO_DEC_VOUT);
    }
    photo_set_sub(p, PHOTO_SUB_SHOWN);
}

int plyr_photo_pan_check(plyr_photo_ctx_t* p, photo_pan_req_t* req)
{
    photo_ctrl_t& c = p->c;
    if (photo_get_sub(p) != PHOTO_SUB_SHOWN) {
        printk("PLYR_PHOTO: player is not is JPEG decode state");
        return -1;
    }
    if (!req)
        return -1;
    // Equal flags, both on or both off, check both outputs; otherwise only the one in use counts.
    const bool both = c.vout_use[0] == c.vout_use[1];
    uint32_t bits = 0;
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        if (!both && !c.vout_use[v])
            continue;
        // The request is cut in place, so the second output starts from what the first left and
        // the result fits both. The limit is taken at the request's own zoom, not at c.zoom. The
        // edge bits of both are merged, and being at most 15 they can't be confused with the -1 of
        // a refusal.
        bits |= photo_pan_limit(view_in(c, v), c.cx, c.cy, *req);
    }
    return int(bits);
}
