// The photo pipe's controller: its init, the transitions between idle and the play mode, the
// control commands run in the flow-control task and the pipe functions run in the caller's task.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/photo_pipe.h"
#include "src/ui/display.h"

namespace {

// Added to the descriptor reserve, and to the extra reserve while extra_reserve is set, this is
// what a new bitstream buffer leaves free in the DSP pool until PLYR_FN_DSP_BUF sets another
// value.
constexpr uint32_t DEFAULT_RESERVE = 0x80000;
constexpr uint32_t EXTRA_RESERVE = 0xc0000;
constexpr uint32_t DESC_RESERVE = 0x400;
constexpr int CAPTURE_TRIES = 300;
constexpr plyr_csc_t CSC_DEFAULT = {{880, 0, 0, 0, 1024, 0, 0, 0, 1024}, {16, 128, 128}};


// Makes no bitstream buffer: READY means there is none yet, and the first open in that state
// creates it. The state words change last, after the DSP has been waited for.
int go_play(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    plyr_dsp_to_decode();
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        if (mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), DISP_LAYER_VIDEO) > 0)
            mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(v), 0);
    }
    plyr_formats_take(c.formats);
    plyr_wait_dsp_idle_once();
    c.pipe_state = PHOTO_PIPE_PLAY;
    photo_set_sub(p, PHOTO_SUB_READY);
    return 0;
}

// photo_stop_decoding leaves the sub-state at READY, so IDLE has to be set after it; in the other
// order a later open would be accepted by an idle pipe.
int go_idle(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    photo_stop_decoding(p);
    plyr_formats_give_back(c.formats);
    plyr_release_dsp();
    c.pipe_state = PHOTO_PIPE_IDLE;
    photo_set_sub(p, PHOTO_SUB_IDLE);
    return 0;
}

// Takes ownership of two pool blocks, the request and the name it points to. The request is copied
// and released at once; the name is released on both ways out, after its last use.
void open_cmd(plyr_photo_ctx_t* p, mw_arg_t arg)
{
    photo_ctrl_t& c = p->c;
    const auto* req = reinterpret_cast<const photo_open_req_t*>(arg);
    if (!req)
        return;
    const photo_open_req_t r = *req;
    p->d.stream = r.stream;
    c.format_word = r.format_word;
    plyr_mpl_rel(const_cast<photo_open_req_t*>(req));
    // An idle pipe has no DSP to decode with, so the open is dropped, though the stream and format
    // word are already stored.
    if (photo_get_sub(p) == PHOTO_SUB_IDLE) {
        plyr_mpl_rel(r.name);
        return;
    }
    // Tells PHOTO_CTRL_VOUT_RESET_DONE not to draw the old picture again, since this open fits
    // every output in use itself.
    c.open_pending = 1;
    // READY has no buffer, and photo_make_buffer also ends with photo_decode_setup. In the other
    // states the buffer is kept, and the set-up is repeated only while an output reset is
    // outstanding.
    if (photo_get_sub(p) == PHOTO_SUB_READY)
        photo_make_buffer(p);
    else if (c.resets)
        photo_decode_setup(p);
    // photo_open hands this pointer to the demux task and waits for it to finish, so the block
    // must live until photo_open returns.
    c.req_name = r.name;
    // The top byte is the picture choice, bits 12 to 15 the rotation, the low twelve bits the
    // zoom. For example 0x02001096 gives choice 2, rotation 0x1000, which photo_open shifts down
    // to 1, and zoom 150; a zoom of 0 becomes 100 there.
    c.req_choice = uint32_t(r.mode >> 24) & 0xff;
    c.req_rotation = uint16_t(r.mode & 0xf000);
    c.req_zoom = uint32_t(r.mode & 0xfff);
    photo_open(p);
    c.req_name = nullptr;
    c.req_choice = 0;
    c.req_rotation = 0;
    c.req_zoom = 0;
    plyr_mpl_rel(r.name);
}

// Only stores the limits; they take effect when photo_make_buffer or capture_leave next creates a
// buffer.
int set_dsp_buf(photo_ctrl_t& c, mw_arg_t arg)
{
    const auto* r = reinterpret_cast<const plyr_dsp_buf_t*>(arg);
    if (!r)
        return -1;
    // Summed in 64 bits so a large extra cannot wrap. With extra 0x80000 and the flag set, need is
    // 0x140400, so a size of 0x140400 is refused and 0x140401 accepted. A negative size means no
    // limit.
    const uint64_t need = uint64_t(r->extra) + DESC_RESERVE + (r->flag[0] ? EXTRA_RESERVE : 0);
    const uint64_t largest = r->size < 0 ? ~uint32_t(0) : uint32_t(r->size);
    if (largest <= need) {
        printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes", int(r->size), int(need));
        return -1;
    }
    c.buf_max = uint32_t(largest);
    c.extra_reserve = r->flag[0];
    c.reserve = r->extra;
    return 0;
}

// Keeps the pointer, not a copy, so the caller's table must outlive its registration. The answer
// is the place to pass to PHOTO_FN_PP_ENABLE; until then run_postproc skips it.
int postproc_register(photo_ctrl_t& c, mw_arg_t arg)
{
    const auto* impl = reinterpret_cast<const photo_postproc_t*>(arg);
    if (!impl) {
        printk("mw_postproc_register: impl == NULL.");
        return -1;
    }
    for (int i = 0; i < PHOTO_POSTPROCS; ++i) {
        if (!c.pp_impl[i]) {
            c.pp_impl[i] = impl;
            return i;
        }
    }
    return 0;
}

// Gives the bitstream buffer back to the DSP pool for the length of a still capture. Freeze 3 is
// how photo_decode ends after post-processing or a kept copy, so a picture decoded the plain way
// is refused here.
int capture_enter(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    if (photo_get_sub(p) != PHOTO_SUB_SHOWN) {
        printk("plyr_photo_state_func(): No picture is decoded.");
        return -1;
    }
    if (c.freeze != 3) {
        printk("plyr_photo_state_func(): Not in freeze display mode.");
        return -1;
    }
    if (c.bobj > 0) {
        iavobj_delete(c.bobj);
        c.bobj = -1;
    }
    dly_tsk(10);
    photo_set_sub(p, PHOTO_SUB_CAPTURE);
    return 0;
}

// Takes the buffer again, trying up to 300 times with a delay of 10 between tries, because the
// memory may still be held elsewhere. Success or not, the sub-state returns to SHOWN; after a
// failure bobj stays -1 and the caller gets -1.
int capture_leave(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    if (photo_get_sub(p) != PHOTO_SUB_CAPTURE) {
        printk("plyr_photo_state_func(): Not in PBMGR_PHOTO_STILL_CAPTURE state.");
        return -1;
    }
    int rval = -1;
    for (int i = 0; i < CAPTURE_TRIES; ++i) {
        const uint64_t need = uint64_t(c.reserve) + DESC_RESERVE + (c.extra_reserve ? EXTRA_RESERVE : 0);
        uint32_t size = 0;
        const int id = plyr_bits_buffer_create(c.buf_max, need, 1024, &size);
        if (id > 0) {
            c.bobj = id;
            c.bobj_size = size;
            rval = 0;
            break;
        }
        dly_tsk(10);
    }
    if (rval < 0)
        printk("Cannot wait other module release iav buffer");
    // The DSP was last set up with the deleted buffer's id, so it must be told the new one.
    photo_decode_setup(p);
    photo_set_sub(p, PHOTO_SUB_SHOWN);
    return rval;
}

// The name and EXIF entries point at the controller's own data: a stop clears the name and the
// next open replaces both, so the record should be used before then.
int capture_record(plyr_photo_ctx_t* p, mw_arg_t arg)
{
    photo_ctrl_t& c = p->c;
    auto* r = reinterpret_cast<photo_capture_rec_t*>(arg);
    if (!r)
        return -1;
    const photo_thumb_box_t box = photo_capture_thumb_box(uint32_t(c.pic_w), uint32_t(c.pic_h));
    *r = {};
    r->flag = 1;
    r->main_w = uint32_t(c.pic_w);
    r->main_h = uint32_t(c.pic_h);
    r->thumb_w = PHOTO_CAP_THUMB_W;
    r->thumb_h = PHOTO_CAP_THUMB_H;
    r->thumb_x = box.x;
    r->thumb_y = box.y;
    // Zero luma with chroma at its midpoint 0x80 is black.
    r->fill_y = 0;
    r->fill_cb = 0x80;
    r->fill_cr = 0x80;
    r->name = c.name;
    r->largest = 0x7fffffff;
    r->exif = c.exif;
    return 0;
}

} // namespace

int plyr_photo_ctrl_init(plyr_ctx_head_t* ctx)
{
    photo_ctrl_t& c = photo_of(ctx)->c;
    c = photo_ctrl_t{};
    printk("Player photo pipeline controller ready");
    printk("Playback photo manager ready");
    c.csc = CSC_DEFAULT;
    // Buffer ids are tested with > 0 throughout, so -1 stands for no buffer.
    c.bobj = -1;
    c.aspect = 256;
    c.buf_max = ~uint32_t(0);
    c.extra_reserve = 1;
    c.reserve = DEFAULT_RESERVE;
    c.ov_frame[0] = 1;
    c.ov_frame[1] = 15;
    c.ov_frame[2] = 11;
    c.ov_frame[3] = 0;
    c.h_align = c.v_align = 1;
    c.shrink = 1;
    c.fit_zoom = 0x100;
    c.zoom = 100;
    // Both flags serve as locks, taken by waiting and given back by setting. Setting them last
    // keeps other tasks out until the defaults are in place.
    plyr_set_flg(PLYR_FLG_CTRL | PLYR_FLG_PHOTO);
    return 0;
}

// Everything here runs with PLYR_FLG_CTRL held, so code reached from it must not wait on that flag
// again, as PLYR_FN_STATE does.
int plyr_photo_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_photo_ctx_t* p = photo_of(ctx);
    if (!(cmd & PLYR_FAMILY_TRANSIT)) {
        plyr_wait_flg(PLYR_FLG_CTRL);
        const int r = plyr_photo_pipe_control(p, cmd & ~0x00ff0000u, arg);
        plyr_set_flg(PLYR_FLG_CTRL);
        return r;
    }
    plyr_wait_flg(PLYR_FLG_CTRL);
    // Asking for the state the pipe is already in answers -1, yet the event with the current state
    // is still posted unless the silent bit is set.
    int rval = -1;
    const bool to_play = cmd == PLYR_GO_PHOTO;
    if (p->c.pipe_state == PHOTO_PIPE_IDLE && to_play)
        rval = go_play(p);
    else if (p->c.pipe_state == PHOTO_PIPE_PLAY && !to_play)
        rval = go_idle(p);
    if (!(uint32_t(arg) & PLYR_TRANSIT_SILENT))
        plyr_post_event(p->c.pipe_state);
    plyr_set_flg(PLYR_FLG_CTRL);
    return rval;
}

int plyr_photo_pipe_control(plyr_photo_ctx_t* p, mw_cmd_t cmd, mw_arg_t arg)
{
    photo_ctrl_t& c = p->c;
    switch (cmd) {
    case PHOTO_CTRL_OPEN: open_cmd(p, arg); return 0;
    case PHOTO_CTRL_ZOOM: plyr_photo_zoom(p, arg); return 0;
    case PHOTO_CTRL_FADE: plyr_photo_fade(p, arg); return 0;
    // With no total frames photo_wait_alpha_zero returns at once, and with no fade time
    // photo_decode can take its freeze steps again.
    case PHOTO_CTRL_FADE_CLEAR:
        c.setup.cross_fade_alpha_start = c.setup.cross_fade_alpha_step = c.setup.cross_fade_total_frames = 0;
        c.fade_time = 0;
        return 0;
    case PHOTO_CTRL_ROTATE: plyr_photo_rotate(p, arg); return 0;
    // Skipped when idle because photo_stop_decoding ends in READY, which would make an idle pipe
    // look ready.
    case PHOTO_CTRL_STOP: {
        const uint32_t s = photo_get_sub(p);
        if (s != PHOTO_SUB_IDLE && s != PHOTO_SUB_READY)
            photo_stop_decoding(p);
        return 0;
    }
    // The redraw is left to a second command sent to the same player, so an open handled in
    // between can set open_pending and make it needless.
    case PLYR_CTRL_VOUT_CHANGED:
        dly_tsk(200);
        c.open_pending = 0;
        plyr_stmgr_snd(PHOTO_CTRL_VOUT_RESET_DONE, p->head.player_id, arg);
        return 0;
    // Only the last outstanding reset redraws: with resets at 2 the first command leaves 1 and
    // draws nothing, the second reaches 0 and draws.
    case PHOTO_CTRL_VOUT_RESET_DONE: {
        if (c.resets)
            --c.resets;
        const uint32_t s = photo_get_sub(p);
        if (c.resets == 0 && !c.open_pending && s != PHOTO_SUB_IDLE && s != PHOTO_SUB_READY)
            plyr_photo_vout_changed(p, int(arg));
        return 0;
    }
    case PLYR_CTRL_LAYER_CHANGED: {
        c.open_pending = 0;
        if (c.resets)
            --c.resets;
        const uint32_t s = photo_get_sub(p);
        if (c.resets == 0 && s != PHOTO_SUB_IDLE && s != PHOTO_SUB_READY)
            plyr_photo_vout_changed(p, int(arg));
        return 0;
    }
    default: return -1;
    }
}

int plyr_photo_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_photo_ctx_t* p = photo_of(ctx);
    photo_ctrl_t& c = p->c;
    switch (cmd) {
    case PLYR_FN_WAIT_RESET:
        return plyr_wait_vout_reset(&c.resets, "plyr_photo_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
    case PHOTO_FN_PAN_LIMIT: return plyr_photo_pan_check(p, reinterpret_cast<photo_pan_req_t*>(arg));
    case PHOTO_FN_ASPECT: c.aspect = uint32_t(arg); return 0;
    // Taking the flag makes the answer wait for a running transition or control command;
    // PLYR_FN_PLAY_STATE takes only the photo flag and can answer during one.
    case PLYR_FN_STATE: {
        plyr_wait_flg(PLYR_FLG_CTRL);
        const int s = c.pipe_state;
        plyr_set_flg(PLYR_FLG_CTRL);
        return s;
    }
    case PLYR_FN_PLAY_STATE: return int(photo_get_sub(p));
    // Any value but 0 makes photo_decode keep a copy; only 1 also draws the overview.
    case PHOTO_FN_KEEP_YUV: c.keep_yuv = uint32_t(arg); return 0;
    case PHOTO_FN_OVERVIEW_POS: c.overview_pos = uint32_t(arg); return 0;
    case PHOTO_FN_OVERVIEW_RECTS:
        if (auto* out = reinterpret_cast<int32_t*>(arg))
            std::memcpy(out, c.overview[0], sizeof c.overview[0]);
        return 0;
    case PHOTO_FN_PP_REGISTER: return postproc_register(c, arg);
    case PHOTO_FN_PP_ENABLE:
    case PHOTO_FN_PP_DISABLE:
        // Places 0 to 4 only; anything else would write past the table.
        if (arg < PHOTO_POSTPROCS)
            c.pp_enable[arg] = cmd == PHOTO_FN_PP_ENABLE ? 1 : 0;
        return 0;
    // Thirteen words: a zero, nine matrix entries, three offsets. Null or a first word other than
    // 0 restores the default. The next computed window passes it on.
    case PHOTO_FN_CSC: {
        const auto* w = reinterpret_cast<const uint32_t*>(arg);
        if (w && w[0] == 0) {
            for (int i = 0; i < 9; ++i)
                c.csc.matrix[i] = int32_t(w[1 + i]);
            for (int i = 0; i < 3; ++i)
                c.csc.offset[i] = int32_t(w[10 + i]);
        } else {
            c.csc = CSC_DEFAULT;
        }
        return 0;
    }
    case PLYR_FN_ADD_FORMAT:
        if (c.formats.count >= PHOTO_FORMATS)
            return 0;
        return plyr_formats_add(c.formats, int32_t(arg));
    case PLYR_FN_MAKERNOTE: return -1;
    // The table itself, which the media API hands on to fill the file's record.
    case PLYR_FN_FIND_FORMAT: return plyr_formats_answer(c.formats, arg);
    case PLYR_FN_DSP_BUF: return set_dsp_buf(c, arg);
    // The reset is counted before decoding stops, and the flag keeps control commands out
    // meanwhile; the later VOUT or layer command counts it down.
    case PLYR_FN_RESET_BEGIN:
        plyr_wait_flg(PLYR_FLG_CTRL);
        ++c.resets;
        plyr_stop_dec_wait_idle();
        plyr_set_flg(PLYR_FLG_CTRL);
        return 0;
    case PLYR_FN_RECONFIG:
        ++c.resets;
        plyr_stop_dec_wait_idle();
        return 0;
    case PHOTO_FN_CAPTURE_ENTER: return capture_enter(p);
    case PHOTO_FN_CAPTURE_LEAVE: return capture_leave(p);
    case PHOTO_FN_CAPTURE_RECORD: return capture_record(p, arg);
    // One byte each, highest first: frame on, colour index of the overview's frame, that of the
    // visible part's, thickness setting. The defaults would be 0x010f0b00.
    case PHOTO_FN_OVERVIEW_FRAME:
        c.ov_frame[0] = uint8_t(arg >> 24);
        c.ov_frame[1] = uint8_t(arg >> 16);
        c.ov_frame[2] = uint8_t(arg >> 8);
        c.ov_frame[3] = uint8_t(arg);
        return 0;
    case PHOTO_FN_ALIGN: {
        const photo_align_t al = photo_align_from_word(uint32_t(arg));
        c.h_align = al.h;
        c.v_align = al.v;
        return 0;
    }
    case PHOTO_FN_SHRINK: c.shrink = photo_shrink_from_word(uint32_t(arg)); return 0;
    case PHOTO_FN_CROP: c.crop = uint8_t(arg); return 0;
    default: return 0;
    }
}
