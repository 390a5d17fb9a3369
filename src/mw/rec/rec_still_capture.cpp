// Still captures from the live picture: the DSP's capture request from the still record, the
// display window of the quick view, the storage check before a shot, and the waits and stops that
// end a capture.
#include "src/mw/rec/rec_still_capture.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/rec/rec_lock.h"
#include "src/ui/display.h"

void rec_still_capture_rec_for(dsp_still_capture_t* c, const rec_still_rec_t& s)
{
    *c = dsp_still_capture_t{};
    c->output_select = s.kind;
    c->input_format = s.input_format;
    c->vsync_skip = s.b2;
    c->number_frames_to_capture = s.count;
    c->vidcap_w = s.capture_w, c->vidcap_h = s.capture_h;
    c->main_w = s.main_w, c->main_h = s.main_h;
    // The coded size is the fitted output, or the main picture when nothing was fitted.
    c->encode_w = s.out_w ? s.out_w : s.main_w;
    c->encode_h = s.out_h ? s.out_h : s.main_h;
    c->encode_x = uint16_t(s.offset_x), c->encode_y = uint16_t(s.offset_y);
    c->preview_w = s.scr_w, c->preview_h = s.scr_h;
    c->thumbnail_w = s.thm_w, c->thumbnail_h = s.thm_h;
    c->input_center_x = s.center_x, c->input_center_y = s.center_y;
    c->zoom_factor_x = s.zoom_x, c->zoom_factor_y = s.zoom_y;
    c->sensor_readout_mode = s.sensor_readout_mode;
    c->thumbnail_active_h = s.scr_visible_h ? s.scr_visible_h : rec_thm_visible_height(s.main_w, s.main_h);
    c->jpeg_obj = s.jpeg_obj;
}

namespace {

int capture_locked(const rec_still_rec_t* still, int flag)
{
    dsp_still_capture_t c;
    rec_still_capture_rec_for(&c, *still);
    const int r = iav_still_capture(&c, flag);
    mw_rec_core_t& core = mw_rec_core();
    if (core.burst_count)
        --core.burst_count;
    return r;
}

} // namespace

int rec_still_capture(const rec_still_rec_t* still, int flag)
{
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    return capture_locked(still, flag);
}

int rec_set_still_display_window(const rec_still_rec_t* still)
{
    disp_rect_t win{still->preview_w, still->preview_h, uint16_t(still->preview_x), uint16_t(still->preview_y)};
    return mw_display_cmd(DISP_SET_WINDOW, 0, reinterpret_cast<mw_arg_t>(&win));
}

int rec_still_capture_with_window(const rec_still_rec_t* still, const rec_still_rec_t* window)
{
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    // Without a display the capture goes on: the window is only its quick view.
    rec_set_still_display_window(window ? window : still);
    return capture_locked(still, 0);
}

int rec_set_still_size(const rec_size_words_t* size, rec_still_rec_t* still)
{
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    still->main_w = uint16_t(size->width);
    still->main_h = uint16_t(size->height);
    mw_rec_core().still_aspect = size->aspect;
    return 0;
}

int rec_check_photo_space(rec_still_rec_t* still, uint32_t format_id, uint32_t stream_impl)
{
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return 0;
    mw_rec_core_t& core = mw_rec_core();
    uint32_t w = still->main_w, h = still->main_h;
    if (w == 0) {
        // The input's own size: the YUV input's, or the sensor mode's ({mode, width, height, ...}).
        uint32_t status[16]{};
        const mw_cmd_t q = core.input_source == REC_INPUT_YUV ? 0xb6000016u : MW_IMG_SENSOR_GET_MODE;
        if (mw_cmd(q, reinterpret_cast<mw_arg_t>(status), 0) >= 0)
            w = status[1], h = status[2];
    }
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, stream_impl, 0) != 1) {
        core.space_ok = 1;
        return 1;
    }
    const int free_kb = mw_get_cur_freespace();
    const uint32_t count = core.burst_param ? 1u : still->count;
    const uint32_t args[5] = {w, h, count, 0, uint32_t(free_kb < 0 ? 0 : free_kb)};
    int required = mw_format_cmd(FMT_GEN_HEADER_BYTES, format_id, reinterpret_cast<mw_arg_t>(args));
    // A format without an estimate: the pictures as they come from the sensor, a byte a pixel.
    if (required <= 0)
        required = int(rec_raw_required_kb(w, h) * (count ? count : 1));
    core.required_kb = uint32_t(required);
    core.space_ok = free_kb > required ? 1 : 0;
    if (!core.space_ok)
        printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb, required);
    return core.space_ok;
}

int rec_capture_barrier(int flag)
{
    if (flag != 1)
        return 0;
    mw_rec_core().space_ok = 0;
    // An application that never gives the raw picture back must not hold the return to preview
    // (and the state-transition task with it) for ever.
    if (recorder_wait_flags(REC_FLG_RAWPIC_END, REC_RAWPIC_RELEASE_MS) != 0) {
        printk("rec_capture_barrier: the raw picture was not released");
        return -1;
    }
    return 0;
}

int rec_wait_capture_ready(int32_t limit)
{
    recorder_set_flags(REC_FLG_QUICKVIEW);
    if (recorder_wait_flags(REC_FLG_QUICKVIEW, REC_LOCK_TIMEOUT_MS) != 0)
        return -1;
    if (!mw_rec_core().space_ok)
        return 0;
    for (int32_t n = 0; n < limit; n += 2) {
        if (recorder_ref_flags(REC_FLG_QUICKVIEW) == 0)
            return 0;
        dly_tsk(1);
    }
    return -1;
}

int rec_stop_encode_for_still()
{
    if (!mw_rec_core().space_ok)
        return mw_recorder_cmd(REC_EV_STOP_FOR_STILL, 0, 0);
    return iav_h264_encode_stop_now();
}

uint32_t rec_peek_frame_addr(int obj)
{
    if (iavobj_check_avail_desc(obj) <= 0)
        return REC_NO_FRAME;
    const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
    if (!d || bits_info_no_data(*d))
        return REC_NO_FRAME;
    return d->start_addr;
}

rec_thm_offsets_t rec_thumbnail_offsets(int mode, uint16_t src_w, uint16_t src_h, int16_t thm_w, int16_t thm_h)
{
    if (thm_w != REC_THM_W || thm_h != REC_THM_H || src_w == 0 || src_h == 0)
        return {0, 0};
    if (mode == 1)
        return {0, int16_t((120 - int32_t(src_h) * 160 / src_w) / 2)};
    const uint32_t aspect = (uint32_t(src_w) << 16) / src_h;
    if (aspect == 0x15555)
        return {0, 0};
    if (aspect > 0x15555)
        return {0, int16_t((120 - int32_t(src_h) * 160 / src_w) / 2)};
    return {int16_t((160 - int32_t(src_w) * 120 / src_h) / 2), 0};
}
