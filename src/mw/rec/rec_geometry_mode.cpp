// The video mode of the input: the live image manager's input status (sensor or video decoder)
// becomes the capture size, rates and aspect of the recorder's records, the encode size comes from
// the mode table, and the frame-rate monitors learn the rate; a switch of the input takes its new
// capture size.
#include "src/comsvc/printk.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_lock.h"

namespace {

constexpr mw_cmd_t IMG_INPUT_STATUS_YUV = 0xb6000016u;
constexpr mw_cmd_t IMG_INPUT_STATUS_SENSOR = 0xb6000812u;

// The input status record: {u8 scan type, u8 interlaced, u8 frame-rate code, u8, u8, u8 aspect
// code, u8 sensor id, u8, u16 width, u16 height, ...}.
struct input_status {
    uint8_t scan = 0, interlaced = 0, rate_code = 0, aspect = 0, sensor_id = 0;
    uint16_t width = 0, height = 0;
};
constexpr size_t STATUS_BYTES = 64;

input_status read_status()
{
    uint8_t b[STATUS_BYTES] = {};
    const mw_cmd_t code = mw_rec_core().input_source == REC_INPUT_YUV ? IMG_INPUT_STATUS_YUV : IMG_INPUT_STATUS_SENSOR;
    mw_cmd(code, reinterpret_cast<mw_arg_t>(b), 0);
    input_status s;
    s.scan = b[0], s.interlaced = b[1], s.rate_code = b[2], s.aspect = b[5], s.sensor_id = b[6];
    s.width = uint16_t(b[8] | b[9] << 8);
    s.height = uint16_t(b[10] | b[11] << 8);
    return s;
}

// The set-up record's rate code of an input rate code: 0 and 1 split by the scan (interlaced 1,
// progressive 2), others as they are.
uint16_t setup_rate(uint8_t code, bool interlaced) { return code <= 1 ? uint16_t(2 * code + (interlaced ? 1 : 2) - 1) : code; }

void monitor_set(int id, uint32_t sub, uint32_t value)
{
    if (id < 0 || id == 0xff)
        return;
    mw_mon_set_t v{sub, value};
    mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(id), reinterpret_cast<mw_arg_t>(&v));
}

constexpr uint32_t MON_RATE = 0xb1008001u, MON_UPSAMPLING = 0xb1008002u, MON_DECIMATION = 0xb1008010u;
constexpr uint32_t MON_INTERLACED = 0x80000000u;

// The preprocessing record's flag of no pipeline flush (bit 7 of preview_format).
constexpr uint8_t NO_PIPELINEFLUSH = 0x80;
// The sensor whose VIN modes 11 and 12 are encoded 848 x 480.
constexpr uint8_t SENSOR_ID_848 = 0x11;

// The input's capture size, scan, rate and aspect into the preprocessing record and the
// picture-in-video JPEG records, each under its lock; -1 when a lock is not had.
int take_input(rec_video_mode_args_t& a, const input_status& st)
{
    video_preproc_t& pp = *a.preview->pp;
    const bool interlaced = st.interlaced != 0;
    {
        const rec_lock lock(REC_FLG_PREPROC);
        if (!lock.held())
            return -1;
        pp.sensor_id = st.sensor_id;
        pp.vidcap_w = st.width;
        pp.vidcap_h = uint16_t(interlaced ? st.height * 2 : st.height);
        pp.input_center_x = uint32_t(pp.vidcap_w) << 15;
        pp.input_center_y = uint32_t(pp.vidcap_h) << 15;
        pp.input_format = st.scan;
        pp.vin_frame_rate = st.rate_code;
        mw_rec_core().input_aspect = st.aspect;
    }
    if (a.jpeg) {
        const rec_lock lock(REC_FLG_PIV_JPEG);
        if (!lock.held())
            return -1;
        for (uint32_t i = 0; i < a.jpeg_count; ++i)
            a.jpeg[i].frame_rate = st.rate_code;
    }
    return 0;
}

} // namespace

int rec_set_video_mode(rec_video_mode_args_t* a)
{
    if (!a || !a->preview || !a->preview->pp || !a->preview->setup)
        return -1;
    rec_preview_args_t& p = *a->preview;
    video_preproc_t& pp = *p.pp;
    mw_rec_core_t& core = mw_rec_core();
    const input_status st = read_status();
    const bool interlaced = st.interlaced != 0;
    if (take_input(*a, st) != 0)
        return -1;
    {
        const rec_lock lock(REC_FLG_H264_SETUP);
        if (!lock.held())
            return -1;
        p.setup->vin_frame_rate = p.setup->vout_frame_rate = setup_rate(st.rate_code, interlaced);
        p.setup->mode = interlaced ? 2 : 1;
        core.interlaced = interlaced ? 1 : 0;
    }
    const rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    core.encode_aspect = st.aspect;
    if (p.info) {
        p.info->ar_x = st.aspect == REC_ASPECT_16_9 ? 16 : 4;
        p.info->ar_y = st.aspect == REC_ASPECT_16_9 ? 9 : 3;
    }
    const bool sensor = core.input_source != REC_INPUT_YUV;
    const rec_size_t size =
        rec_video_mode_encode_size(core.vin_mode, pp.sensor_id, core.second_output, pp.vidcap_w, pp.vidcap_h);
    core.sd_encoding = rec_is_sd_encoding(sensor, size.width, pp.vidcap_w, core.vin_mode, true) ? 1 : 0;
    rec_set_capture_window(size.width, size.height, &pp);
    if (p.enc && !sensor) {
        p.enc->enable_slow_shutter = 0;
        p.enc->slow_shutter_upsampling_rate = 1;
    }
    pp.vin_decimation_frame_rate = -1;
    // An interlaced 720-wide input recorded de-interlaced.
    if (a->deinterlace_720 && interlaced && st.width == 720) {
        pp.vidcap_h = st.height;
        pp.input_format = 2;
        p.setup->mode = 1;
        if (st.rate_code < 2) {
            pp.vin_frame_rate = 1, pp.vin_decimation_frame_rate = 3;
            p.setup->vin_frame_rate = p.setup->vout_frame_rate = 1;
        } else {
            pp.vin_frame_rate = 25, pp.vin_decimation_frame_rate = 50;
            p.setup->vin_frame_rate = p.setup->vout_frame_rate = 25;
        }
    }
    const uint32_t flag = interlaced ? MON_INTERLACED : 0;
    const uint32_t code = st.rate_code;
    monitor_set(a->vdsp2_monitor, MON_RATE, code | flag);
    monitor_set(a->avsync_monitor, MON_RATE, (code > 60 ? 2 : code) | flag);
    monitor_set(a->vdsp_monitor, MON_RATE, (rec_frame_rate_lut(code) > 60 ? 0 : code) | flag);
    if (p.enc) {
        for (int id : {a->vdsp2_monitor, a->avsync_monitor, a->vdsp_monitor})
            monitor_set(id, MON_UPSAMPLING, p.enc->slow_shutter_upsampling_rate | flag);
    }
    monitor_set(a->avsync_monitor, MON_DECIMATION, (pp.vin_decimation_frame_rate != -1 ? 1 : 0) | flag);
    return 0;
}

int rec_set_video_input(video_preproc_t* pp, int16_t* x, int16_t* y)
{
    if (!pp || !x || !y)
        return -1;
    const mw_rec_core_t& core = mw_rec_core();
    const input_status st = read_status();
    {
        const rec_lock lock(REC_FLG_PREPROC);
        if (!lock.held())
            return -1;
        pp->vidcap_w = st.width;
        pp->vidcap_h = st.height;
        pp->input_center_x = uint32_t(pp->vidcap_w) << 15;
        pp->input_center_y = uint32_t(pp->vidcap_h) << 15;
        pp->preview_format &= NO_PIPELINEFLUSH;
        if (pp->sensor_id == SENSOR_ID_848 && (core.vin_mode == 11 || core.vin_mode == 12)) {
            pp->main_w = pp->encode_w = 848;
            pp->main_h = pp->encode_h = 480;
        }
        if (st.interlaced)
            pp->vidcap_h = uint16_t(pp->vidcap_h * 2);
        // The switch keeps the DSP's states and its pipeline: the preview does not blank.
        pp->keep_states = 1;
        pp->preview_format |= NO_PIPELINEFLUSH;
    }
    rec_preview_args_t a{};
    a.pp = pp;
    a.x = x;
    a.y = y;
    return rec_issue_preproc(&a);
}

// A new input format: as the video mode, but the size, the output rate, the scan mode and the
// aspect come from the caller's request. The encode size is left cleared so that the size set
// next (rec_set_video_size) refits the capture and the preview instead of being taken as
// unchanged.
int rec_apply_input_mode(rec_video_mode_args_t* a, const rec_size_req_t* size)
{
    if (!a || !size || !a->preview || !a->preview->pp || !a->preview->setup)
        return -1;
    rec_preview_args_t& p = *a->preview;
    video_preproc_t& pp = *p.pp;
    mw_rec_core_t& core = mw_rec_core();
    const input_status st = read_status();
    const bool interlaced = st.interlaced != 0;
    const bool vin_table_mode = core.vin_mode == 11 || core.vin_mode == 12;
    if (take_input(*a, st) != 0)
        return -1;
    {
        const rec_lock lock(REC_FLG_H264_SETUP);
        if (!lock.held())
            return -1;
        p.setup->vin_frame_rate = setup_rate(st.rate_code, interlaced);
        p.setup->vout_frame_rate = vin_table_mode ? p.setup->vin_frame_rate : size->out_rate;
        p.setup->mode = size->mode;
        core.interlaced = interlaced ? 1 : 0;
    }
    const rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    core.encode_aspect = size->aspect;
    if (p.info) {
        p.info->ar_x = size->aspect == REC_ASPECT_16_9 ? 16 : 4;
        p.info->ar_y = size->aspect == REC_ASPECT_16_9 ? 9 : 3;
    }
    const bool sensor = core.input_source != REC_INPUT_YUV;
    core.sd_encoding = rec_is_sd_encoding(sensor, size->width, pp.vidcap_w, core.vin_mode, true) ? 1 : 0;
    rec_set_capture_window(size->width, size->height, &pp);
    pp.encode_w = pp.encode_h = 0;
    if (p.enc && !sensor) {
        p.enc->enable_slow_shutter = 0;
        p.enc->slow_shutter_upsampling_rate = 1;
    }
    pp.vin_decimation_frame_rate = -1;
    const uint32_t flag = interlaced ? MON_INTERLACED : 0;
    const uint32_t code = st.rate_code;
    monitor_set(a->vdsp2_monitor, MON_RATE, code | flag);
    monitor_set(a->avsync_monitor, MON_RATE, (code > 60 ? 120 : code) | flag);
    monitor_set(a->vdsp_monitor, MON_RATE, (rec_frame_rate_lut(code) > 60 ? 30 : code) | flag);
    if (p.enc) {
        for (int id : {a->vdsp2_monitor, a->avsync_monitor, a->vdsp_monitor})
            monitor_set(id, MON_UPSAMPLING, p.enc->slow_shutter_upsampling_rate | flag);
    }
    monitor_set(a->avsync_monitor, MON_DECIMATION, flag);
    return 0;
}

rec_size_req_t rec_vin_change_size(const rec_size_req_t& request, const video_preproc_t& pp)
{
    rec_size_req_t size = request;
    const mw_rec_core_t& core = mw_rec_core();
    if (core.vin_mode == 11 || core.vin_mode == 12) {
        const rec_size_t s = rec_video_mode_encode_size(core.vin_mode, pp.sensor_id, core.second_output, pp.vidcap_w,
                                                        pp.vidcap_h);
        size.width = s.width;
        size.height = s.height;
        size.mode = 1;
    }
    return size;
}
