// The PC camera's picture geometry: the video mode and video-input changes on its records, the
// preview refitted, the movie's time base by the output rate, and the first H.264 start's size
// from the VIN configuration the recorder keeps.
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_pccam.h"

namespace {

rec_video_mode_args_t video_mode_args(mw_pccam_inst_t& p, rec_preview_args_t& args)
{
    return {.preview = &args,
            .jpeg = p.piv_jpeg,
            .jpeg_count = 1,
            .deinterlace_720 = 0,
            .vdsp2_monitor = rec_pccam_monitor_id(p, REC_PCCAM_MON_VDSP2),
            .avsync_monitor = rec_pccam_monitor_id(p, REC_PCCAM_MON_AVSYNC),
            .vdsp_monitor = rec_pccam_monitor_id(p, REC_PCCAM_MON_VDSP)};
}

// The stream's tick on the 180 kHz scale by the set-up's output rate.
int time_base(mw_pccam_inst_t& p, int result)
{
    if (!p.movie)
        return result;
    const rec_lock lock({REC_FLG_H264_SETUP, REC_FLG_ENC_PARAM});
    if (!lock.held())
        return -1;
    p.movie->time_scale = 180000;
    p.movie->tick = rec_av_movie_tick(p.setup->vout_frame_rate);
    return result;
}

} // namespace

rec_preview_args_t rec_pccam_preview_args(mw_pccam_inst_t& p)
{
    return {.pp = p.preproc, .setup = p.setup, .enc = p.enc, .info = p.movie, .real_w_1080 = &p.cap1080_w,
            .capture_1080 = &p.cap1080, .encoding = &p.encoding, .x = reinterpret_cast<int16_t*>(&p.win_x),
            .y = reinterpret_cast<int16_t*>(&p.win_y), .align_h = p.h_align, .align_v = p.v_align, .state = p.state};
}

int rec_pccam_update_preview(mw_pccam_inst_t& p)
{
    rec_preview_args_t args = rec_pccam_preview_args(p);
    return rec_update_preview(&args);
}

int rec_pccam_video_mode(mw_pccam_inst_t& p)
{
    rec_preview_args_t args = rec_pccam_preview_args(p);
    rec_video_mode_args_t m = video_mode_args(p, args);
    if (rec_set_video_mode(&m) != 0)
        return -1;
    return time_base(p, rec_update_preview(&args));
}

int rec_pccam_vin_change(mw_pccam_inst_t& p, const rec_size_req_t* request)
{
    if (!request)
        return -1;
    const rec_size_req_t size = rec_vin_change_size(*request, *p.preproc);
    rec_preview_args_t args = rec_pccam_preview_args(p);
    rec_video_mode_args_t m = video_mode_args(p, args);
    if (rec_apply_input_mode(&m, &size) != 0)
        return -1;
    return time_base(p, rec_set_video_size(&args, &size));
}

rec_size_req_t rec_pccam_size_from_vin(const rec_temp_vin_t& vin)
{
    const uint8_t code = vin.mode_flags & 0x7f;
    // Codes below 10 name a progressive rate by bit 0; the others an interlaced one by bit 7.
    const bool interlaced = code < 10 ? (vin.mode_flags & 0x01) == 0 : (vin.mode_flags & 0x80) != 0;
    return {.b0 = 0, .b1 = 0, .aspect = uint8_t(vin.aspect), .store = 1, .width = uint16_t(vin.width),
            .height = uint16_t(vin.height), .mode = uint8_t(interlaced ? 2 : 1), .b9 = 0, .out_rate = code};
}

int rec_pccam_first_size(mw_pccam_inst_t& p)
{
    const rec_temp_vin_t* vin = mw_rec_core().temp_vin_config;
    if (p.preproc->encode_h != 0 || !vin)
        return 0;
    if (vin->width == 0 || vin->height == 0) {
        printk("mw_pccam_rec_state: no VIN configuration, the DSP's own size is kept");
        return 0;
    }
    const rec_size_req_t size = rec_pccam_size_from_vin(*vin);
    rec_preview_args_t args = rec_pccam_preview_args(p);
    rec_video_mode_args_t m = video_mode_args(p, args);
    // The video mode first: its table size would otherwise replace the size configured.
    if (rec_set_video_mode(&m) != 0 || rec_set_video_size(&args, &size) != 0)
        return -1;
    return rec_update_preview(&args);
}
