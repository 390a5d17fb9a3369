// The recording thumbnail on the state-transition side. The mux manager keeps the preview
// picture of the recording in the thumbnail buffer; at the stop it becomes a JPEG through the
// DSP's still processing from memory, written by the mux manager as the movie's companion.
#include "src/mw/rec/rec_stm_thm.h"

#include <algorithm>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_stm_util.h"

using namespace rec_stm;

namespace {

constexpr uint32_t MEDIA_THM = 3;       // kind 8 in rec_av_inst_t::media
constexpr uint32_t MEDIA_PIV = 4;       // kind 9
constexpr uint32_t BLOCK_ALIGN = 8192;
constexpr uint32_t THM_DESC_BYTES = 0x800;

// The capture object of the thumbnail and its screen-nail: the largest IAV block, whole 8 KB.
int capture_object()
{
    const int largest = mw_mpl_chk(MW_MPL_DSP);
    if (largest <= 0)
        return -1;
    const uint32_t bits = std::min(uint32_t(largest) / BLOCK_ALIGN * BLOCK_ALIGN, IAV_H264_BUF_MAX);
    return bits ? iavobj_create(bits, THM_DESC_BYTES) : -1;
}

// The kept picture coded into obj and written by the mux manager as the movie's companion. The
// IAV memory bit comes first: without it no context is taken. A thumbnail the DSP did not make
// ends the armed context (the end of the pictures told), so that neither it nor the object stays.
int thumbnail_of_kept_picture(rec_av_inst_t& a, int obj, uint32_t pitch, uint32_t rows, uint32_t chroma)
{
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0) {
        printk("rec: IAV memory not given back, no recording thumbnail");
        iavobj_delete(obj);
        return -1;
    }
    recorder_set_flags(REC_FLG_IAV_MEM);
    const rec_av_media_t& thm = a.media[MEDIA_THM];
    mmgr_image_req_t req{};
    req.bits = obj;
    req.width = uint16_t(pitch), req.height = uint16_t(rows);
    req.thm_width = a.thumb_w, req.thm_height = a.thumb_h;
    req.rec_index = a.index;
    req.from_memory = 1;
    req.format_id = uint16_t(thm.format_id);
    req.stream_id = uint8_t(a.media[MEDIA_PIV].stream_id);
    req.kind = MMGR_PIC_JPEG_THM;
    req.count = 1;
    std::copy(std::begin(thm.name), std::end(thm.name), req.ext);
    if (mmgr_init_photo(a.mux_pool, &req) != 0 || mw_mmgr_queue_id <= 0) {
        iavobj_delete(obj);
        return -1;
    }
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PHOTO, 0, 0);
    jpeg_enc_cfg_t jpeg = *a.jpeg_cfg;
    jpeg.jpeg_obj = uint32_t(obj);
    rec_thm_req_t q{};
    q.jpeg = &jpeg, q.still = a.still_cfg, q.buf_addr = &a.thm_buf_addr;
    q.luma = a.thm_buf_addr, q.chroma_offset = chroma;
    q.pitch = uint16_t(pitch), q.width = uint16_t(pitch), q.height = uint16_t(rows);
    q.thm_w = a.thumb_w, q.thm_h = a.thumb_h;
    q.quality = REC_THM_DEFAULT_QUALITY;
    q.value = rec_thm_visible_height(pitch, rows);
    const int result = rec_make_movie_thumbnail(&q);
    if (result != 0)
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_PIV_READY, MMGR_DRAIN, 0);
    return result;
}

} // namespace

void rec_thm_buffer_link(rec_av_inst_t& a)
{
    if (!a.mux_pool)
        return;
    mmgr_rec_link_t& l = a.mux_pool->rec;
    l.rec_thm = a.rec_thm;
    l.thm_buf = a.thm_buf_addr;
    l.thm_buf_size = a.thm_buf_addr ? a.thm_buf_size : 0;
    l.thm_pitch = l.thm_chroma = l.thm_rows = 0;
}

int rec_movie_thumbnail(rec_av_inst_t& a)
{
    const mmgr_rec_link_t* kept = a.mux_pool ? &a.mux_pool->rec : nullptr;
    if (!a.rec_thm || !a.thm_buf_addr || VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0) == -1 || !kept ||
        kept->thm_rows == 0 || kept->thm_buf != a.thm_buf_addr) {
        printk("No produce thumbnail picture ");
        return -1;
    }
    const uint32_t pitch = kept->thm_pitch, rows = kept->thm_rows, chroma = kept->thm_chroma;
    monitor_cmd(a.monitor[REC_AV_MON_VDSP], MW_MON_STOP);
    int result = -1;
    const int obj = capture_object();
    if (obj <= 0) {
        printk("rec: no IAV memory for the recording thumbnail");
    } else {
        result = thumbnail_of_kept_picture(a, obj, pitch, rows, chroma);
    }
    if (!a.interval_capture)
        monitor_cmd(a.monitor[REC_AV_MON_VDSP], MW_MON_START);
    return result;
}
