// The movie kind's state handler: transition requests, the recorder's events, the DSP's notices,
// and the transition table with its state bookkeeping.
#include "src/mw/rec/rec_stm.h"

#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_stm_util.h"

namespace rec_stm {

namespace {

// Marks a monitor slot of the instance that holds no monitor; monitor_cmd sends nothing for it, so
// the start and stop helpers need no check of their own.
constexpr uint32_t MON_NONE = 255;
constexpr mw_cmd_t YUV_LIVE = 0xb6000012u;

} // namespace

// Gives null when there is no instance table or the index is out of range; both entry points below
// turn that into -1 before they touch any state.
rec_av_inst_t* inst(uint32_t instance)
{
    rec_av_inst_t* all = rec_av_instances();
    return all && instance < uint32_t(REC_AV_MAX_INSTANCES) ? &all[instance] : nullptr;
}

void post(uint32_t event) { mw_post_event(hmsg_t(event)); }

bool wait_bits(const rec_av_inst_t& a, FLGPTN bits) { return mw_rec_av_wait_flag(a.index, bits) == 0; }
void clear_bits(const rec_av_inst_t& a, FLGPTN bits) { mw_rec_av_clear_flag(a.index, bits); }
void set_bits(const rec_av_inst_t& a, FLGPTN bits) { mw_rec_av_set_flag(a.index, bits); }

// Sources below REC_INPUT_SENSOR are switched by the YUV command, the others through the sensor's
// mode, where 1 is live and 0 is off.
void live_image(bool on)
{
    if (mw_rec_core().input_source < REC_INPUT_SENSOR)
        mw_img_yuv_cmd(YUV_LIVE, on ? 1 : 0, 0);
    else
        mw_img_sensor_cmd(SENSOR_MODE, on ? 1 : 0, 0);
}

void live_image_on_wait(const rec_av_inst_t& a)
{
    // The bit is cleared before the command goes out: one left set by an earlier switch would end
    // the wait at once, before the live picture is back.
    clear_bits(a, REC_AV_INST_LIVE_FREE);
    live_image(true);
    wait_bits(a, REC_AV_INST_LIVE_FREE);
}

void monitor_cmd(uint32_t id, mw_cmd_t code)
{
    if (id != MON_NONE)
        mw_monitor_cmd(code, mw_arg_t(id), 0);
}

void vdsp_monitors_stop(const rec_av_inst_t& a)
{
    monitor_cmd(a.monitor[REC_AV_MON_VDSP2], MW_MON_STOP);
    monitor_cmd(a.monitor[REC_AV_MON_VDSP], MW_MON_STOP);
}

void vdsp_monitors_start(const rec_av_inst_t& a)
{
    monitor_cmd(a.monitor[REC_AV_MON_VDSP2], MW_MON_START);
    monitor_cmd(a.monitor[REC_AV_MON_VDSP], MW_MON_START);
}

int res_take(uint32_t id, TMO timeout) { return mw_resource_cmd(MW_RES_REQUEST, id, mw_arg_t(intptr_t(timeout))) < 0 ? -1 : 0; }
int res_give(uint32_t id) { return mw_resource_cmd(MW_RES_RELEASE, id, 0) < 0 ? -1 : 0; }

// Holds the DSP mode resource for just this one command and answers the command's own result, not
// that of taking or giving the resource.
int dsp_mode_cmd(mw_cmd_t code, mw_arg_t p1)
{
    res_take(REC_RES_DSP_MODE, TMO_FEVR);
    const int r = mw_resource_cmd(code, p1, 0);
    res_give(REC_RES_DSP_MODE);
    return r;
}

void wait_frames(uint32_t n, uint32_t each_ms)
{
    for (uint32_t i = 0; i < n; ++i)
        VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, each_ms);
}

bool audio_disabled() { return bootparam_exists("mwaudio", "disable") != 0; }

// Most of the request points into the instance rather than copying it, so it must not outlive the
// instance, and a later change to those settings is seen through it.
rec_setup_req_t setup_req(rec_av_inst_t& a)
{
    rec_setup_req_t r{};
    r.vpp = a.vin_cfg;
    r.secondary = a.secondary_size;
    r.setup[0] = &a.venc_cfg[0];
    r.enc[0] = &a.enc_param[0];
    r.info[0] = &a.movie_cfg[0];
    // The second stream's entries are filled only when a secondary size exists and its flag is
    // set; otherwise they stay null and dual_stream stays 0.
    if (a.secondary_size && a.secondary_size->flag) {
        r.setup[1] = &a.venc_cfg[1];
        r.enc[1] = &a.enc_param[1];
        r.info[1] = &a.movie_cfg[1];
        r.dual_stream = 1;
    }
    r.audio = a.audio_cfg;
    r.fade = a.fade_cfg;
    r.jpeg = a.piv_jpeg;
    r.jpeg_enable = a.piv_jpeg_enable;
    r.calib_cb = a.calib_cb;
    r.video_bits_size = a.video_size.bits_size;
    r.video_desc_size = a.video_size.desc_size;
    r.audio_bits_size = a.audio_size.bits_size;
    r.audio_desc_size = a.audio_size.desc_size;
    r.vui_enable = a.vui_enable;
    r.encode_type = a.encode_type;
    r.cavlc = uint8_t(a.cavlc != 0);
    r.calibrate = a.vbr_calibrate;
    r.avsync_monitor = int(a.monitor[REC_AV_MON_AVSYNC]);
    // A trick factor of zero or less becomes 1, so 0/0 gives the plain ratio 1/1 and the
    // denominator can't be zero.
    r.scale_num = uint16_t(a.trick_num > 0 ? a.trick_num : 1);
    r.scale_den = uint16_t(a.trick_den > 0 ? a.trick_den : 1);
    return r;
}

// The pre-record mode and the encoding mark go by address. rec_setup_prerecord therefore sets
// prerec_mode to 1 before the start, and the encoder start finds it active.
rec_start_req_t start_req(rec_av_inst_t& a)
{
    return {.info = &a.movie_cfg[0], .enc = &a.enc_param[0], .prerecord = &a.prerec_mode, .vpp = a.vin_cfg,
            .mctf = a.mctf_info, .low_light = a.mctf_on, .audio_memout = a.audio_size.threshold,
            .video_memout = a.video_size.threshold, .encoding = &a.encoding, .encode_type = a.encode_type,
            .still_mode = 0};
}

// The caller picks the stop kind. stop_engine reads a.encoding after a refused pre-recording stop
// to decide whether to try again, so the request carries that field's address.
rec_stop_req_t stop_req(rec_av_inst_t& a, uint8_t stop_kind)
{
    return {.info = &a.movie_cfg[0], .fade = a.fade_cfg, .vpp = a.vin_cfg, .setup = &a.venc_cfg[0],
            .audio = a.audio_cfg, .encode_type = a.encode_type, .encoding = &a.encoding, .stop_kind = stop_kind,
            .cavlc = uint8_t(a.cavlc != 0), .interval_capture = a.interval_capture,
            .avsync_monitor = int(a.monitor[REC_AV_MON_AVSYNC]), .second_monitor = int(a.monitor[REC_AV_MON_VDSP])};
}

namespace {

// The recording resource is left alone for a video-only recording.
void give_record_resource(const rec_av_inst_t& a, const char* fail)
{
    if (a.encode_type != REC_ENC_VIDEO_ONLY && res_give(REC_RES_RECORD) < 0)
        printk("%s", fail);
}

// The stop to idle of a recording (5 -> 0) or a pre-recording (14 -> 0).
int stop_to_idle(rec_av_inst_t& a, bool prerecord)
{
    // The stop's result is not used: this path answers 0 whatever it was, so rec_av_transit moves
    // the instance to idle.
    if (prerecord)
        rec_stop_prerecord(a);
    else
        rec_stop_mrecord(a);
    monitor_cmd(a.monitor[REC_AV_MON_AVSYNC], MW_MON_STOP);
    vdsp_monitors_stop(a);
    audio_enc_close();
    clear_bits(a, REC_AV_INST_AUDIO_FREE);
    rec_wait_mux_idle();
    // Both stop routines end by turning the live picture on, so going to idle has to turn it off
    // again, after the muxer has gone idle.
    live_image(false);
    wait_bits(a, REC_AV_INST_AUDIO_FREE);
    give_record_resource(a, "REC_state: Can't release from MRECORD");
    return 0;
}

int from_idle(rec_av_inst_t& a, uint32_t target)
{
    switch (target) {
    case REC_STATE_PREVIEW:
        if (res_take(REC_RES_PREVIEW, TMO_FEVR) < 0)
            printk("REC_state: Can't get resource to preview");
        return rec_enter_preview(a);
    case 7:
    case 8:
        printk("%x is player's state", unsigned(target));
        return -1;
    case REC_STATE_PRERECORD: {
        if (a.encode_type != REC_ENC_VIDEO_ONLY && res_take(REC_RES_RECORD, TMO_FEVR) < 0)
            printk("REC_state: Can't get resource to MRECORD");
        const int r = rec_setup_prerecord(a);
        // A refused set-up gives the resource back here. After a successful one it stays held,
        // through a move from pre-recording to recording as well, until the stop gives it back.
        if (r == -1)
            give_record_resource(a, "REC_state: Can't release from MRECORD");
        return r;
    }
    default:
        return -1;
    }
}

int from_still_preview(rec_av_inst_t& a, uint32_t target, uint32_t flags)
{
    switch (target) {
    case REC_STATE_PREVIEW:
        live_image_on_wait(a);
        return 0;
    // Nothing has to be switched for these targets; the 0 merely lets rec_av_transit record the
    // new state.
    case REC_STATE_STILL_PREVIEW:
    case REC_STATE_FLOCK:
        return 0;
    case REC_STATE_STILL_CAPTURE: {
        const int r = rec_start_still(a, flags);
        if (r == -1 && (flags & REC_REQ_FLOCK_STILL))
            live_again_after_refused_still(a);
        // rec_av_transit writes the state only for result 0, so the fall back to preview is made
        // here. The event it then posts for the refusal reports preview, not still preview.
        if (r == -1)
            a.state = REC_STATE_PREVIEW;
        return r;
    }
    default:
        return -1;
    }
}

int from_flock(rec_av_inst_t& a, uint32_t target, uint32_t flags)
{
    switch (target) {
    case REC_STATE_PREVIEW:
        if (a.raw_only == 0) {
            live_image_on_wait(a);
            return 0;
        }
        // The silent flag is added only to the copy handed to rec_capture_done; rec_av_transit
        // still decides about its own event from the flags it was given.
        return rec_capture_done(a, flags | REC_REQ_SILENT);
    case REC_STATE_STILL_CAPTURE:
        return rec_start_still(a, REC_REQ_STILL);
    default:
        return -1;
    }
}

int from_record(rec_av_inst_t& a, uint32_t target, uint32_t flags)
{
    switch (target) {
    case REC_STATE_IDLE:
        return stop_to_idle(a, false);
    case REC_STATE_PREVIEW: {
        // The forced stop skips the wait for a running picture-in-movie and the bounded retries of
        // the normal stop. Both end in the same closing steps.
        const int r = (flags & REC_REQ_FORCE_STOP) ? rec_force_stop_recording(REC_STOP_FORCED, a) : rec_stop_mrecord(a);
        if (r == 0)
            give_record_resource(a, "REC_state: Can't release from MRECORD");
        return r;
    }
    default:
        return -1;
    }
}

int from_prerecord(rec_av_inst_t& a, uint32_t target)
{
    switch (target) {
    case REC_STATE_IDLE:
        return stop_to_idle(a, true);
    case REC_STATE_PREVIEW: {
        const int r = rec_stop_prerecord(a);
        give_record_resource(a, "REC_state: Can't release from PRERECORD");
        return r;
    }
    case REC_STATE_MRECORD:
        // The recording resource is not taken here: a pre-recording begun from idle already holds
        // it unless it is video-only, and from_record gives it back.
        return rec_setup_movie_recorder_prerec(a);
    default:
        return -1;
    }
}

} // namespace

// Chooses by the present state first, then by the target. A pair that no case names answers -1, so
// a new transition needs a case under its starting state.
int transit_routine(rec_av_inst_t& a, uint32_t target, uint32_t flags)
{
    switch (a.state) {
    case REC_STATE_IDLE:
        return from_idle(a, target);
    case REC_STATE_PREVIEW:
        return rec_preview_transit(a, target, flags);
    case REC_STATE_STILL_PREVIEW:
        return from_still_preview(a, target, flags);
    case REC_STATE_FLOCK:
        return from_flock(a, target, flags);
    case REC_STATE_STILL_CAPTURE:
        return target == REC_STATE_PREVIEW ? still_to_preview(a, flags) : -1;
    case REC_STATE_MRECORD:
        return from_record(a, target, flags);
    case REC_STATE_NO_SIGNAL:
    case 11:
        if (target == REC_STATE_PREVIEW)
            return rec_enter_preview(a);
        // No signal may go to idle with no work to do, while state 11 is refused that target.
        return target == REC_STATE_IDLE && a.state == REC_STATE_NO_SIGNAL ? 0 : -1;
    case REC_STATE_PRERECORD:
        return from_prerecord(a, target);
    case REC_STATE_RAW_TAKEN:
        return target == REC_STATE_YUV_READY ? raw_continuation(a, flags) : -1;
    case REC_STATE_YUV_READY:
        return target == REC_STATE_JPEG_ENCODING ? yuv_to_jpeg(a, flags) : -1;
    default:
        return -1;
    }
}

} // namespace rec_stm

using namespace rec_stm;

int rec_av_transit(uint32_t target, uint32_t flags, uint32_t instance)
{
    rec_av_inst_t* ap = inst(instance);
    if (!ap)
        return -1;
    rec_av_inst_t& a = *ap;
    // The routine runs while a.state still holds the old state. For example, 14 to 5 refused for
    // lack of space gives -1, the state stays 14, and 14 is what gets posted.
    const int r = transit_routine(a, target, flags);
    if (r == 0)
        a.state = uint8_t(target);
    if (!(flags & REC_REQ_SILENT)) {
        // The first -2 moves the instance to no signal and posts that. When it is already there,
        // preview is posted and the state stays as it was. A result of -3 posts nothing.
        if (r == -2) {
            if (a.state == REC_STATE_NO_SIGNAL) {
                post(REC_STATE_PREVIEW);
            } else {
                a.state = REC_STATE_NO_SIGNAL;
                post(REC_STATE_NO_SIGNAL);
            }
        } else if (r != -3) {
            post(a.state);
        }
    } else if (r == -1) {
        post(a.state);
    }
    // Set last and whatever the result, so a requester waiting on the bit is released after a
    // refusal too, once the state and the event are settled.
    if (flags & REC_REQ_WAIT)
        set_bits(a, REC_INST_DONE);
    return r;
}

int rec_av_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    rec_av_inst_t* ap = inst(instance);
    if (!ap)
        return -1;
    rec_av_inst_t& a = *ap;
    const uint32_t p = uint32_t(param);
    const bool recording = a.state == REC_STATE_MRECORD || a.state == REC_STATE_MJPEG;
    switch (code) {
    case REC_MSG_TRANSIT: {
        if (!wait_bits(a, REC_INST_FREE))
            printk("rec_av_state_handler: a transition still runs");
        // The low 16 bits of the parameter are the target and the masked bits are the flags; a
        // plain 5 asks for movie recording without flags.
        const int r = rec_av_transit(p & 0xffff, p & REC_REQ_FLAGS_MASK, instance);
        // Given back after a refusal as well; otherwise the next request would wait for a
        // transition that has already ended.
        set_bits(a, REC_INST_FREE);
        return r;
    }
    case REC_EV_FILE_LIMIT:
        // Outside a recording the limit is swallowed without an event, and the caller still gets
        // 0.
        if (recording)
            post(HMSG_REACH_FILE_LIMIT);
        return 0;
    case REC_EV_SOUND_LIMIT:
        post(HMSG_REACH_FILE_LIMIT);
        return 0;
    case REC_EV_STORAGE_FULL:
        // State 7 is the player's, as from_idle's refusal says, so a full storage is not reported
        // there.
        if (a.state != 7)
            post(HMSG_REC_STORAGE_FULL);
        return 0;
    case REC_EV_WRITE_FAILED:
        post(HMSG_REC_STORAGE_IO_ERROR);
        return 0;
    case REC_EV_INDEX_LIMIT:
        if (recording)
            post(HMSG_REACH_INDEX_LIMIT);
        return 0;
    case REC_EV_RAW_TAKEN:
        return 0;
    case REC_EV_LOW_SPEED:
        printk("SMSG_STORAGE_IO_LOW_SPEED");
        // Slow storage is handled as unsaved data over its threshold, so it also posts the run-out
        // event and leaves the state alone.
        return rec_av_state_handler(REC_DSP_UNSAVED_A, param, instance);
    case REC_EV_INPUT_LOST:
        return rec_av_state_handler(REC_DSP_NO_SIGNAL, param, instance);
    case REC_EV_MJPEG_DONE:
        return mjpeg_done(a, param);
    case REC_EV_FLOCK_REQUEST:
        // Sent through the ordinary request path, so it waits for the instance to be free; with no
        // flags set, the outcome is posted.
        return rec_av_state_handler(REC_MSG_TRANSIT, REC_STATE_FLOCK, instance);
    case REC_DSP_UNSAVED_A:
    case REC_DSP_UNSAVED_B:
    case REC_DSP_UNSAVED_C:
        printk(" REC: UNSAVED_OVER_THRESHOLD %x", unsigned(code));
        post(HMSG_REC_RUN_OUT);
        return 0;
    case REC_DSP_MEM_OUT:
        post(HMSG_REC_RUN_OUT);
        // Calls the transition directly, without the wait for REC_INST_FREE that requests make.
        // Without the force flag a recording gets its normal stop, and being silent, it posts a
        // state only if refused.
        return rec_av_transit(REC_STATE_PREVIEW, REC_REQ_SILENT, instance);
    case REC_DSP_PICTURE_CAPTURED:
        return picture_captured(a, p);
    case REC_DSP_YUV_READY:
        return yuv_ready(a, p);
    case REC_DSP_THIRD_STEP:
        set_bits(a, REC_AV_INST_THIRD_STEP);
        return 0;
    case REC_DSP_JPEG_DONE:
        return jpeg_done(a, p);
    case REC_DSP_NO_SIGNAL:
        return no_signal(a, param);
    default:
        return -1;
    }
}
