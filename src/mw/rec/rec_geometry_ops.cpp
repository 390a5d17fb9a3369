// The recorder's geometry operations on its records: they gather the display's and the core's
// state, compute with the rules of rec_geometry.cpp, store the results under the recorder locks
// and hand the preprocessing and the display window to the DSP and the display module.
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_lock.h"

namespace {

constexpr mw_cmd_t SENSOR_APPLY = 0xb6000900u;
// Bit 7 of preview_format. The low seven bits hold the preview format itself, so the two are
// masked apart wherever one must change without the other.
constexpr uint8_t NO_PIPELINEFLUSH = 0x80;

bool sensor_input(const mw_rec_core_t& c) { return c.input_source != REC_INPUT_YUV; }

// The off value is -1, not 0: a record that was only zeroed counts as decimating, so whoever
// builds one must store -1.
bool decimating(const video_preproc_t* pp) { return pp->vin_decimation_frame_rate != -1; }

rec_geom_state_t geom_state(const mw_rec_core_t& c) { return {.vin_mode = c.vin_mode, .busy = c.busy, .pan_scan = c.pan_scan}; }

// 0 left or top, 1 centred, 2 right or bottom.
int16_t aligned(uint8_t alignment, int16_t offset) { return int16_t(alignment * offset); }

void set_display_aspect(rec_movie_info_t* info, uint32_t aspect)
{
    if (!info)
        return;
    // An aspect other than 16:9 is written as 4:3, and that includes 3:2.
    const bool wide = aspect == REC_ASPECT_16_9;
    info->ar_x = wide ? 16 : 4;
    info->ar_y = wide ? 9 : 3;
}

} // namespace

disp_vout_dev_t rec_display_status(uint32_t vout)
{
    disp_vout_dev_t d{};
    // A failed query may have left the record partly filled, so it is cleared again and callers
    // see a device of size 0 instead of a mixture.
    if (mw_display_cmd(DISP_GET_DEVICE, vout, reinterpret_cast<mw_arg_t>(&d)) < 0)
        d = disp_vout_dev_t{};
    return d;
}

bool rec_display_live(uint32_t vout)
{
    // Both answers must be above 0, so an error counts as not live. The second question is asked
    // only when the first one holds.
    return mw_display_cmd(DISP_CHECK_VOUT_STATE, vout, DISP_LAYER_OUTPUT) > 0 && mw_display_cmd(DISP_IS_SET_UP, vout, 0) > 0;
}

// Takes REC_FLG_PREPROC itself, so the caller must not hold it: a second take times out and gives
// -1 with the record untouched. The capture size and centre in pp, and both aspects in the core,
// must be set beforehand, as the fit reads them.
int rec_set_capture_window(uint16_t width, uint16_t height, video_preproc_t* pp)
{
    const rec_lock lock(REC_FLG_PREPROC);
    if (!lock.held())
        return -1;
    const mw_rec_core_t& core = mw_rec_core();
    rec_window_t w{};
    // VIN mode 11 uses the still fit, which keeps the size as asked; the movie fit takes heights
    // up to a multiple of 16, for example 1080 to 1088.
    w.mode = core.vin_mode == 11 ? REC_WIN_STILL : REC_WIN_MOVIE;
    w.input_aspect = uint8_t(core.input_aspect);
    w.target_aspect = uint8_t(core.encode_aspect);
    w.pass = pp->image_stabilize_strength;
    w.input_w = pp->vidcap_w, w.input_h = pp->vidcap_h;
    w.width = width, w.height = height;
    w.center_x = pp->input_center_x, w.center_y = pp->input_center_y;
    rec_fit_window(&w);
    // The sizes are read back from w, not from the parameters, because the fit may have rounded
    // them.
    pp->encode_w = w.width, pp->encode_h = w.height;
    // The DSP record keeps the encode offsets in its two words after the encode size.
    pp->reserved20 = uint16_t(w.offset_x), pp->reserved22 = uint16_t(w.offset_y);
    pp->main_w = w.out_w, pp->main_h = w.out_h;
    pp->zoom_factor_x = pp->zoom_factor_y = REC_ZOOM_ONE;
    return 0;
}

// Fills req from the present state of the display and the core, without a lock. The hint is the
// decimation rate, -1 for none. The result is 0 in all cases, so callers need not test it.
int rec_calc_preview_window(rec_preview_req_t* req, int hint)
{
    rec_preview_window_for(req, hint, rec_display_status(req->vout), geom_state(mw_rec_core()));
    return 0;
}

// Takes REC_FLG_PREPROC, so callers must have released it first. The result is that of the DSP
// command alone; the answers of the sensor and display commands are not looked at.
int rec_issue_preproc(rec_preview_args_t* a)
{
    const rec_lock lock(REC_FLG_PREPROC);
    if (!lock.held())
        return -1;
    const mw_rec_core_t& core = mw_rec_core();
    video_preproc_t* pp = a->pp;
    const disp_vout_dev_t d = rec_display_status(0);
    // A 1080-line picture captured at 1920 goes out at 1440 unless display 0 is 1920 wide. The new
    // width stays in the record; rec_update_preview sets it back to 1920 before it issues again,
    // if nothing is being encoded.
    if (a->capture_1080 && *a->capture_1080 && d.display.w != 1920 && pp->main_w == 1920)
        pp->main_w = pp->encode_w = 1440;
    if (iav_get_operation_mode() != 0) {
        pp->keep_states = 0;
        pp->preview_format &= uint8_t(~NO_PIPELINEFLUSH);
    }
    // The LCD takes a decimated input's preview at twice its height.
    const bool doubled = decimating(pp) && d.key.type == DISP_DEV_LCD;
    // The doubled height is meant for the DSP command only. It is put back right after, so the
    // display window below and later readers see the real height.
    const uint16_t preview_h = pp->preview_h;
    if (doubled)
        pp->preview_h = uint16_t(preview_h * 2);
    if (pp->sensor_id == 6 && pp->vidcap_w < pp->preview_w && !core.second_output)
        pp->preview_w = pp->vidcap_w;
    const int rc = set_video_preproc(pp);
    pp->preview_h = preview_h;
    if (sensor_input(core))
        mw_img_sensor_cmd(SENSOR_APPLY, 0, 0);

    if (rec_display_live(0)) {
        // A display whose scan byte is 2 gets DSP mode 0, others get 1. This stands in wherever
        // the preview format itself cannot be used.
        const uint8_t follow = d.scan == 2 ? 0 : 1;
        const uint8_t format = pp->preview_format & 0x7f;
        // A sensor rate code below 50, other than 3, is slow: code 30 is slow, 60 is not.
        const bool slow_rate = sensor_input(core) && pp->vin_frame_rate < 50 && pp->vin_frame_rate != 3;
        uint8_t mode;
        if (!a->enc) {
            mode = core.second_output || slow_rate || decimating(pp) ? follow : format;
        } else {
            const bool plain_rate = !sensor_input(core) || pp->vin_frame_rate > 50 || pp->vin_frame_rate == 3;
            // With encoder parameters at hand the preview format is used only when all four
            // conditions hold. A sensor at code 60 with upsampling 1, no second output and no
            // decimation gets the format; changing one of these gives follow.
            mode = a->enc->slow_shutter_upsampling_rate == 1 && !core.second_output && plain_rate && !decimating(pp)
                       ? format
                       : follow;
        }
        mw_display_cmd(DISP_SET_DSP_MODE, 0, mode);
        const disp_rect_t win{pp->preview_w, pp->preview_h, uint16_t(a->x ? *a->x : 0), uint16_t(a->y ? *a->y : 0)};
        mw_display_cmd(DISP_SET_WINDOW, 0, reinterpret_cast<mw_arg_t>(&win));
    }
    // Keeping the states and skipping the flush are asked for one issue at a time. Both are
    // cleared here, even after a failed command, so a caller that wants them must set them again
    // before each call.
    pp->keep_states = 0;
    pp->preview_format &= uint8_t(~NO_PIPELINEFLUSH);
    return rc;
}

// Works out the preview under the locks, lets them go, and only then issues it, because
// rec_issue_preproc takes REC_FLG_PREPROC again. Outside the listed states the records are updated
// but nothing is sent.
int rec_update_preview(rec_preview_args_t* a)
{
    mw_rec_core_t& core = mw_rec_core();
    video_preproc_t* pp = a->pp;
    {
        const rec_lock lock({REC_FLG_PREPROC, REC_FLG_H264_SETUP});
        if (!lock.held())
            return -1;
        rec_preview_req_t req{};
        req.mode = REC_PREVIEW_MOVIE;
        req.aspect = uint8_t(core.encode_aspect);
        const bool upsampling = a->enc && a->enc->slow_shutter_upsampling_rate != 1;
        // The rate comes from the set-up record, whose codes differ from the input's: progressive
        // input code 1 is stored there as 2 * 1 + 2 - 1 = 3, which is not slow.
        const bool slow_input = sensor_input(core) && a->setup && a->setup->vin_frame_rate <= 49 && a->setup->vin_frame_rate != 3;
        req.low_rate = upsampling || slow_input;
        req.second_output = core.second_output;
        req.sd_encoding = core.sd_encoding;
        // When the display is not live, the preview size, format and offsets keep their earlier
        // values.
        if (rec_display_live(req.vout)) {
            rec_calc_preview_window(&req, pp->vin_decimation_frame_rate);
            pp->preview_format = uint8_t((pp->preview_format & NO_PIPELINEFLUSH) | (req.format & 0x7f));
            pp->preview_frame_rate = req.rate;
            pp->preview_w = req.width, pp->preview_h = req.height;
            // The window's offset is that of a centred picture, so it is scaled by the alignment:
            // a letterbox offset of 60 rows becomes 0 at the top, 60 centred, 120 at the bottom.
            if (a->x)
                *a->x = aligned(a->align_h, req.x);
            if (a->y)
                *a->y = aligned(a->align_v, req.y);
        }
        // Must come after the window is taken over, since it replaces the format just stored with
        // 0 and keeps only bit 7.
        if (decimating(pp))
            pp->preview_format &= NO_PIPELINEFLUSH;
        const bool encoding = a->encoding && *a->encoding;
        // Undoes the narrowing to 1440 by an earlier issue, so that the next one decides afresh
        // for the display now attached. During encoding the width must not change.
        if (pp->main_h == 1088 && a->capture_1080 && *a->capture_1080 && !encoding)
            pp->main_w = pp->encode_w = 1920;
    }
    switch (a->state) {
    case 1: case 2: case 3: case 5: case 14: {
        const int rc = rec_issue_preproc(a);
        VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 100);
        VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 200);
        if (a->encoding && *a->encoding)
            iav_switch_vout_in_encoding(0);
        return rc;
    }
    default: return 0;
    }
}

int rec_set_encode_size(rec_preview_args_t* a, const rec_size_req_t* size)
{
    mw_rec_core_t& core = mw_rec_core();
    video_preproc_t* pp = a->pp;
    const uint16_t w = size->width;
    // 1080 is no multiple of 16; the coded height is 1088, which is 68 rows of macroblocks.
    const uint16_t h = size->height == 1080 ? 1088 : size->height;
    const bool flag_1080 = a->capture_1080 && *a->capture_1080;
    const bool same_aspect = size->aspect == core.encode_aspect;
    // 1080-line sizes are left out here because their stored width may be 1920 or 1440 whatever
    // was asked; the next test compares the width kept in real_w_1080 instead.
    if (size->height != 1080 && pp->encode_w == w && pp->encode_h == h && same_aspect)
        return 0;
    if (size->height == 1080 && flag_1080 && a->real_w_1080 && *a->real_w_1080 == w && pp->encode_h == h && same_aspect)
        return 0;
    core.sd_encoding = rec_is_sd_encoding(sensor_input(core), w, pp->vidcap_w, core.vin_mode, false);
    {
        // Held while rec_set_capture_window takes REC_FLG_PREPROC, so the order is encode
        // parameters first, then preprocessing. The block ends before rec_update_preview takes its
        // own locks.
        const rec_lock lock(REC_FLG_ENC_PARAM);
        if (!lock.held())
            return -1;
        // The aspect has to be stored before the window is fitted, because rec_set_capture_window
        // reads its target aspect from the core.
        if (!same_aspect) {
            core.encode_aspect = size->aspect;
            set_display_aspect(a->info, size->aspect);
        }
        int rc;
        if (!sensor_input(core)) {
            rc = rec_set_capture_window(w, h, pp);
        } else if (h == 1088 && w < 1920 && pp->sensor_id != 6) {
            // Captured at full width; the encoder narrows it.
            rc = rec_set_capture_window(1920, h, pp);
            if (a->capture_1080)
                *a->capture_1080 = 1;
            if (a->real_w_1080)
                *a->real_w_1080 = w;
        } else {
            rc = rec_set_capture_window(w, h, pp);
            if (a->capture_1080)
                *a->capture_1080 = 0;
        }
        if (rc != 0)
            return rc;
    }
    return rec_update_preview(a);
}

int rec_set_video_size(rec_preview_args_t* a, const rec_size_req_t* size)
{
    mw_rec_core_t& core = mw_rec_core();
    // Keeps the request as asked, with 1080 and not 1088, and does so even if the size turns out
    // to be unchanged.
    if (size->store == 0 && core.temp_vin_config)
        *core.temp_vin_config = rec_temp_vin_t{0, size->width, size->height, size->aspect, size->mode};
    return rec_set_encode_size(a, size);
}

void rec_calc_sample_aspect(uint8_t* idc, uint16_t* sar_w, uint16_t* sar_h, uint16_t width, uint16_t height,
                            rec_movie_info_t* info)
{
    // The aspect is the input's, not the encoder's. For 16:9 at 720 x 480 the result is idc 255
    // with 32:27, shown as 854 x 480; the two SAR values carry meaning only with idc 255.
    const rec_sample_aspect_t s = rec_sample_aspect_for(mw_rec_core().input_aspect, width, height);
    *idc = s.idc;
    *sar_w = s.sar_w;
    *sar_h = s.sar_h;
    if (info) {
        info->disp_w = s.disp_w;
        info->disp_h = s.disp_h;
    }
}

int rec_set_vui(uint8_t enable, h264_enc_param_t* enc, video_preproc_t* pp, h264_enc_setup_t* setup)
{
    const rec_lock lock(REC_FLG_PREPROC);
    if (!lock.held())
        return -1;
    // Only bit 0 of enable counts, and the other flags are kept.
    enc->vui_flags = uint16_t((enc->vui_flags & ~1u) | (enable & 1u));
    rec_vui_for(enc, mw_rec_core().input_aspect, pp->encode_w, pp->encode_h, setup->mode == 2);
    const img_rgb2yuv_t& yuv = img_state().rgb2yuv_cur;
    rec_vui_signal_type(enc, yuv.m, yuv.y_off);
    return 0;
}
