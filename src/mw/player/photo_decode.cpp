// The photo pipe's decode steps: the bitstream buffer and the decode set-up, the open of a
// picture, the outputs' fitting and windows, the decode with its freeze steps and the waits on
// the DSP.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/photo_pipe.h"
#include "src/ui/display.h"

namespace {

constexpr int DECODE_POLLS = 5000;
constexpr int ALPHA_POLLS = 5000;
constexpr int OPEN_WAIT_POLLS = 200;
constexpr uint32_t DESC_LEN = 1024;
constexpr uint32_t EXTRA_RESERVE = 0xc0000;
constexpr uint32_t DESC_RESERVE = 0x400;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

bool vout_on(int v) { return mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), DISP_LAYER_VIDEO) > 0; }

disp_vout_dev_t device(int v)
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(v), a(&dev));
    return dev;
}

// The DSP's count of decoded pictures (0 when it answers -1), its count of decoded JPEG frames
// (this DSP reports a still decode in the second only), and its count of decode errors.
struct decode_counts_t {
    uint32_t pictures, jpeg_frames, errors;
};
decode_counts_t decode_counts()
{
    const int32_t n = iav_get_decoded_pic_number();
    return {n < 0 ? 0 : uint32_t(n), iav_dec_copy().jpeg_frame_count, iav_get_dec_total_errors()};
}

// A picture the decoder refused (a frame header that lies about the scan, a cut file) is an error
// at once: no count of decoded frames will ever move for it.
int wait_decode(const decode_counts_t& before)
{
    for (int i = 0; i < DECODE_POLLS; ++i) {
        const decode_counts_t now = decode_counts();
        if (now.pictures == before.pictures + 1 || now.jpeg_frames == before.jpeg_frames + 1)
            return 0;
        if (now.errors != before.errors) {
            printk("PLYR_PHOTO: the DSP could not decode the picture");
            return -1;
        }
        dly_tsk(1);
    }
    printk("PLYR_PHOTO: Cannot wait photo decode...");
    return -1;
}

void freeze(photo_ctrl_t& c, uint32_t mode)
{
    iav_jpeg_decode_freeze(uint8_t(mode));
    c.freeze = mode;
}

bool postproc_on(const photo_ctrl_t& c)
{
    for (int i = 0; i < PHOTO_POSTPROCS; ++i)
        if (c.pp_enable[i] && c.pp_impl[i])
            return true;
    return false;
}

// The registered post-processing functions on the decoded picture: each gets the call record;
// a failure is reported and the others still run.
void run_postproc(photo_ctrl_t& c)
{
    uint32_t pitch = 0, y = 0, uv = 0;
    uint16_t w = 0, h = 0;
    if (iav_get_jpeg_rescale_info(&pitch, &w, &h, &y, &uv) < 0)
        y = ~0u;
    uint32_t rec[42];
    std::fill(std::begin(rec), std::begin(rec) + 25, ~0u);
    rec[25] = c.sampling;
    rec[26] = rec[27] = rec[28] = rec[29] = rec[30] = 0;
    rec[31] = 33;
    const uint32_t rescaled[5] = {y, uv, pitch, w, h};
    std::copy(std::begin(rescaled), std::end(rescaled), rec + 32);
    std::copy(std::begin(rescaled), std::end(rescaled), rec + 37);
    for (int i = 0; i < PHOTO_POSTPROCS; ++i) {
        if (!c.pp_enable[i] || !c.pp_impl[i] || !c.pp_impl[i]->process)
            continue;
        if (c.pp_impl[i]->process(rec) < 0)
            printk("Detect the %dth postproc process fail", i);
    }
}

} // namespace

uint32_t photo_get_sub(plyr_photo_ctx_t* p) { return plyr_guarded_get(PLYR_FLG_PHOTO, p->c.sub_state); }

void photo_set_sub(plyr_photo_ctx_t* p, uint32_t sub) { plyr_guarded_set(PLYR_FLG_PHOTO, p->c.sub_state, sub); }

void photo_decode_setup(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    plyr_vouts_in_use(c.vout_use);
    c.setup.jpeg_obj = uint32_t(c.bobj);
    c.setup.background_y = 0x10;
    c.setup.background_cb = 0x80;
    c.setup.background_cr = 0x80;
    iav_jpeg_decode_setup(&c.setup);
    VMP_system_cmd(MW_SYS_WAIT_FRAME, 1, 50);
}

// A bitstream buffer of what the DSP pool leaves beside the reserves, in whole granules; none
// when the reserves take it all.
void photo_make_buffer(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    plyr_stop_dec_wait_idle();
    const uint64_t need = uint64_t(c.reserve) + DESC_RESERVE + (c.extra_reserve ? EXTRA_RESERVE : 0);
    uint32_t size = 0;
    const int id = plyr_bits_buffer_create(c.buf_max, need, DESC_LEN, &size);
    if (id > 0) {
        c.bobj = id;
        c.bobj_size = size;
        c.desc_len = DESC_LEN;
    }
    photo_decode_setup(p);
}

void photo_stop_decoding(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    plyr_stop_dec_wait_idle();
    const uint32_t sub = photo_get_sub(p);
    if (sub != PHOTO_SUB_IDLE && sub != PHOTO_SUB_READY && c.bobj > 0) {
        iavobj_delete(c.bobj);
        c.bobj = -1;
    }
    dly_tsk(10);
    std::memset(c.name, 0, sizeof c.name);
    photo_set_sub(p, PHOTO_SUB_READY);
}

void photo_wait_alpha_zero(plyr_photo_ctx_t* p)
{
    // Without a cross-fade set up the DSP blends nothing: there is no alpha to wait for.
    if (p->c.setup.cross_fade_total_frames == 0)
        return;
    const int polls = int(p->c.fade_time) + ALPHA_POLLS;
    for (int i = 0; i < polls; ++i) {
        const int32_t s = iav_get_dec_latest_pts();
        if (s == -1 || (uint32_t(s) & 0xff) == 0)
            return;
        dly_tsk(1);
    }
    printk("PLYR_PHOTO: Cannot wait alpha zero...");
}

void photo_refresh_vouts(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        const uint16_t on = vout_on(v) ? 1 : 0;
        if (on != c.vout_use[v] && on)
            mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(v), 0);
        c.vout_use[v] = on;
    }
}

void photo_fill_fit(plyr_photo_ctx_t* p, int v)
{
    photo_ctrl_t& c = p->c;
    const disp_vout_dev_t dev = device(v);
    plyr_vout_window_t& f = c.fit[v];
    f = {};
    f.mode = uint32_t(dev.key.type);
    // The ratio of the picture's own sizes.
    f.src_aspect = 255;
    f.out_aspect = uint8_t(dev.key.aspect);
    const bool swap = photo_rot_swaps(c.rotation);
    f.src_w = uint16_t(swap ? c.pic_h : c.pic_w);
    f.src_h = uint16_t(swap ? c.pic_w : c.pic_h);
    f.win_w = uint16_t(dev.layer_win[0].w & ~15u);
    f.win_h = uint16_t(dev.layer_win[0].h & ~7u);
    const int portrait = dev.key.type == DISP_DEV_LCD && dev.portrait ? 1 : 0;
    plyr_calc_vout_window(&f, 0, portrait, c.crop, &c.fit_zoom);
}

void photo_compute_window(plyr_photo_ctx_t* p, int v)
{
    photo_ctrl_t& c = p->c;
    const disp_vout_dev_t dev = device(v);
    plyr_set_csc(&c.csc);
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
    const photo_shown_t shown = photo_calc_window(in, c.cx, c.cy, c.rescale);
    c.shown_w = shown.w;
    c.shown_h = shown.h;
    // One record reaches the DSP a round: VOUT 1's whenever VOUT 1 is in use.
    if (v == 1 || !c.vout_use[1])
        iav_rescale_postproc(&c.rescale);
}

int photo_decode(plyr_photo_ctx_t* p, photo_decode_kind kind)
{
    photo_ctrl_t& c = p->c;
    const decode_counts_t before = decode_counts();
    const bool post = postproc_on(c);
    if ((!post && !c.keep_yuv) || c.fade_time) {
        if (c.freeze == 3)
            freeze(c, 0);
        iav_jpeg_decode(&c.dec);
        return wait_decode(before);
    }
    const bool unfreeze_first = kind == PHOTO_DEC_ZOOM || kind == PHOTO_DEC_ROTATE ||
                                (kind == PHOTO_DEC_OPEN && c.freeze == 3);
    if (unfreeze_first)
        freeze(c, 0);
    freeze(c, 1);
    iav_jpeg_decode(&c.dec);
    const int r = wait_decode(before);
    if (r == 0 && post)
        run_postproc(c);
    // A zoom or pan keeps the copy of the whole picture: only the overview is drawn again.
    if (r == 0 && c.keep_yuv)
        photo_keep_yuv(p, kind != PHOTO_DEC_ZOOM);
    freeze(c, 3);
    if (r == 0 && c.keep_yuv)
        plyr_post_event(HMSG_PLYR_PHOTO_COPY);
    return r;
}

int photo_decode_plain(plyr_photo_ctx_t* p)
{
    const decode_counts_t before = decode_counts();
    iav_jpeg_decode(&p->c.dec);
    return wait_decode(before);
}

namespace {

// Every output in use gets its fitting and window; the answer tells whether any was.
bool fit_and_compute(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    if (!c.vout_use[0] && !c.vout_use[1])
        return false;
    c.rescale = {};
    for (int v = 0; v < PHOTO_VOUTS; ++v) {
        if (!c.vout_use[v])
            continue;
        photo_fill_fit(p, v);
        photo_compute_window(p, v);
    }
    return true;
}

} // namespace

int photo_open(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    int i = 0;
    for (; i < OPEN_WAIT_POLLS; ++i) {
        // A failed open has settled too: nothing decodes, and the next file must still open.
        const uint32_t s = photo_get_sub(p);
        if (s == PHOTO_SUB_SHOWN || s == PHOTO_SUB_READY || s == PHOTO_SUB_FAILED)
            break;
        dly_tsk(10);
    }
    const auto fail = [&] {
        photo_set_sub(p, PHOTO_SUB_FAILED);
        plyr_post_event(HMSG_PLYR_OPEN_FAILED);
        return -1;
    };
    if (i == OPEN_WAIT_POLLS) {
        printk("plyr_photo_open(): Can not wait decode complete");
        return fail();
    }
    c.pic_present = 0;
    photo_set_sub(p, PHOTO_SUB_DECODING);
    if (c.bobj > 0)
        iavobj_flush_buffer(c.bobj);

    fmt_image_t* rec = nullptr;
    if (mw_format_cmd(FMT_GEN_CACHE_IMAGE, a(c.req_name), a(&rec)) < 0 || !rec || c.bobj <= 0)
        return fail();
    rec->iavobj = uint32_t(c.bobj);
    rec->bits_start = iavobj_get_bits_start(c.bobj);
    rec->bits_end = iavobj_get_bits_limit(c.bobj) + 1;

    plyr_wait_flg(PLYR_FLG_DEMUX);
    ++p->d.gen;
    plyr_set_flg(PLYR_FLG_DEMUX);
    dly_tsk(17);
    auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
    if (!block)
        return fail();
    block[0] = a(c.req_name);
    block[1] = c.req_choice;
    plyr_dmgr_snd(PHOTO_DMX_READ, p->head.player_id, a(block));
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    plyr_dmgr_snd(PHOTO_DMX_SYNC, p->head.player_id, 0);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    if (rec->error)
        return fail();

    if (c.req_choice == PHOTO_CHOICE_SCREEN && rec->three_jpeg) {
        c.pic_w = int32_t(rec->scr_width);
        c.pic_h = int32_t(rec->scr_height);
    } else if (c.req_choice == PHOTO_CHOICE_THUMB) {
        c.pic_w = int32_t(rec->thm_width);
        c.pic_h = int32_t(rec->thm_height);
    } else {
        c.pic_w = int32_t(rec->width);
        c.pic_h = int32_t(rec->height);
    }
    c.sampling = rec->full_y_sampling;
    c.exif = rec->exif_info_given ? static_cast<const void*>(rec->exif_info) : nullptr;
    c.cx = c.pic_w / 2;
    c.cy = c.pic_h / 2;
    c.zoom = c.req_zoom ? c.req_zoom : 100;
    std::memset(c.name, 0, sizeof c.name);
    for (size_t k = 0; c.req_name && k + 1 < std::size(c.name) && c.req_name[k]; ++k)
        c.name[k] = c.req_name[k];
    c.rotation = uint32_t(c.req_rotation) >> 12;

    photo_refresh_vouts(p);
    if (c.vout_use[0] || c.vout_use[1]) {
        photo_wait_alpha_zero(p);
        fit_and_compute(p);
        c.dec = {};
        c.dec.bits_fifo_start = iavobj_get_bits_start(c.bobj);
        c.dec.bits_fifo_end = iavobj_get_bits_wp(c.bobj) + 1;
        c.dec.rotation = uint8_t(c.rotation);
        c.dec.num_frame_decode = 1;
        c.dec.already_decoded = 0;
        // A picture that did not decode is a failed open, not a shown one.
        if (photo_decode(p, PHOTO_DEC_OPEN) < 0)
            return fail();
        c.pic_present = 1;
    } else {
        printk("plyr_photo_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", c.vout_use[0],
               c.vout_use[1]);
    }
    photo_set_sub(p, PHOTO_SUB_SHOWN);
    plyr_post_event(HMSG_PLYR_PHOTO_DECODED);
    return 0;
}

// Used by the view commands: every output in use fitted and computed; false with none.
bool photo_fit_all(plyr_photo_ctx_t* p) { return fit_and_compute(p); }
