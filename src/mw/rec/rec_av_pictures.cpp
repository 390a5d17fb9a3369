// A raw picture taken from the preview: the still settings it needs are borrowed (one picture,
// no format of its own, the sensor's raw-capture setting on), the transition to the capture runs
// silently in the state-transition task, and the caller gets the picture's buffers once the mux
// manager has taken it over. The end of the picture gives everything back.
#include "src/mw/rec/rec_av_pictures.h"

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/image/img_api.h"
#include "src/mw/rec/rec_core.h"

namespace {

constexpr mw_cmd_t SENSOR_RAW_SETTING = 0xb6000901u;
constexpr uint8_t STILL_TYPE_RAW = 5;
constexpr uint32_t CAPTURE_MODE_BURST = 0x8;
constexpr uint32_t FLAGS_KEPT = 0x00ff0000u;
// The silent transition to the still capture.
constexpr uint32_t TRANSIT_RAW = REC_REQ_SILENT | REC_STATE_STILL_CAPTURE;
constexpr uint32_t NO_OBJECT = 0xffffffffu;

rec_av_media_t& kind2(rec_av_inst_t& a) { return a.media[0]; }

// Whether an instance's still settings are lent to a raw picture: only then does its end give
// saved values back (an end without a picture would write stale ones over the settings).
bool g_lent[REC_AV_MAX_INSTANCES];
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
    a.still_cfg->count = 1;
    kind2(a).format_id = 0;
    mw_img_sensor_cmd(SENSOR_RAW_SETTING, 1, 0);

    a.still_cfg->kind = STILL_TYPE_RAW;
    a.raw_flag = 1;
    a.capture_mode = req->flags & ~CAPTURE_MODE_BURST;
    req->flags &= FLAGS_KEPT;
    rec_stm_send(REC_MSG_TRANSIT, req->flags | TRANSIT_RAW, a.pipe);
    printk("raw picture, wait muxer ready");
    // The mux manager marks the picture taken; a capture that never gets there (no room, a
    // refused transition) must not hold the caller for ever.
    if (recorder_wait_flags(REC_FLG_RAWPIC_MUXED, REC_AV_RAWPIC_WAIT_MS) != 0) {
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
    return 0;
}
