#include "src/mw/rec/rec_av_piv.h"

#include <algorithm>
#include <cstddef>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mjpeg.h"
#include "src/mw/rec/rec_mjpeg_rate.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_stm_util.h"

using namespace rec_stm;

namespace {

// The sensor image manager hears that a picture beside the live picture has been asked for.
constexpr mw_cmd_t SENSOR_PICTURE_TAKEN = 0xb6000902u;
constexpr uint32_t SENSOR_STREAMING = 5;
constexpr uint32_t MEDIA_MJPEG = 1; // kind 7 in rec_av_inst_t::media
constexpr uint32_t MEDIA_PIV = 4;   // kind 9
static_assert(REC_AV_MEDIA_KINDS[MEDIA_MJPEG] == 7 && REC_AV_MEDIA_KINDS[MEDIA_PIV] == 9);
constexpr uint32_t EOS_FRAME_NUM = 0xffffffffu;

bool sensor_input() { return mw_rec_core().input_source >= REC_INPUT_SENSOR; }

int refuse(const char* why)
{
    printk("%s", why);
    return -1;
}

uint32_t image_contexts_in_use(const mw_mmgr_pool_t& pool)
{
    const auto n = std::min<size_t>(pool.n_image, MMGR_POOL_IMAGES);
    return uint32_t(std::count(pool.image_used, pool.image_used + n, uint8_t(1)));
}

mmgr_image_req_t picture_request(const rec_av_inst_t& a, const rec_av_media_t& m, int32_t obj, uint32_t w, uint32_t h)
{
    mmgr_image_req_t req{};
    req.bits = obj;
    req.width = uint16_t(w);
    req.height = uint16_t(h);
    req.rec_index = a.index;
    req.format_id = uint16_t(m.format_id);
    req.stream_id = uint8_t(m.stream_id);
    req.kind = MMGR_PIC_JPEG;
    req.count = 1;
    std::copy(std::begin(m.name), std::end(m.name), req.ext);
    return req;
}

} // namespace

int rec_av_piv(rec_av_inst_t& a, mw_arg_t)
{
    if (a.state != REC_STATE_MRECORD)
        return refuse("PIV only work in Mrecord");
    if (a.stop_pending)
        return refuse("Recorder has stop encode in PIV_cmd");
    if (recorder_ref_flags(REC_FLG_FILE0_OPEN) != 0)
        return refuse("muxer has not be ready in PIV_cmd");
    if (a.enc_param[0].piv_mode_sel != 1 || a.encoding != 1 || a.piv_busy)
        return refuse("PIV function not ready or turn off ");
    if (!a.mux_pool || mw_mmgr_queue_id <= 0)
        return refuse("PIV: no mux manager");
    *a.piv_jpeg_enable = 1;
    // The DSP codes the picture at the stream's simultaneous size, the stream's own without one,
    // into the stream's object between its frames.
    const h264_enc_param_t& e = a.enc_param[0];
    const bool sized = e.width_mjpeg_h264_simultaneous && e.height_mjpeg_h264_simultaneous;
    const uint32_t w = sized ? e.width_mjpeg_h264_simultaneous : a.movie_cfg[0].width;
    const uint32_t h = sized ? e.height_mjpeg_h264_simultaneous : a.movie_cfg[0].height;
    mmgr_image_req_t req = picture_request(a, a.media[MEDIA_PIV], int32_t(a.venc_cfg[0].h264_obj), w, h);
    req.thm_width = REC_THM_W;
    req.thm_height = REC_THM_H;
    const uint32_t taken = image_contexts_in_use(*a.mux_pool);
    mmgr_init_piv(a.mux_pool, &req);
    // A picture nobody takes would stay in the stream's object and hold the recording's frames
    // back: without a context the DSP is not asked.
    if (image_contexts_in_use(*a.mux_pool) == taken)
        return -1;
    mmgr_rec_link_t& link = a.mux_pool->rec;
    link.piv_busy = &a.piv_busy;
    link.piv_active = 1;
    // Busy before the DSP is asked: the mux manager may write the picture before this returns.
    a.piv_busy = 1;
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PIV, 0, 0);
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_PICTURE_TAKEN, 0, 0);
    if (iav_piv_capture(*a.piv_jpeg_enable) < 0) {
        printk("~PIV dsp_cmd return fail");
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_STOP_PIV, 0, 0);
        link.piv_active = 0;
        a.piv_busy = 0;
        return -1;
    }
    printk("~PIV dsp_cmd ");
    return 0;
}

int rec_av_mjpeg_rate(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* r = reinterpret_cast<const rec_av_mjpeg_rate_req_t*>(p);
    if (!r)
        return -1;
    return rec_set_mjpeg_rate(a.mjpeg_cfg, r->frames, r->target_rate);
}

namespace {

// A series that will not come ends its armed context as the DSP would: an end descriptor in the
// object, and the notice that makes the mux manager read it.
void end_series(int obj)
{
    const bits_info_t end{EOS_FRAME_NUM, 0, BITS_INFO_NO_ADDR, BITS_INFO_NO_DATA_LEN};
    iavobj_put_frame_desc(obj, &end);
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_MJPEG_READY, 1, 0);
}

} // namespace

int rec_av_mjpeg_still(rec_av_inst_t& a)
{
    clear_bits(a, REC_AV_INST_MJPEG_DONE);
    a.rec_thm_prerec = 2;
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0)
        return refuse("rec: IAV memory not given back, no MJPEG still");
    recorder_set_flags(REC_FLG_IAV_MEM);
    rec_lock preproc(REC_FLG_PCCAM_PREPROC);
    rec_lock jpeg_cfg(REC_FLG_MJPEG_JPEG);
    if (!preproc.held() || !jpeg_cfg.held())
        return -1;
    const uint32_t frames = a.mjpeg_cfg->encode_duration;
    if (frames == 0 || frames == REC_MJPEG_NO_FRAMES)
        return refuse("rec: no MJPEG frame count set, no MJPEG still");
    const rec_av_media_t& m = a.media[MEDIA_MJPEG];
    // The DSP codes the series at the encode size of the live picture.
    const uint32_t w = a.vin_cfg->encode_w, h = a.vin_cfg->encode_h;
    int64_t free_iav = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, m.stream_id, 0) == 1)
        free_iav -= 0x40000;
    const rec_av_mjpeg_room_t room = rec_av_mjpeg_room(frames, w, h, free_iav);
    if (room.shrunk)
        printk("IAV space is not enough, photo maybe invalid");
    const int obj = room.bits ? iavobj_create(room.bits, room.desc) : 0;
    const iavobj_t* o = obj > 0 ? iavobj_get(obj) : nullptr;
    if (!o || o->bits_size == 0 || o->desc_len == 0) {
        if (obj > 0)
            iavobj_delete(obj);
        return refuse("rec: no IAV memory for an MJPEG still");
    }
    a.mjpeg_jpeg->jpeg_obj = uint32_t(obj);
    mmgr_image_req_t req = picture_request(a, m, obj, w, h);
    if (mmgr_init_still_mjpeg(a.mux_pool, &req, frames) < 0 || mw_mmgr_queue_id <= 0) {
        iavobj_delete(obj);
        a.mjpeg_jpeg->jpeg_obj = 0;
        return -1;
    }
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_MJPEG, 0, 0);
    clear_bits(a, REC_AV_INST_ENC_ANSWERED);
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_MODE, SENSOR_STREAMING, 0);
    else
        set_bits(a, REC_AV_INST_ENC_ANSWERED);
    wait_bits(a, REC_AV_INST_ENC_ANSWERED);
    if (rec_start_mjpeg(preproc, jpeg_cfg, a.mjpeg_cfg, a.mjpeg_jpeg) != 0) {
        printk("rec: MJPEG capture refused");
        end_series(obj);
        return -1;
    }
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_PICTURE_TAKEN, 0, 0);
    wait_bits(a, REC_AV_INST_MJPEG_DONE);
    return 0;
}
