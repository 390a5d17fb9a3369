// A raw picture taken from the preview: the still settings it needs are borrowed (one picture,
// no format of its own, the sensor's raw-capture setting on), the transition to the capture runs
// silently in the state-transition task, and the caller gets the picture's buffers once the mux
// manager has taken it over. The end of the picture gives everything back.
#include "src/mw/rec/rec_av_pictures.h"

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mmgr.h"

namespace {

constexpr mw_cmd_t SENSOR_RAW_SETTING = 0xb6000901u;
// The raw picture is the DSP's raw output (the still capture's raw type): with the type of a
// picture coded from memory the DSP hands over its developed picture, whose luma the raw
// picture's readers (bad pixels, black level, vignette) would take for the sensor's mosaic.
constexpr uint8_t STILL_TYPE_RAW = REC_STILL_TYPE_RAW;
constexpr uint32_t CAPTURE_MODE_BURST = 0x8;
constexpr uint32_t FLAGS_KEPT = 0x00ff0000u;
// The silent transition to the still capture.
constexpr uint32_t TRANSIT_RAW = REC_REQ_SILENT | REC_STATE_STILL_CAPTURE;
constexpr uint32_t NO_OBJECT = 0xffffffffu;

rec_av_media_t& kind2(rec_av_inst_t& a) { return a.media[0]; }

// Whether an instance's still settings are lent to a raw picture: only then does its end give
// saved values back (an end without a picture would write stale ones over the settings).
bool g_lent[REC_AV_MAX_INSTANCES];
// The raw flag the picture replaced: left set, every later still would be taken over as a raw
// picture and never reach the card.
uint8_t g_saved_raw_flag[REC_AV_MAX_INSTANCES];
// The still type the picture replaced: left as the raw type, every later still would come out as
// raw frames and no photo would reach the card.
uint8_t g_saved_kind[REC_AV_MAX_INSTANCES];
static_assert(REC_AV_MEDIA_KINDS[0] == 2);

} // namespace

int rec_av_raw_picture(rec_av_inst_t& a, mw_arg_t p)
{
    auto* req = reinterpret_cast<rec_av_rawpic_req_t*>(p);
    if (a.state == REC_STATE_IDLE)
        return 0;
    if (a.state != REC_STATE_PREVIEW && a.state != REC_STATE_STILL_PREVIEW) {
        printk("STM is not in preview state");
        return -1;
    }
    if (!req)
        return -1;
    g_lent[a.index] = true;
    a.saved_sensor_setting = simg_get_0901_setting();
    a.saved_still_count = a.still_cfg->count;
    a.saved_kind2_format = kind2(a).format_id;
    g_saved_raw_flag[a.index] = a.raw_flag;
    g_saved_kind[a.index] = a.still_cfg->kind;
    a.still_cfg->count = 1;
    kind2(a).format_id = 0;
    mw_img_sensor_cmd(SENSOR_RAW_SETTING, 1, 0);

    a.still_cfg->kind = STILL_TYPE_RAW;
    a.raw_flag = 1;
    a.capture_mode = req->flags & ~CAPTURE_MODE_BURST;
    req->flags &= FLAGS_KEPT;
    rec_stm_send(REC_MSG_TRANSIT, req->flags | TRANSIT_RAW, a.pipe);
    return rec_rawpic_take_over(req, REC_AV_RAWPIC_WAIT_MS);
}

int rec_rawpic_take_over(rec_av_rawpic_req_t* req, TMO wait_ms)
{
    printk("raw picture, wait muxer ready");
    // The mux manager marks the picture taken; a capture that never gets there (no room, a
    // refused transition) must not hold the caller for ever.
    if (recorder_wait_flags(REC_FLG_RAWPIC_MUXED, wait_ms) != 0) {
        printk("raw picture, muxer not ready");
        return -1;
    }
    printk("raw picture, muxer finish");
    const mw_rec_core_t& core = mw_rec_core();
    loc_cpu();
    req->raw_addr = core.raw_addr;
    req->y_addr = core.y_addr;
    req->uv_addr = core.uv_addr;
    unl_cpu();
    return 0;
}

int rec_av_raw_picture_end(rec_av_inst_t& a, mw_arg_t)
{
    recorder_set_flags(REC_FLG_RAWPIC_END);
    uint32_t& obj = a.still_cfg->jpeg_obj;
    if (obj != NO_OBJECT && obj != 0) {
        iavobj_delete(int(obj));
        obj = NO_OBJECT;
    }
    if (!g_lent[a.index])
        return 0;
    g_lent[a.index] = false;
    a.still_cfg->count = a.saved_still_count;
    mw_img_sensor_cmd(SENSOR_RAW_SETTING, a.saved_sensor_setting, 0);
    kind2(a).format_id = a.saved_kind2_format;
    a.raw_flag = g_saved_raw_flag[a.index];
    a.still_cfg->kind = g_saved_kind[a.index];
    return 0;
}

int rec_av_picture_from_memory(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* pic = reinterpret_cast<const rec_raw_pic_t*>(p);
    if (a.state == REC_STATE_IDLE)
        return 0;
    if (!pic)
        return -1;
    mw_rec_core_t& core = mw_rec_core();
    core.required_kb = rec_raw_required_kb(pic->width, pic->height);
    const int free_kb = mw_get_cur_freespace();
    if (free_kb <= 0 || core.required_kb >= uint32_t(free_kb)) {
        // No room: the picture's own check reports it to the waiting tasks.
        return rec_raw_capture(pic, a.jpeg_cfg, 0, &a.rawmem, a.stillmem_cfg);
    }
    // The mux manager has written the last picture once it gives the IAV memory back.
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0)
        return -1;
    recorder_set_flags(REC_FLG_IAV_MEM);
    const uint32_t bits = rec_av_capture_bits(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0));
    const int obj = bits ? iavobj_create(bits, REC_AV_CAPTURE_DESC) : 0;
    const iavobj_t* o = obj > 0 ? iavobj_get(obj) : nullptr;
    if (!o || o->bits_size == 0 || o->desc_len == 0) {
        if (obj > 0)
            iavobj_delete(obj);
        printk("rec: no IAV memory for a picture from memory");
        return -1;
    }
    a.jpeg_cfg->jpeg_obj = uint32_t(obj);
    a.still_cfg->jpeg_obj = uint32_t(obj);
    const rec_av_media_t& m = a.media[2];
    static_assert(REC_AV_MEDIA_KINDS[2] == 4);
    mmgr_image_req_t req{};
    req.bits = obj;
    req.width = pic->width;
    req.height = pic->height;
    req.thm_width = REC_THM_W;
    req.thm_height = REC_THM_H;
    req.format_id = uint16_t(m.format_id);
    req.stream_id = uint8_t(m.stream_id);
    req.kind = a.raw_flag ? MMGR_PIC_RAW : MMGR_PIC_JPEG_THM;
    req.count = 1;
    for (int i = 0; i < 5; ++i)
        req.ext[i] = m.name[i];
    if (mmgr_init_photo(a.mux_pool, &req) < 0) {
        printk("rec: no picture context for a picture from memory");
        iavobj_delete(obj);
        a.jpeg_cfg->jpeg_obj = a.still_cfg->jpeg_obj = NO_OBJECT;
        return -1;
    }
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PHOTO, 0, 0);
    return rec_raw_capture(pic, a.jpeg_cfg, 0, &a.rawmem, a.stillmem_cfg);
}
