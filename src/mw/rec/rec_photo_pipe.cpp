// The photo capture pipe: the photo kind's states from idle through preview, 3A lock and the
// capture of a shot to the quick view and back, run in the state-transition task, and the
// shutter that starts the DSP's capture of a shot.
#include <algorithm>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_state.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_photo.h"
#include "src/mw/rec/rec_still.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_util.h"

using namespace rec_stm;

namespace {

constexpr uint32_t SENSOR_STOP = 0, SENSOR_PREVIEW = 1, SENSOR_LOCK = 2, SENSOR_STILL = 4;
constexpr uint32_t SENSOR_OPTION_BURST = SENSOR_STILL_BURST;
constexpr uint8_t OPTION_BURST = 8;
constexpr mw_cmd_t DISP_LAYERS = 0xb7000023u;
constexpr mw_cmd_t DISP_000C = 0xb700000cu;
constexpr mw_cmd_t MON_SIXTH = 0xb1000008u;
constexpr uint8_t SENSOR_ID_NO_LAYERS = 10;
constexpr uint8_t SKIP_DONE = 0xff;
constexpr uint32_t WAIT_2_FRAMES = 2;
constexpr FLGPTN RAWPIC_HOLD = REC_FLG_RAWPIC_END;

enum : uint32_t {
    EV_EXPOSED = 0x50000002u,
    EV_YUV_READY = 0x50000003u,
    EV_SLOW_STORAGE = 0x5000000au,
    EV_ENCODED = 0x50000011u,
    EV_NO_SIGNAL = 0x50000041u,
};

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

mw_photo_rec_t* photo_at(uint32_t index)
{
    mw_photo_rec_t* p = rec_photo_instances();
    return p && index < uint32_t(REC_PHOTO_MAX_INSTANCES) ? &p[index] : nullptr;
}

bool sensor_input() { return mw_rec_core().input_source > REC_INPUT_YUV; }

bool wait_bits(const mw_photo_rec_t& p, FLGPTN bits) { return mw_rec_photo_wait_flag(p.index, bits) == 0; }

// The sensor switched to mode m and the image pipeline's confirmation awaited. An input that is
// not the sensor has no modes: the bit is set here. false when the sensor never confirmed.
bool sensor_mode(const mw_photo_rec_t& p, uint32_t mode, uint32_t option, bool always = false)
{
    static constexpr FLGPTN CONFIRM[5] = {PHOTO_INST_SENSOR_STOP, PHOTO_INST_SENSOR_PREVIEW, PHOTO_INST_SENSOR_LOCK,
                                          0, PHOTO_INST_SENSOR_STILL};
    const FLGPTN bit = CONFIRM[mode];
    mw_rec_photo_clear_flag(p.index, bit);
    if (always || sensor_input()) {
        mw_img_sensor_cmd(SENSOR_MODE, mode, option);
    } else {
        printk(" source is not sensor ");
        mw_rec_photo_set_flag(p.index, bit);
    }
    return wait_bits(p, bit);
}

void monitors(const mw_photo_rec_t& p, mw_cmd_t code)
{
    monitor_cmd(p.monitor[1], code);
    monitor_cmd(p.monitor[0], code);
}

void layers(const mw_photo_rec_t& p, uint32_t on)
{
    if (p.vin_cfg->sensor_id != SENSOR_ID_NO_LAYERS)
        mw_display_cmd(DISP_LAYERS, on, 0);
}

rec_preview_args_t preview_args(mw_photo_rec_t& p)
{
    return {.pp = p.vin_cfg, .setup = p.venc_cfg, .enc = p.enc_param, .info = p.movie_cfg,
            .real_w_1080 = &p.cap1080_w, .capture_1080 = &p.cap1080, .encoding = &p.encoding,
            .x = reinterpret_cast<int16_t*>(&p.win_x), .y = reinterpret_cast<int16_t*>(&p.win_y),
            .align_h = p.layout_a, .align_v = p.layout_b, .state = p.state};
}

// The shot's object given back to the IAV memory.
void drop_object(mw_photo_rec_t& p)
{
    if (const int obj = int(p.still_cfg->jpeg_obj); obj > 0) {
        iavobj_clear_notify(obj);
        iavobj_clear_mem_out(obj);
        iavobj_delete(obj);
    }
    p.jpeg_cfg->jpeg_obj = p.still_cfg->jpeg_obj = 0;
}

// The still bitstream sizes of the preview: the DSP pool's free bytes in whole 8 KB, kept below
// 32 MB, less the room the card must keep.
constexpr uint32_t BITS_UNIT = 8192, BITS_CAP = 0x2000000, BITS_CAPPED = 0x1ffe000, DESC_LEN = 4096;

void still_buffer_sizes(mw_photo_rec_t& p)
{
    const int free = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    uint32_t size = free > 0 ? uint32_t(free) / BITS_UNIT * BITS_UNIT : 0;
    if (size > BITS_CAP)
        size = BITS_CAPPED;
    const uint32_t keep = mw_rec_core().required_kb * 1024;
    p.bits_size = size;
    p.bits_threshold = size > keep ? size - keep : 0;
    p.desc_size = DESC_LEN;
}

int start_preview(mw_photo_rec_t& p)
{
    mw_rec_core_t& core = mw_rec_core();
    const uint32_t op_mode = iav_get_operation_mode();
    // Stills are the sensor's: a video-decoder input has no photo preview to set up.
    if (core.input_source == REC_INPUT_YUV) {
        printk("No process YUV source in photo pipe ");
        return 0;
    }
    if (op_mode != IAV_ENCODE_MODE) {
        dsp_set_default_cmd_mode(1);
        iav_system_info_setup(core.sysinfo);
        rec_preview_args_t args = preview_args(p);
        rec_issue_preproc(&args);
        dsp_set_default_cmd_mode(0);
    }
    dsp_mode_cmd(MW_RES_BOOT_DSP, 0);
    monitor_cmd(p.monitor_param, MON_SIXTH);
    VMP_system_cmd(MW_SYS_IRQ_ENABLE, 0, 0);
    rec_set_busy();
    if (!sensor_mode(p, SENSOR_PREVIEW, 0, true))
        return -1;
    mw_img_sensor_cmd(SENSOR_LIVE_READY, 1, 0);
    monitors(p, MW_MON_START);
    still_buffer_sizes(p);
    p.first_done = 0;
    return 0;
}

int preview_to_idle(mw_photo_rec_t& p)
{
    // The shot being written ends first; a mux manager that never gives it back must not hold
    // the pipeline out of idle for ever (the wait prints its time-out).
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) == 0)
        recorder_set_flags(REC_FLG_IAV_MEM);
    monitors(p, MW_MON_STOP);
    // The mux manager gave the shots' objects back as it wrote them (a raw shot's went with its
    // picture): only the number is left to forget.
    p.jpeg_cfg->jpeg_obj = p.still_cfg->jpeg_obj = 0;
    p.bits_threshold = 0;
    audio_enc_close();
    rec_wait_mux_idle();
    sensor_mode(p, SENSOR_STOP, 0);
    if (res_give(REC_RES_PREVIEW) < 0)
        printk("REC_state: Can't release from preview");
    return 0;
}

uint32_t lock_option(const mw_photo_rec_t& p) { return (p.still_options & OPTION_BURST) ? SENSOR_OPTION_BURST : 0; }

int enter_capture(mw_photo_rec_t& p)
{
    mw_rec_core_t& core = mw_rec_core();
    if (res_take(REC_RES_STILL, TMO_FEVR) < 0)
        printk("REC_state: Can't get resource to do still capture");
    if (!rec_check_photo_space(p.still_cfg, p.capture_file.format_id, p.capture_file.stream_id)) {
        if (res_give(REC_RES_STILL) < 0)
            printk("REC_state: Can't release still capture");
        post(HMSG_REC_STORAGE_FULL);
        post(HMSG_REC_PICTURE_MUX_IDLE);
        return -1;
    }
    monitors(p, MW_MON_STOP);
    layers(p, 0);
    p.pp_info.counter = 0;
    core.burst_count = (p.still_options & OPTION_BURST) ? core.burst_param : 0;
    if (p.gblend_on && p.blend) {
        uint8_t* pending[2] = {&p.blend_mode[0], &p.blend_mode[1]};
        rec_osd_blend_t* areas[2] = {&p.blend[0], &p.blend[1]};
        rec_blend_still_areas(pending, areas, p.still_cfg);
    }
    mw_rec_photo_clear_flag(p.index, PHOTO_INST_MUX_STARTED | PHOTO_INST_SENSOR_STILL | PHOTO_INST_EXPOSED |
                                         PHOTO_INST_YUV_READY | PHOTO_INST_DSP_0004);
    // The sensor's still sequence takes the picture; the burst bit is handed on as the movie kind
    // does. A raw frame asked of the video path (its request's bit 0 clear) shows what the live
    // picture gets: the video exposure, its gain and the sensor's black under it.
    const bool video_raw = p.still_cfg->kind == REC_STILL_TYPE_RAW && !(p.still_options & 1);
    const uint32_t option = SENSOR_STILL_SEQUENCE | lock_option(p) | (video_raw ? SENSOR_STILL_VIDEO_EXPOSURE : 0);
    p.still_options = 1;
    if (!sensor_mode(p, SENSOR_STILL, option)) {
        // The sensor never took the still mode: the shot does not start and the live picture
        // stays as it was.
        res_give(REC_RES_STILL);
        layers(p, 1);
        monitors(p, MW_MON_START);
        return -1;
    }
    return 0;
}

// Capture out of preview or the 3A lock: with 0x20000 the lock is taken first.
int capture_from(mw_photo_rec_t& p, uint32_t options, bool locked)
{
    if (options & REC_REQ_FLOCK_STILL) {
        if (!locked && !sensor_mode(p, SENSOR_LOCK, lock_option(p)))
            return -1;
        if (!wait_bits(p, PHOTO_INST_3A_LOCKED)) {
            sensor_mode(p, SENSOR_PREVIEW, 0);
            return -1;
        }
        post(REC_STATE_FLOCK);
        if (enter_capture(p) == 0)
            return 0;
        sensor_mode(p, SENSOR_PREVIEW, 0);
        return -1;
    }
    if (options & REC_REQ_STILL)
        return enter_capture(p);
    return -1;
}

// Back in preview after a shot (or out of a stay-locked 3A lock).
void back_to_preview(mw_photo_rec_t& p, uint32_t options, bool stop_encoder)
{
    mw_rec_core_t& core = mw_rec_core();
    const bool large_thm = core.large_thm != 0;
    if (large_thm)
        rec_get_rawpic_par();
    if (p.raw_shot) {
        // The raw picture's consumer has it until it gives it back; its object goes then.
        rec_capture_barrier(1);
        drop_object(p);
        p.raw_shot = 0;
    }
    if (stop_encoder)
        rec_stop_encode_for_still();
    const uint32_t since = now_ms() - p.last_yuv_ms;
    rec_wait_capture_ready(int32_t(p.quickview_ms > since ? p.quickview_ms - since : 0));
    post(HMSG_PHOTO_QUICKVIEW_COMPLETE);
    sensor_mode(p, SENSOR_PREVIEW, 0);
    mw_img_sensor_cmd(SENSOR_LIVE_READY, 1, 0);
    mw_display_cmd(DISP_000C, 0, 1);
    rec_preview_args_t args = preview_args(p);
    rec_issue_preproc(&args);
    wait_frames(WAIT_2_FRAMES);
    p.state = REC_STATE_PREVIEW;
    if (!large_thm && !(options & REC_REQ_SILENT))
        post(REC_STATE_PREVIEW);
    if (res_give(REC_RES_STILL) < 0)
        printk("REC_state: Can't release still capture");
    layers(p, 1);
    monitors(p, MW_MON_START);
    p.capturing = 0;
    if (large_thm && !(options & REC_REQ_SILENT))
        post(REC_STATE_PREVIEW);
}

int transit_routine(mw_photo_rec_t& p, uint32_t target, uint32_t options)
{
    switch (p.state) {
    case REC_STATE_IDLE:
    case REC_STATE_NO_SIGNAL:
    case REC_STATE_NO_SIGNAL + 1:
        if (target != REC_STATE_PREVIEW)
            return -1;
        if (p.state == REC_STATE_IDLE && res_take(REC_RES_PREVIEW, TMO_FEVR) < 0)
            printk("REC_state: Can't get resource to preview");
        return start_preview(p);
    case REC_STATE_PREVIEW:
        switch (target) {
        case REC_STATE_IDLE:
            return preview_to_idle(p);
        case REC_STATE_STILL_PREVIEW:
            return sensor_mode(p, SENSOR_LOCK, lock_option(p)) ? 0 : -1;
        case REC_STATE_STILL_CAPTURE:
            return capture_from(p, options, false);
        default:
            return -1;
        }
    case REC_STATE_STILL_PREVIEW: {
        int r = -1;
        if (target == REC_STATE_PREVIEW)
            r = sensor_mode(p, SENSOR_PREVIEW, 0) ? 0 : -1;
        else if (target == REC_STATE_STILL_PREVIEW || target == REC_STATE_FLOCK)
            r = 0;
        else if (target == REC_STATE_STILL_CAPTURE)
            r = capture_from(p, options, true);
        // Any failure out of the still preview leaves the pipe in preview.
        if (r != 0)
            p.state = REC_STATE_PREVIEW;
        return r;
    }
    case REC_STATE_FLOCK:
        if (target == REC_STATE_PREVIEW) {
            if (!p.stay_locked)
                return sensor_mode(p, SENSOR_PREVIEW, 0) ? 0 : -1;
            back_to_preview(p, options | REC_REQ_SILENT, false);
            return 0;
        }
        return target == REC_STATE_STILL_CAPTURE ? enter_capture(p) : -1;
    case REC_STATE_STILL_CAPTURE:
        if (target != REC_STATE_PREVIEW)
            return -1;
        back_to_preview(p, options | REC_REQ_SILENT, true);
        return 0;
    case REC_STATE_RAW_TAKEN:
        // Post-processing of the raw picture is the movie kind's; a photo shot goes straight on.
        return target == REC_STATE_YUV_READY ? 0 : -1;
    case REC_STATE_YUV_READY:
        return target == REC_STATE_JPEG_ENCODING ? 0 : -1;
    default:
        return -1;
    }
}

int transit(mw_photo_rec_t& p, uint32_t target, uint32_t options)
{
    const int r = transit_routine(p, target, options);
    if (r == 0)
        p.state = uint8_t(target);
    if (!(options & REC_REQ_SILENT))
        post(p.state);
    if (options & REC_REQ_WAIT)
        mw_rec_photo_set_flag(p.index, REC_INST_DONE);
    return r;
}

// The skip counters of a one-picture shot: a notice the counter still holds is swallowed.
bool skipped(const mw_photo_rec_t& p, uint8_t& counter)
{
    if (p.still_cfg->count != 1)
        return false;
    if (counter != 0 && counter != SKIP_DONE) {
        --counter;
        return true;
    }
    counter = SKIP_DONE;
    return false;
}

// A picture of the shot is exposed. The DSP tells the raw picture only when its place changes,
// so a shot of several pictures in one raw buffer brings one exposure notice; the YUV picture of
// a picture comes only after its exposure, so either notice counts the picture once.
void picture_seen(mw_photo_rec_t& p, uint8_t& seen, uint32_t options)
{
    if (p.state != REC_STATE_STILL_CAPTURE)
        return;
    ++seen;
    if (std::max(p.exposures_seen, p.yuvs_seen) < p.pictures_left)
        return;
    mw_rec_photo_set_flag(p.index, PHOTO_INST_EXPOSED);
    p.state = REC_STATE_RAW_TAKEN;
    transit(p, REC_STATE_YUV_READY, options & REC_REQ_FLAGS_MASK);
}

int exposed(mw_photo_rec_t& p, uint32_t options)
{
    if (skipped(p, p.skip_exposure))
        return 0;
    post(HMSG_PHOTO_CAPTURE_START);
    post(HMSG_PHOTO_CAPTURE_COMPLETE);
    picture_seen(p, p.exposures_seen, options);
    return 0;
}

int yuv_ready(mw_photo_rec_t& p, uint32_t options)
{
    if (skipped(p, p.skip_yuv))
        return 0;
    post(HMSG_PHOTO_QUICKVIEW_START);
    p.last_yuv_ms = now_ms();
    picture_seen(p, p.yuvs_seen, options);
    if (p.state == REC_STATE_YUV_READY) {
        mw_rec_photo_set_flag(p.index, PHOTO_INST_YUV_READY);
        transit(p, REC_STATE_JPEG_ENCODING, options & REC_REQ_FLAGS_MASK);
    }
    return 0;
}

int encoded(mw_photo_rec_t& p, uint32_t options)
{
    if (skipped(p, p.skip_encode))
        return 0;
    if (p.state == REC_STATE_JPEG_ENCODING) {
        if (p.stay_locked) {
            p.state = REC_STATE_FILE_FLUSH;
            post(REC_STATE_FILE_FLUSH);
            p.state = REC_STATE_FLOCK;
            res_give(REC_RES_STILL);
            post(REC_STATE_FLOCK);
        } else if (mw_rec_core().burst_count != 0) {
            p.state = REC_STATE_STILL_CAPTURE;
        } else {
            p.state = REC_STATE_FILE_FLUSH;
            post(REC_STATE_FILE_FLUSH);
            back_to_preview(p, options & REC_REQ_FLAGS_MASK, false);
        }
    }
    p.capturing = 0;
    return 0;
}

// A shutter that cannot start its shot: what it took goes back and the pipe returns to preview,
// or it would wait in its capture state for pictures that never come.
int refuse(mw_photo_rec_t& p, int obj, const char* why)
{
    printk("PHOTO: shot not started: %s", why);
    if (obj > 0)
        drop_object(p);
    recorder_set_flags(REC_FLG_IAV_MEM);
    if (p.state == REC_STATE_STILL_CAPTURE)
        rec_stm_send(REC_MSG_TRANSIT, REC_STATE_PREVIEW, p.pipe);
    return -1;
}

} // namespace

int rec_photo_shutter(mw_photo_rec_t& p, mw_arg_t param)
{
    const auto* words = reinterpret_cast<const uint32_t*>(param);
    if (p.state == REC_STATE_IDLE || p.capturing || !words)
        return 0;
    rec_still_rec_t& s = *p.still_cfg;
    if (p.quality_auto && p.quality_cb) {
        rec_set_thm_quality(uint8_t(p.quality_cb(p.quality_arg)), p.jpeg_cfg);
    }
    // The shot before is written once the mux manager gives the IAV memory back; a shot that
    // cannot have it starts nothing.
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0)
        return refuse(p, 0, "the last shot is still being written");
    const int obj = rec_capture_object(rec_av_capture_bits(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0)),
                                       REC_AV_CAPTURE_DESC);
    if (obj <= 0)
        return refuse(p, 0, "no IAV memory for the pictures");
    p.jpeg_cfg->jpeg_obj = s.jpeg_obj = uint32_t(obj);
    if (iav_jpeg_encode_setup(p.jpeg_cfg, p.first_done) != 0)
        return refuse(p, obj, "JPEG set-up refused");
    iavobj_set_mem_out(rec_stm_get_qid(), obj, IAVOBJ_MO_DESC, iavobj_get(obj)->desc_len);
    iavobj_set_notify(mw_mmgr_queue_id, obj, REC_STILL_NOTIFY);
    if (rec_set_still_input(uint8_t(words[1]), &s) < 0)
        return refuse(p, obj, "still geometry not had");
    if (s.main_w < REC_STILL_MIN_SIDE || s.main_h < REC_STILL_MIN_SIDE)
        return refuse(p, obj, "no picture size");
    // The screen-nail is the picture the quick view shows, kept in the file beside the thumbnail;
    // a raw picture held for its caller has none.
    const rec_size_t nail =
        p.hold_after_capture ? rec_size_t{0, 0} : rec_photo_screennail_size(s.preview_w, s.main_w, s.main_h);
    // Clipped to the capture window where the input's status gives one.
    s.scr_w = s.capture_w ? std::min(nail.width, s.capture_w) : nail.width;
    s.scr_h = s.capture_h ? std::min(nail.height, s.capture_h) : nail.height;
    // A file with a screen-nail keeps its thumbnail in a place of fixed size that the muxer
    // describes as 160 x 120: the thumbnail is coded at that size, whatever size the configuration
    // asks for files without a screen-nail (a larger one of a busy scene overruns that place).
    if (s.scr_w && s.scr_h && !p.hold_after_capture) {
        s.thm_w = REC_THM_W;
        s.thm_h = REC_THM_H;
    }
    s.thm_w = std::min(s.thm_w, s.main_w);
    s.thm_h = std::min(s.thm_h, s.main_h);
    rec_set_still_display_window(&s);
    mmgr_image_req_t req{};
    req.bits = obj;
    req.width = s.main_w;
    req.height = s.main_h;
    req.thm_width = s.thm_w;
    req.thm_height = s.thm_h;
    req.rec_index = p.index;
    req.format_id = uint16_t(p.capture_file.format_id);
    req.stream_id = uint8_t(p.capture_file.stream_id);
    req.kind = uint8_t(p.hold_after_capture ? MMGR_PIC_RAW : MMGR_PIC_JPEG_THM);
    req.into_current = uint8_t(mw_rec_core().large_thm ? 1 : 0);
    req.count = uint8_t(s.count ? s.count : 1);
    printk("PHOTO: screennail %ux%u", unsigned(s.scr_w), unsigned(s.scr_h));
    req.screennail = s.scr_w && s.scr_h && req.kind == MMGR_PIC_JPEG_THM ? 1 : 0;
    std::copy(p.capture_file.ext, p.capture_file.ext + 5, req.ext);
    if (mmgr_init_pure_photo(p, req) < 0)
        return refuse(p, obj, "no picture context");
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PHOTO, 0, 0);
    const int r = rec_still_capture(&s, p.first_done);
    p.raw_shot = p.hold_after_capture;
    ++p.pp_info.counter;
    p.first_done = 1;
    p.capturing = 1;
    p.pictures_left = uint8_t(s.count ? s.count : 1);
    p.exposures_seen = p.yuvs_seen = 0;
    p.skip_exposure = p.skip_yuv = p.skip_encode = 0;
    return r;
}

int rec_photo_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    mw_photo_rec_t* pp = photo_at(instance);
    if (!pp)
        return -1;
    mw_photo_rec_t& p = *pp;
    const auto word = uint32_t(param);
    switch (code) {
    case REC_MSG_TRANSIT:
    case REC_EV_FLOCK_REQUEST: {
        const uint32_t target = code == REC_MSG_TRANSIT ? (word & 0xffff) : uint32_t(REC_STATE_FLOCK);
        const uint32_t options = code == REC_MSG_TRANSIT ? (word & REC_REQ_FLAGS_MASK) : 0;
        const bool free = wait_bits(p, REC_INST_FREE);
        transit(p, target, options);
        if (free)
            mw_rec_photo_set_flag(p.index, REC_INST_FREE);
        return 0;
    }
    case EV_EXPOSED:
        return exposed(p, word);
    case EV_YUV_READY:
        return yuv_ready(p, word);
    case REC_PHOTO_DSP_0004:
        return mw_rec_photo_set_flag(p.index, PHOTO_INST_DSP_0004);
    case EV_SLOW_STORAGE:
        post(HMSG_REC_RUN_OUT);
        return 0;
    case EV_ENCODED:
        return encoded(p, word);
    case REC_EV_RAW_TAKEN:
        return 0;
    case REC_EV_STORAGE_FULL:
        post(HMSG_REC_STORAGE_FULL);
        return 0;
    case REC_EV_WRITE_FAILED:
        post(HMSG_REC_STORAGE_IO_ERROR);
        return 0;
    case EV_NO_SIGNAL:
    case REC_EV_INPUT_LOST:
        printk(" sensor signal lose in photo pipe ");
        return -1;
    default:
        return -1;
    }
}
