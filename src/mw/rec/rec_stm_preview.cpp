// The movie kind's preview transitions: entering preview from idle or no signal, the transitions
// out of preview, the video decoder's signal check and the no-signal path.
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_util.h"
#include "src/peripheral/vout/vout_dev.h"

using namespace rec_stm;

namespace {

constexpr mw_cmd_t YUV_LIVE = 0xb6000012u;
constexpr mw_cmd_t DISP_OUTPUT_STATUS = 0xb700001du;
constexpr mw_cmd_t DISP_QUERY = 0xb7000008u;
constexpr mw_cmd_t DISP_0028 = 0xb7000028u;
constexpr mw_cmd_t DISP_0022 = 0xb7000022u;
constexpr mw_cmd_t MON_SIXTH = 0xb1000008u;
constexpr uint32_t SENSOR_STILL_PREVIEW = 2;
constexpr uint32_t NO_STANDARD = 0xff;

// Most fields are pointers into the instance, so the arguments are usable only as long as it
// lives. The alignments and the state are copies of their values at this call.
rec_preview_args_t preview_args(rec_av_inst_t& a)
{
    return {.pp = a.vin_cfg, .setup = &a.venc_cfg[0], .enc = &a.enc_param[0], .info = &a.movie_cfg[0],
            .real_w_1080 = &a.cap1080_w, .capture_1080 = &a.cap1080, .encoding = &a.encoding,
            .x = reinterpret_cast<int16_t*>(&a.win_x), .y = reinterpret_cast<int16_t*>(&a.win_y),
            .align_h = a.h_align, .align_v = a.v_align, .state = a.state};
}

// Relies on the order of the input source values: REC_INPUT_SENSOR and everything above it counts
// as a sensor.
bool sensor_input() { return mw_rec_core().input_source >= REC_INPUT_SENSOR; }

// Preview to idle: the monitors, the sound, the mux managers and the live picture stop.
int preview_to_idle(rec_av_inst_t& a)
{
    vdsp_monitors_stop(a);
    audio_enc_close();
    clear_bits(a, REC_AV_INST_AUDIO_FREE);
    rec_wait_mux_idle();
    live_image(false);
    wait_bits(a, REC_AV_INST_AUDIO_FREE);
    // A failed release is only logged and the result stays 0, so callers cannot learn of it from
    // the return value.
    if (res_give(REC_RES_PREVIEW) < 0)
        printk("REC_state: Can't release from preview");
    return 0;
}

// A recording or pre-recording out of preview under the recording resource.
int start_recording(rec_av_inst_t& a, bool prerecord)
{
    // Sound needs the recording resource, a video-only recording does not. On success the resource
    // stays held after the return; here only a set-up result of -1 gives it back.
    const bool video_only = a.encode_type == REC_ENC_VIDEO_ONLY;
    if (!video_only && res_take(REC_RES_RECORD, TMO_FEVR) < 0)
        printk(prerecord ? "REC_state: Can't get resource to PRERECORD" : "REC_state: Can't get resource to MRECORD");
    const int r = prerecord ? rec_setup_prerecord(a) : rec_setup_movie_recorder(a);
    // The set-up may have turned the recording into a video-only one: the resource follows what
    // was taken.
    if (r == -1 && !video_only && res_give(REC_RES_RECORD) < 0)
        printk(prerecord ? "REC_state: Can't release from PRERECORD" : "REC_state: Can't release from MRECORD");
    return r;
}

} // namespace

int rec_check_yuv_signal(uint8_t mode, rec_av_inst_t& a)
{
    uint32_t standard = 0;
    const int r = vdec_detect_standard(&standard);
    // The mode is the decoder's standard plus 100: standard 4 fits mode 104 and fails against 105.
    // A standard of 0xff gives 355, which no 8-bit mode can equal. Of the detection's results only
    // -2 fails by itself; after any other the standard decides.
    if (r == -2 || standard + 100 != mode || standard == NO_STANDARD) {
        // The notice goes out only when the signal is newly lost, so repeated checks in the
        // no-signal state do not raise it again.
        if (a.state != REC_STATE_NO_SIGNAL)
            rec_av_state_handler(REC_DSP_NO_SIGNAL, 1, a.index);
        // rec_enter_preview overwrites this idle state with REC_STATE_NO_SIGNAL when it sees the
        // negative result.
        a.state = REC_STATE_IDLE;
        return -2;
    }
    return 0;
}

int rec_enter_preview(rec_av_inst_t& a)
{
    mw_rec_core_t& core = mw_rec_core();
    const uint32_t op_mode = iav_get_operation_mode();
    int result = 0;
    if (core.input_source == REC_INPUT_YUV) {
        result = rec_check_yuv_signal(core.vin_mode, a);
        if (result < 0) {
            a.state = REC_STATE_NO_SIGNAL;
            post(REC_STATE_NO_SIGNAL);
            return result;
        }
        dsp_mode_cmd(MW_RES_GET_OWNER, 0);
        a.audio_cfg->audio_input = 1;
    } else {
        a.audio_cfg->audio_input = 0;
    }
    // The preprocessing set-up is issued here only if the DSP was not in encode mode on entry. The
    // default command mode is switched on just around it and must be off again before the boot
    // request below.
    if (op_mode != IAV_ENCODE_MODE) {
        dsp_set_default_cmd_mode(1);
        if (core.input_source == REC_INPUT_SENSOR || core.input_source == REC_INPUT_SENSOR_VIN)
            iav_system_info_setup(core.sysinfo);
        // The state copied here is still the one being left, because this function does not write
        // the state on success.
        rec_preview_args_t args = preview_args(a);
        rec_issue_preproc(&args);
        dsp_set_default_cmd_mode(0);
    }
    // The DSP goes to (or stays in) encode mode whatever it did before.
    dsp_mode_cmd(MW_RES_BOOT_DSP, 0);
    monitor_cmd(a.monitor[REC_AV_MON_SIXTH], MON_SIXTH);
    VMP_system_cmd(MW_SYS_IRQ_ENABLE, 0, 0);
    rec_set_busy();
    // Cleared before the request: clearing it afterwards could wipe out an answer that had already
    // come, and the wait would miss it.
    clear_bits(a, REC_AV_INST_LIVE_FREE);
    live_image(true);
    wait_bits(a, REC_AV_INST_LIVE_FREE);
    if (sensor_input())
        mw_img_sensor_cmd(SENSOR_LIVE_READY, 1, 0);
    monitor_cmd(a.monitor[REC_AV_MON_VDSP2], MW_MON_START);
    if (!a.interval_capture)
        monitor_cmd(a.monitor[REC_AV_MON_VDSP], MW_MON_START);
    return result;
}

// Returns 0 when the step was made and -1 for a refused or unknown target; the recording targets
// pass on the set-up's result. The new state is not written in this function.
int rec_preview_transit(rec_av_inst_t& a, uint32_t target, uint32_t flags)
{
    switch (target) {
    case REC_STATE_IDLE:
        return preview_to_idle(a);
    case REC_STATE_STILL_PREVIEW:
        if (sensor_input()) {
            clear_bits(a, REC_AV_INST_MODE_FREE);
            // Only bit 3 of the capture mode is passed on: mode 9 gives 8, mode 1 gives 0.
            mw_img_sensor_cmd(SENSOR_MODE, SENSOR_STILL_PREVIEW, (a.capture_mode & 8) ? 8 : 0);
            wait_bits(a, REC_AV_INST_MODE_FREE);
        }
        return 0;
    case REC_STATE_STILL_CAPTURE:
        // A focus-locked still asked for straight from preview first takes the sensor through the
        // still preview step, as the case above does.
        if ((flags & REC_REQ_FLOCK_STILL) && sensor_input()) {
            clear_bits(a, REC_AV_INST_MODE_FREE);
            mw_img_sensor_cmd(SENSOR_MODE, SENSOR_STILL_PREVIEW, (a.capture_mode & 8) ? 8 : 0);
            wait_bits(a, REC_AV_INST_MODE_FREE);
        }
        if (rec_start_still(a, flags) == 0)
            return 0;
        // Only the focus-locked path has switched the sensor's mode, so only that path has to be
        // undone.
        if (flags & REC_REQ_FLOCK_STILL)
            live_again_after_refused_still(a);
        return -1;
    case REC_STATE_MRECORD:
        return start_recording(a, false);
    case REC_STATE_PRERECORD:
        return start_recording(a, true);
    default:
        return -1;
    }
}

namespace rec_stm {

int no_signal(rec_av_inst_t& a, mw_arg_t param)
{
    mw_rec_core_t& core = mw_rec_core();
    if (core.input_source > REC_INPUT_YUV) {
        printk(" sensor source no signal ");
        return 0;
    }
    uint32_t status[8] = {};
    mw_display_cmd(DISP_OUTPUT_STATUS, reinterpret_cast<mw_arg_t>(status), 0);
    const bool type2 = status[0] == 2;
    // A loss already handled, or a non-zero parameter, ends here before anything is stopped.
    if (a.state == REC_STATE_NO_SIGNAL || param != 0)
        return 0;
    // REC_INST_FREE is set again at the very end, so a return added in between would leave that
    // out.
    wait_bits(a, REC_INST_FREE);
    vdsp_monitors_stop(a);
    // The recording ends and gives back its resource before preview_to_idle closes the sound and
    // waits for the mux.
    if (a.state == REC_STATE_MRECORD) {
        rec_force_stop_recording(REC_STOP_IMMEDIATE, a);
        if (a.encode_type != REC_ENC_VIDEO_ONLY)
            res_give(REC_RES_RECORD);
    }
    dsp_mode_cmd(MW_RES_DSP_CHECK, 0);
    mw_img_yuv_cmd(YUV_LIVE, 0, 0);
    preview_to_idle(a);
    if (core.input_source != 0) {
        mw_wait_beep_done();
        core.input_source = 0;
    }
    // The DSP mode resource is held across the display query and the boot request, which passes 1
    // where entering preview passes 0.
    res_take(REC_RES_DSP_MODE, TMO_FEVR);
    if (mw_display_cmd(DISP_QUERY, 1, 0) != 0 && type2)
        mw_display_cmd(DISP_0028, 0, 0);
    mw_resource_cmd(MW_RES_BOOT_DSP, 1, 0);
    res_give(REC_RES_DSP_MODE);
    monitor_cmd(a.monitor[REC_AV_MON_SIXTH], MON_SIXTH);
    VMP_system_cmd(MW_SYS_IRQ_ENABLE, 0, 0);
    // Asked afresh because the boot request lies in between, while type2 still holds the output
    // status read on entry.
    if (mw_display_cmd(DISP_QUERY, 1, 0) != 0 && type2) {
        const uint32_t both[2] = {1, 1};
        mw_display_cmd(DISP_0022, reinterpret_cast<mw_arg_t>(both), 0);
    }
    a.state = REC_STATE_NO_SIGNAL;
    post(REC_STATE_NO_SIGNAL);
    set_bits(a, REC_INST_FREE);
    return 0;
}

} // namespace rec_stm
