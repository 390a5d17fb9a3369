// The movie kind's still-capture transitions: the start of a capture, the DSP's notices of each
// picture (raw taken, YUV ready, JPEG done), the end of the capture back to preview.
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av_piv.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_util.h"

using namespace rec_stm;

namespace {

constexpr mw_cmd_t YUV_INPUT_STATUS = 0xb6000016u;
constexpr mw_cmd_t SENSOR_INPUT_STATUS = 0xb6000812u;
constexpr mw_cmd_t DISP_LAYERS = 0xb7000023u;
constexpr mw_cmd_t DISP_VIDEO_LAYERS = 0xb700000bu;
constexpr mw_cmd_t DISP_000C = 0xb700000cu;
constexpr uint32_t SENSOR_STILL = 4;
constexpr uint32_t CAPTURE_MJPEG = 0x10000;
constexpr uint32_t COUNTER_DONE = 0xff;
constexpr uint8_t SENSOR_ID_NO_LAYERS = 10;
constexpr uint32_t MEDIA_PHOTO = 0;      // kind 2 in rec_av_inst_t::media
constexpr uint32_t MEDIA_MJPEG = 1;      // kind 7

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

bool sensor_input() { return mw_rec_core().input_source >= REC_INPUT_SENSOR; }

void layers(const rec_av_inst_t& a, uint32_t on)
{
    if (a.vin_cfg->sensor_id != SENSOR_ID_NO_LAYERS)
        mw_display_cmd(DISP_LAYERS, on, 0);
}

// The counter rule of the DSP's picture notices: with one picture a shot, a non-zero counter
// swallows the notice (true); a zero counter becomes 0xff.
bool counted(rec_av_inst_t& a, uint8_t& counter)
{
    if (a.still_cfg->count != 1)
        return false;
    if (counter != 0) {
        --counter;
        return true;
    }
    counter = COUNTER_DONE;
    return false;
}

// The quick view is held for the still limit from the YUV picture on.
void wait_quickview(const rec_av_inst_t& a)
{
    const uint32_t since = now_ms() - a.rec_time;
    if (a.rec_limit > since)
        dly_tsk(a.rec_limit - since);
}

// Back to the live picture after the last picture of a capture (the common tail of 4 -> 1 and
// of the capture's end).
void live_again(rec_av_inst_t& a)
{
    wait_quickview(a);
    post(HMSG_PHOTO_QUICKVIEW_COMPLETE);
    live_image_on_wait(a);
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_LIVE_READY, 1, 0);
}

void preproc_back(rec_av_inst_t& a)
{
    a.prerec_mode = 0;
    rec_preview_args_t args{.pp = a.vin_cfg, .setup = &a.venc_cfg[0], .enc = &a.enc_param[0],
                            .info = &a.movie_cfg[0], .real_w_1080 = &a.cap1080_w, .capture_1080 = &a.cap1080,
                            .encoding = &a.encoding, .x = nullptr, .y = nullptr, .align_h = a.h_align,
                            .align_v = a.v_align, .state = REC_STATE_STILL_CAPTURE};
    rec_issue_preproc(&args);
    wait_frames(2);
}

// The stills' pending blend slots (the main picture's and the thumbnail's) go to the DSP at the
// capture's start.
void blend_still_areas(rec_av_inst_t& a)
{
    if (!a.gblend_on || !a.blend)
        return;
    uint8_t* pending[2] = {&a.blend_mode[1], &a.blend_mode[2]};
    rec_osd_blend_t* areas[2] = {&a.blend[1], &a.blend[2]};
    rec_blend_still_areas(pending, areas, a.still_cfg);
}

} // namespace

int rec_check_still_space(rec_av_inst_t& a, uint32_t stream)
{
    mw_rec_core_t& core = mw_rec_core();
    rec_still_rec_t& s = *a.still_cfg;
    if (s.main_w == 0) {
        uint8_t status[64] = {};
        const mw_cmd_t code = core.input_source == REC_INPUT_YUV ? YUV_INPUT_STATUS : SENSOR_INPUT_STATUS;
        const mw_arg_t out = reinterpret_cast<mw_arg_t>(status);
        if (core.input_source == REC_INPUT_YUV ? mw_img_yuv_cmd(code, out, 0) >= 0 : mw_img_sensor_cmd(code, out, 0) >= 0) {
            // The input's size, not the status record's first bytes (its scan and rate codes).
            const rec_still_input_t in = rec_still_input_of(status);
            s.main_w = in.width;
            s.main_h = in.height;
        }
    }
    uint8_t ok = 1;
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, stream, 0) == 1) {
        const int free_kb = mw_get_cur_freespace();
        uint32_t words[10] = {s.main_w, s.main_h, core.burst_param ? 1u : s.count, 0, 0, 0, 0, 0, 0,
                              uint32_t(free_kb > 0 ? free_kb : 0)};
        const uint32_t format = a.media[a.capture_mode == CAPTURE_MJPEG ? MEDIA_MJPEG : MEDIA_PHOTO].format_id;
        const int need = mw_format_cmd(FMT_GEN_HEADER_BYTES, format, reinterpret_cast<mw_arg_t>(words));
        core.required_kb = uint32_t(need < 0 ? 0 : need);
        ok = need >= 0 && free_kb > need ? 1 : 0;
        if (!ok)
            printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb, need);
    }
    core.space_ok = ok;
    return ok;
}

int rec_start_still(rec_av_inst_t& a, uint32_t flags)
{
    if (!(flags & (REC_REQ_FLOCK_STILL | REC_REQ_STILL)) && a.state == REC_STATE_STILL_PREVIEW)
        return -1;
    if ((flags & REC_REQ_FLOCK_STILL) && a.state != REC_STATE_FLOCK) {
        wait_bits(a, REC_AV_INST_3A_LOCKED);
        post(REC_STATE_FLOCK);
    }
    if (res_take(REC_RES_STILL, TMO_FEVR) < 0)
        printk("REC_state: Can't get resource to do still capture");
    const rec_av_media_t& m = a.media[a.capture_mode == CAPTURE_MJPEG ? MEDIA_MJPEG : MEDIA_PHOTO];
    if (!rec_check_still_space(a, m.stream_id)) {
        if (res_give(REC_RES_STILL) < 0)
            printk("REC_state: Can't release still capture");
        post(HMSG_REC_STORAGE_FULL);
        post(HMSG_REC_PICTURE_MUX_IDLE);
        return -1;
    }
    vdsp_monitors_stop(a);
    layers(a, 0);
    a.pp_info.counter = 0;
    rec_av_raw_list_reset(a.pp_info);
    a.prerec_mode = 0;
    mw_rec_core().burst_count = (a.capture_mode & 8) ? mw_rec_core().burst_param : 0;
    a.pictures_left = uint8_t(a.still_cfg->count ? a.still_cfg->count : 1);
    a.raw_cnt_a = a.raw_cnt_b = a.raw_cnt_c = 0;
    blend_still_areas(a);
    if (a.capture_mode == CAPTURE_MJPEG) {
        if (rec_av_mjpeg_still(a) == 0)
            return 0;
        // Nothing of the series runs: the preview as it was before the step.
        res_give(REC_RES_STILL);
        layers(a, 1);
        vdsp_monitors_start(a);
        return -1;
    }
    clear_bits(a, REC_AV_INST_STILL_ANSWERED | REC_AV_INST_FIRST_PIC | REC_AV_INST_YUV_DONE | REC_AV_INST_THIRD_STEP);
    // A raw frame asked of the video path (its request's bit 0 clear) shows what the live picture
    // gets: the video exposure, its gain and the sensor's black under it.
    const bool video_raw = a.still_cfg->kind == REC_STILL_TYPE_RAW && !(a.capture_mode & 1);
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_MODE, SENSOR_STILL,
                          SENSOR_STILL_SEQUENCE | ((a.capture_mode & 8) ? SENSOR_STILL_BURST : 0) |
                              (video_raw ? SENSOR_STILL_VIDEO_EXPOSURE : 0));
    else
        set_bits(a, REC_AV_INST_STILL_ANSWERED);
    wait_bits(a, REC_AV_INST_STILL_ANSWERED);
    return 0;
}

namespace rec_stm {

// A focus-locked still that did not start left the sensor in its still preview: the live picture
// goes back to preview, or the pipeline would say preview while the sensor stays in still mode.
// A video-decoder input has no still mode to leave.
void live_again_after_refused_still(const rec_av_inst_t& a)
{
    clear_bits(a, REC_AV_INST_LIVE_FREE);
    if (sensor_input()) {
        mw_img_sensor_cmd(SENSOR_MODE, 1, 0);
    } else {
        printk(" source is not sensor ");
        set_bits(a, REC_AV_INST_LIVE_FREE);
    }
    wait_bits(a, REC_AV_INST_LIVE_FREE);
}

} // namespace rec_stm

int rec_capture_done(rec_av_inst_t& a, uint32_t flags)
{
    const bool large_thm = mw_rec_core().large_thm != 0;
    if (large_thm)
        rec_get_rawpic_par();
    live_again(a);
    mw_display_cmd(DISP_000C, 1, 0);
    preproc_back(a);
    a.state = REC_STATE_PREVIEW;
    if (mw_rec_core().large_thm == 0 && !(flags & REC_REQ_SILENT))
        post(REC_STATE_PREVIEW);
    if (res_give(REC_RES_STILL) < 0)
        printk("REC_state: Can't release still capture");
    layers(a, 1);
    vdsp_monitors_start(a);
    if (large_thm)
        rec_av_still_from_capture(a);
    mw_display_cmd(DISP_VIDEO_LAYERS, 1, 0);
    if (large_thm && !(flags & REC_REQ_SILENT))
        post(a.state);
    return 0;
}

namespace rec_stm {

int still_to_preview(rec_av_inst_t& a, uint32_t flags)
{
    if (a.capture_mode == CAPTURE_MJPEG) {
        layers(a, 1);
        vdsp_monitors_stop(a);
        res_give(REC_RES_STILL);
        live_image(true);
        a.state = REC_STATE_PREVIEW;
        if (!(flags & REC_REQ_SILENT))
            post(REC_STATE_PREVIEW);
        return -3;
    }
    live_again(a);
    preproc_back(a);
    layers(a, 1);
    a.encoding = 0;
    vdsp_monitors_start(a);
    res_give(REC_RES_STILL);
    return 0;
}

int picture_captured(rec_av_inst_t& a, uint32_t flags)
{
    if (counted(a, a.raw_cnt_b))
        return 0;
    post(HMSG_PHOTO_CAPTURE_START);
    post(HMSG_PHOTO_CAPTURE_COMPLETE);
    if (a.state != REC_STATE_STILL_CAPTURE)
        return 0;
    if (a.pictures_left > 0)
        --a.pictures_left;
    if (a.pictures_left == 0) {
        set_bits(a, REC_AV_INST_FIRST_PIC);
        a.state = REC_STATE_RAW_TAKEN;
        rec_av_transit(REC_STATE_YUV_READY, flags & REC_REQ_FLAGS_MASK, a.index);
    }
    return 0;
}

int yuv_ready(rec_av_inst_t& a, uint32_t flags)
{
    if (counted(a, a.raw_cnt_c))
        return 0;
    post(HMSG_PHOTO_QUICKVIEW_START);
    a.rec_time = now_ms();
    if (a.state == REC_STATE_YUV_READY) {
        post(HMSG_PHOTO_QUICKVIEW_COMPLETE);
        set_bits(a, REC_AV_INST_YUV_DONE);
        rec_av_transit(REC_STATE_JPEG_ENCODING, flags & REC_REQ_FLAGS_MASK, a.index);
    }
    return 0;
}

int jpeg_done(rec_av_inst_t& a, uint32_t flags)
{
    if (counted(a, a.raw_cnt_a))
        return 0;
    if (a.state == REC_STATE_JPEG_ENCODING) {
        if (a.raw_only == 0) {
            if (mw_rec_core().burst_count == 0) {
                a.state = REC_STATE_FILE_FLUSH;
                post(REC_STATE_FILE_FLUSH);
                rec_capture_done(a, flags);
            } else {
                a.state = REC_STATE_STILL_CAPTURE;
            }
        } else {
            a.state = REC_STATE_FILE_FLUSH;
            post(REC_STATE_FILE_FLUSH);
            a.state = REC_STATE_FLOCK;
            res_give(REC_RES_STILL);
            post(REC_STATE_FLOCK);
        }
    }
    a.encoding = 0;
    return 0;
}

int mjpeg_done(rec_av_inst_t& a, mw_arg_t param)
{
    if (a.state != REC_STATE_STILL_CAPTURE)
        return 0;
    mw_display_cmd(DISP_LAYERS, 1, 0);
    vdsp_monitors_stop(a);
    res_give(REC_RES_STILL);
    if (mw_rec_core().input_source == REC_INPUT_YUV)
        mw_img_yuv_cmd(0xb6000012u, 1, 0);
    else
        mw_img_sensor_cmd(SENSOR_MODE, 1, 0);
    a.state = REC_STATE_PREVIEW;
    if (!(uint32_t(param) & REC_REQ_SILENT))
        post(REC_STATE_PREVIEW);
    return 0;
}

int raw_continuation(rec_av_inst_t& a, uint32_t)
{
    if (a.still_cfg->count != 1 || !(a.raw_mode == 1 || a.raw_mode == 3 || a.raw_mode == 4))
        return 0;
    rec_av_pp_info_t& info = a.pp_info;
    uint32_t raw = 0, pitch = 0, w = 0, h = 0;
    if (iav_get_raw_pic_info(&raw, &pitch, &w, &h) == 0 && raw != 0 && raw != 0xdeadbeefu)
        info.raw_w = w, info.raw_pitch = pitch, info.raw_h = h;
    else
        raw = mw_rec_core().raw_addr;
    rec_av_raw_list_add(info, a.capture_mode, int(a.jpeg_cfg->jpeg_obj), raw);
    for (int i = 0; i < REC_AV_PP_SLOTS; ++i)
        if (a.pp_fn[i] && a.pp_mode[i] == 2)
            a.pp_fn[i](&info);
    // Without the raw picture's coding one end of a coding less comes, and no YUV picture of it:
    // the DSP's own picture goes on to the YUV step (modes 3, 4), or its end ends the capture.
    if (rec_raw_capture_encode(a, a.raw_mode == 1 ? 0 : 1) != 0) {
        if (a.raw_cnt_a)
            --a.raw_cnt_a;
        a.raw_cnt_c = 0;
    }
    return 0;
}

int yuv_to_jpeg(rec_av_inst_t& a, uint32_t)
{
    if (a.still_cfg->count != 1 || !(a.raw_mode == 2 || a.raw_mode == 3 || a.raw_mode == 4))
        return 0;
    // Nothing coded again: the end of the coding this YUV picture came from ends the capture.
    if (rec_av_yuv_to_jpeg(a) != 0)
        a.raw_cnt_a = 0;
    return 0;
}

} // namespace rec_stm
