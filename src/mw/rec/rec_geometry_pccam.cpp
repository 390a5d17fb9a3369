// The geometry of the PC camera's motion-JPEG stream: the capture from the live input's status,
// the size the host asked for fitted into it, the preview and the small display window shown
// while a host streams, and the preprocessing handed to the DSP before its JPEG coder starts.
#include <algorithm>

#include "src/iav/iav_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_lock.h"

namespace {

constexpr mw_cmd_t SENSOR_APPLY = 0xb6000900u;
constexpr uint8_t NO_PIPELINEFLUSH = 0x80;
// The display window of a streaming camera never grows past a quarter VGA.
constexpr uint16_t WINDOW_MAX_W = 320, WINDOW_MAX_H = 240;

// The fit of mode 3: the encode size over the capture centre, taken as it is.
void fit(video_preproc_t* pp, uint8_t aspect, uint8_t cls)
{
    if (pp->vidcap_w == 0)
        return;
    rec_window_t w{};
    w.mode = REC_WIN_PCCAM;
    w.input_aspect = aspect;
    w.target_aspect = cls;
    w.pass = pp->image_stabilize_strength;
    w.input_w = pp->vidcap_w, w.input_h = pp->vidcap_h;
    w.width = pp->encode_w, w.height = pp->encode_h;
    w.center_x = pp->input_center_x, w.center_y = pp->input_center_y;
    rec_fit_window(&w);
    pp->encode_w = w.width, pp->encode_h = w.height;
    // The DSP record keeps the encode offsets in its two words after the encode size.
    pp->reserved20 = uint16_t(w.offset_x), pp->reserved22 = uint16_t(w.offset_y);
    pp->main_w = w.out_w, pp->main_h = w.out_h;
    pp->zoom_factor_x = w.zoom_x, pp->zoom_factor_y = w.zoom_y;
}

// The record to the DSP and the display set for the stream; the caller holds locks 0x1 and 0x200.
int issue(video_preproc_t* pp, int16_t x, int16_t y)
{
    const int rc = set_video_preproc(pp);
    if (mw_rec_core().input_source != REC_INPUT_YUV)
        mw_img_sensor_cmd(SENSOR_APPLY, 0, 0);
    if (!rec_display_live(0))
        return rc;
    const disp_vout_dev_t d = rec_display_status(0);
    if (d.scan != 2)
        pp->preview_format = uint8_t((pp->preview_format & NO_PIPELINEFLUSH) | 1);
    mw_display_cmd(DISP_SET_DSP_MODE, 0, pp->preview_format & 0x7f);
    VMP_system_cmd(MW_SYS_WAIT_LINE3, 2, 100);
    const disp_rect_t win{std::min(d.display.w, WINDOW_MAX_W), std::min(d.display.h, WINDOW_MAX_H), uint16_t(x),
                          uint16_t(y)};
    mw_display_cmd(DISP_SET_WINDOW, 0, reinterpret_cast<mw_arg_t>(&win));
    return rc;
}

} // namespace

uint8_t rec_mjpeg_geometry_for(video_preproc_t* pp, uint8_t pccam_aspect, const rec_still_input_t& in)
{
    pp->vidcap_w = in.width;
    pp->vidcap_h = uint16_t(in.interlaced ? in.height * 2 : in.height);
    // The centre and the class are those of the whole frame an interlaced input's fields make.
    pp->input_center_x = uint32_t(pp->vidcap_w) << 15;
    pp->input_center_y = uint32_t(pp->vidcap_h) << 15;
    pp->input_format = in.scan;
    pp->sensor_id = in.sensor_id;
    pp->sensor_readout_mode = in.readout_mode;
    pp->vin_frame_rate = in.rate_code;
    // A stream started before the host asked a size is the input's own size.
    if (pp->encode_w == 0 || pp->encode_h == 0)
        pp->encode_w = pp->vidcap_w, pp->encode_h = pp->vidcap_h;
    const uint8_t cls = rec_aspect_class(pp->vidcap_w, pp->vidcap_h);
    fit(pp, pccam_aspect, cls);
    return cls;
}

rec_size_t rec_mjpeg_preview_size(uint16_t encode_w, uint16_t encode_h, uint16_t win_w, uint16_t win_h)
{
    if (encode_w == 640 && encode_h == 480)
        return {640, 480};
    if (encode_w == 320 && encode_h == 240)
        return {320, 240};
    if (encode_w == 640 && encode_h == 240)
        return {win_w, 240};
    return {win_w, win_h};
}

int rec_fit_mjpeg_window(video_preproc_t* pp)
{
    if (!pp)
        return -1;
    const rec_lock lock(REC_FLG_PCCAM_PREPROC);
    if (!lock.held())
        return -1;
    fit(pp, uint8_t(mw_rec_core().pccam_aspect), uint8_t(mw_rec_core().pccam_class));
    return 0;
}

int rec_mjpeg_window(video_preproc_t* pp, jpeg_enc_cfg_t* jpeg, h264_enc_setup_t*, uint32_t* x, uint32_t* y)
{
    if (!pp || !jpeg)
        return -1;
    const rec_still_input_t in = rec_read_input_status();
    const rec_lock lock({REC_FLG_H264_SETUP, REC_FLG_PCCAM_PREPROC});
    if (!lock.held())
        return -1;
    mw_rec_core_t& core = mw_rec_core();
    jpeg->frame_rate = in.rate_code;
    core.pccam_class = rec_mjpeg_geometry_for(pp, uint8_t(core.pccam_aspect), in);
    rec_preview_req_t req{};
    req.mode = REC_PREVIEW_PCCAM;
    req.aspect = uint8_t(core.pccam_aspect);
    rec_calc_preview_window(&req, -1);
    pp->preview_format = uint8_t((pp->preview_format & NO_PIPELINEFLUSH) | (req.format & 0x7f));
    pp->preview_frame_rate = jpeg->frame_rate;
    const rec_size_t preview = rec_mjpeg_preview_size(pp->encode_w, pp->encode_h, req.width, req.height);
    pp->preview_w = preview.width, pp->preview_h = preview.height;
    if (x)
        *x = 0;
    if (y)
        *y = 0;
    return issue(pp, 0, 0);
}
