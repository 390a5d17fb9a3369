// A still capture of the movie kind, started by the image pipeline once the sensor is in its
// still mode: a capture object for the pictures, the JPEG encoder set up for it, the geometry of
// the capture, a photo context armed in the mux manager, then the DSP's capture. A start that
// cannot be made gives back what it took and sends the pipeline back to the live picture, since
// the state-transition task would otherwise wait in the capture state for pictures that never
// come. A raw capture keeps its object, with the raw frames, until the raw picture's end or the
// next capture.
#include "src/mw/rec/rec_av_still.h"

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_mmgr.h"

namespace {

// The event that ends a capture with no picture coming (the MJPEG still's end), in state 4 only.
constexpr mw_cmd_t REC_EV_CAPTURE_ENDED = 0xba00008bu;
constexpr uint32_t NO_OBJECT = 0xffffffffu;
constexpr FLGPTN PICTURE_BITS = REC_AV_INST_FIRST_PIC | REC_AV_INST_YUV_DONE | REC_AV_INST_THIRD_STEP;

rec_av_media_t& kind2(rec_av_inst_t& a) { return a.media[0]; }
static_assert(REC_AV_MEDIA_KINDS[0] == 2);

// The raw-output capture's object of each instance, kept for its raw frames until the raw
// picture's end deletes it or the next capture does (0: none kept).
int g_raw_out_obj[REC_AV_MAX_INSTANCES] = {};

// The photo the mux manager writes: the kind-2 media record, the main and thumbnail sizes.
int arm_photo(rec_av_inst_t& a, int obj, uint8_t kind)
{
    const rec_still_rec_t& s = *a.still_cfg;
    const rec_av_media_t& m = kind2(a);
    mmgr_image_req_t req{};
    req.bits = obj;
    req.width = s.main_w;
    req.height = s.main_h;
    req.thm_width = s.thm_w;
    req.thm_height = s.thm_h;
    req.rec_index = a.index;
    req.format_id = uint16_t(m.format_id);
    req.stream_id = uint8_t(m.stream_id);
    req.kind = kind;
    req.into_current = uint8_t(mw_rec_core().large_thm ? 1 : 0);
    req.count = uint8_t(s.count);
    for (int i = 0; i < 5; ++i)
        req.ext[i] = m.name[i];
    if (mmgr_init_photo(a.mux_pool, &req) < 0)
        return -1;
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PHOTO, 0, 0);
    return 0;
}

int arm_photo(rec_av_inst_t& a, int obj) { return arm_photo(a, obj, a.raw_flag ? MMGR_PIC_RAW : MMGR_PIC_JPEG_THM); }

// A raw-output capture's object still kept (its raw picture not ended) goes before the next
// capture takes IAV memory; one the raw picture's end deleted is not touched again.
void drop_kept_raw_object(rec_av_inst_t& a)
{
    int& kept = g_raw_out_obj[a.index];
    if (kept > 0 && a.still_cfg->jpeg_obj == uint32_t(kept)) {
        iavobj_clear_notify(kept);
        iavobj_clear_mem_out(kept);
        iavobj_delete(kept);
        a.jpeg_cfg->jpeg_obj = a.still_cfg->jpeg_obj = NO_OBJECT;
    }
    kept = 0;
}

// No sub-picture is larger than the picture it stands for.
void clamp_sizes(rec_still_rec_t& s)
{
    const auto clamp = [](uint16_t& v, uint16_t max) { v = v > max ? max : v; };
    clamp(s.scr_w, s.main_w);
    clamp(s.scr_h, s.main_h);
    clamp(s.thm_w, s.main_w);
    clamp(s.thm_h, s.main_h);
}

int refuse(rec_av_inst_t& a, int obj, const char* why)
{
    printk("still capture not started: %s", why);
    if (obj > 0) {
        iavobj_clear_notify(obj);
        iavobj_clear_mem_out(obj);
        iavobj_delete(obj);
    }
    a.jpeg_cfg->jpeg_obj = a.still_cfg->jpeg_obj = NO_OBJECT;
    recorder_set_flags(REC_FLG_IAV_MEM);
    rec_stm_send(REC_EV_CAPTURE_ENDED, 0, a.pipe);
    return -1;
}

} // namespace

int rec_capture_object(uint32_t bits, uint32_t desc)
{
    const int obj = bits ? iavobj_create(bits, desc) : 0;
    const iavobj_t* o = obj > 0 ? iavobj_get(obj) : nullptr;
    if (!o || o->bits_size == 0 || o->desc_len == 0) {
        if (obj > 0)
            iavobj_delete(obj);
        return -1;
    }
    return obj;
}

rec_av_raw_counters_t rec_av_raw_counters_for(uint8_t raw_mode, uint32_t count)
{
    if (count != 1)
        return {0, 0, 0};
    switch (raw_mode) {
    case 1:
    case 2:
        return {1, 0, 0};
    case 3:
    case 4:
        return {2, 0, 1};
    default:
        return {0, 0, 0};
    }
}

int rec_av_arm_photo(rec_av_inst_t& a, int obj) { return arm_photo(a, obj); }

int rec_av_still_from_capture(rec_av_inst_t& a)
{
    const rec_rawpic_par_t* par = mw_rec_core().rawpic_par;
    const rec_still_rec_t& s = *a.still_cfg;
    if (!par || par->y_addr == 0 || s.main_w == 0 || s.main_h == 0) {
        printk("still from the capture: no picture kept");
        return -1;
    }
    // The capture's own pictures are written once the IAV memory comes back.
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0) {
        printk("still from the capture: the capture's pictures are still being written");
        return -1;
    }
    recorder_set_flags(REC_FLG_IAV_MEM);
    const int obj = rec_capture_object(rec_av_capture_bits(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0)),
                                   REC_AV_CAPTURE_DESC);
    if (obj <= 0) {
        printk("still from the capture: no IAV memory for the picture");
        return -1;
    }
    a.jpeg_cfg->jpeg_obj = uint32_t(obj);
    iavobj_set_notify(mw_mmgr_queue_id, obj, REC_STILL_NOTIFY);
    if (arm_photo(a, obj) < 0) {
        iavobj_clear_notify(obj);
        iavobj_delete(obj);
        a.jpeg_cfg->jpeg_obj = NO_OBJECT;
        printk("still from the capture: no picture context");
        return -1;
    }
    const rec_mem_picture_t pic{par->y_addr, s.main_w, s.main_h};
    return rec_still_from_raw(a.jpeg_cfg, &pic, a.stillmem_cfg, 0);
}

int rec_av_still_start(rec_av_inst_t& a, mw_arg_t p)
{
    if (a.state == REC_STATE_IDLE)
        return 0;
    const auto* req = reinterpret_cast<const rec_av_still_req_t*>(p);
    if (!req)
        return -1;
    rec_still_rec_t& s = *a.still_cfg;
    mw_rec_av_clear_flag(a.index, PICTURE_BITS);
    // The last picture is written once the mux manager gives the IAV memory back.
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0) {
        printk("still capture not started: the last picture is still being written");
        rec_stm_send(REC_EV_CAPTURE_ENDED, 0, a.pipe);
        return -1;
    }
    drop_kept_raw_object(a);
    // The sizes the application gave (0xba002061 type 3), else the largest IAV block as a
    // picture from memory takes it.
    uint32_t bits = a.capture_size.bits_size, desc = a.capture_size.desc_size;
    if (bits == 0 || desc == 0) {
        bits = rec_av_capture_bits(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0));
        desc = REC_AV_CAPTURE_DESC;
    }
    const int obj = rec_capture_object(bits, desc);
    if (obj <= 0)
        return refuse(a, 0, "no IAV memory for the pictures");
    a.jpeg_cfg->jpeg_obj = a.still_cfg->jpeg_obj = uint32_t(obj);
    // A raw capture: the DSP leaves each picture as exposed in the object, one raw frame each,
    // and codes nothing.
    const bool raw_out = uint8_t(req->type) == REC_STILL_TYPE_RAW || s.kind == REC_STILL_TYPE_RAW;
    if (!raw_out && a.quality_auto == 1 && a.quality_cb)
        rec_set_thm_quality(uint8_t(a.quality_cb(a.quality_arg)), a.jpeg_cfg);
    // The DSP learns the object's rings from the set-up, for raw frames as for JPEGs.
    if (iav_jpeg_encode_setup(a.jpeg_cfg, 0) != 0)
        return refuse(a, obj, "JPEG set-up refused");
    iavobj_set_notify(mw_mmgr_queue_id, obj, raw_out ? REC_RAW_NOTIFY : REC_STILL_NOTIFY);
    // A raw capture's steps reach the state task as a JPEG capture's do: without them the
    // pipeline would stay in its capture state.
    iavobj_set_mem_out(rec_stm_get_qid(), obj, IAVOBJ_MO_DESC, iavobj_get(obj)->desc_len);
    if (rec_set_still_input(uint8_t(req->mode), &s) < 0)
        return refuse(a, obj, "still geometry not had");
    // The DSP codes nothing smaller: the pipeline would wait for pictures that never come.
    if (s.main_w < REC_STILL_MIN_SIDE || s.main_h < REC_STILL_MIN_SIDE)
        return refuse(a, obj, "no picture size");
    // A post-processed picture is coded again from the DSP's YUV or raw picture before it is
    // written; for a mode no step codes again the DSP's notices of the first coding would be
    // swallowed for it, so the capture would never end.
    const bool recoded = a.raw_mode && s.count == 1;
    if (recoded && !rec_av_raw_recoded(a.raw_mode))
        return refuse(a, obj, "post-processed stills are not available");
    // The coding again arms its own photo: the DSP's first JPEG is not the picture. A raw
    // capture's context hands the raw picture's place over and writes no file.
    if (!recoded && arm_photo(a, obj, raw_out || a.raw_flag ? MMGR_PIC_RAW : MMGR_PIC_JPEG_THM) < 0)
        return refuse(a, obj, "no picture context");
    clamp_sizes(s);
    a.still_type = uint8_t(req->type);
    // The DSP's raw output is its capture's output select.
    const uint8_t kind = s.kind;
    if (raw_out)
        s.kind = REC_STILL_TYPE_RAW;
    const int r = rec_still_capture_with_window(&s, nullptr);
    s.kind = kind;
    // Coded again, the photo's writing deletes the object; kept only with its raw frames.
    if (raw_out && !recoded)
        g_raw_out_obj[a.index] = obj;
    ++a.pp_info.counter;
    a.encoding = 1;
    a.pictures_left = uint8_t(s.count);
    const rec_av_raw_counters_t c = rec_av_raw_counters_for(a.raw_mode, s.count);
    a.raw_cnt_a = c.a, a.raw_cnt_b = c.b, a.raw_cnt_c = c.c;
    return r;
}
