// The recorder's picture input switch. The sensor and the video decoder share the DSP's video
// input, so a change of mode first stops what the DSP takes in (timer mode, one frame later no
// picture is in flight) and only then lets the image implementation move the input; the audio
// clock follows the decoder while it is the source.
#include "src/mw/rec/rec_input.h"

#include <array>

#include "src/comsvc/printk.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_core.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

constexpr mw_cmd_t IMG_SELECT_SOURCE = 0xb6000849u;
constexpr mw_cmd_t IMG_SENSOR_QUIESCE = 0xb60008a4u;
constexpr mw_cmd_t IMG_EIS_SET = 0xb60008d1u;
constexpr mw_cmd_t IMG_EIS_STATUS = 0xb60008d2u;
constexpr mw_cmd_t IMG_YUV_STATE = 0xb6000014u;
constexpr mw_cmd_t IMG_SENSOR_STATUS = 0xb6000812u;
constexpr uint32_t SWITCH_FRAME_MS = 500;
// The encoder's operation mode of a video input in timer mode.
constexpr uint32_t ENC_OP_TIMER = 6;

// The decoder's lock report: 0 and 0x80 mean no lock.
constexpr bool decoder_locked(int status) { return status != 0 && status != 0x80; }

// Electronic stabilisation is switched off across an input change and restored after it; true
// when it was on.
bool eis_pause()
{
    // The status record is 12 bytes; its first byte says whether a stabiliser runs.
    std::array<uint8_t, IMG_EIS_STATUS_BYTES> status{};
    if (mw_img_sensor_cmd(IMG_EIS_STATUS, reinterpret_cast<mw_arg_t>(status.data()), 0) < 0 || status[0] == 0)
        return false;
    mw_img_sensor_cmd(IMG_EIS_SET, 0, 0);
    return true;
}
void eis_resume(bool was_on)
{
    if (was_on)
        mw_img_sensor_cmd(IMG_EIS_SET, 1, 0);
}

struct dsp_mode_resource {
    dsp_mode_resource() { mw_resource_cmd(MW_RES_REQUEST, MW_RES_OP_DSP, mw_arg_t(intptr_t(TMO_FEVR))); }
    ~dsp_mode_resource() { mw_resource_cmd(MW_RES_RELEASE, MW_RES_OP_DSP, 0); }
    dsp_mode_resource(const dsp_mode_resource&) = delete;
    dsp_mode_resource& operator=(const dsp_mode_resource&) = delete;
};

} // namespace

int rec_switch_video_source(const rec_vin_sel_t* sel)
{
    if (!sel)
        return -1;
    mw_rec_core_t& core = mw_rec_core();
    const bool decoder = rec_vin_is_decoder(sel->mode);
    bool eis_was_on = false;
    if (decoder) {
        core.input_source = REC_INPUT_YUV;
        core.input_impl = mw_registry().img_yuv;
    } else {
        if (core.input_source == REC_INPUT_YUV)
            mw_audio_set_pll_mode(0);
        eis_was_on = eis_pause();
        core.input_source = sel->mode == 11 || sel->mode == 12 ? REC_INPUT_SENSOR_VIN : REC_INPUT_SENSOR;
        core.input_impl = mw_registry().img_sensor;
        if (sel->mode == core.vin_mode) {
            eis_resume(eis_was_on);
            return 0;
        }
    }
    int result = -1;
    {
        const dsp_mode_resource hold;
        const bool stop_video = iav_get_operation_mode() == IAV_ENCODE_MODE && sel->mode != 0;
        if (stop_video) {
            if (!decoder)
                mw_img_sensor_cmd(IMG_SENSOR_QUIESCE, 0, 0);
            // A DSP already in timer mode (an earlier switch or stop) has no video to stop. The
            // timer mode is asked for with its wait announced: one the encode messages find
            // unasked reads as a lost input signal, which ends a decoder input in "no signal".
            if (iav_get_enc_op_mode() != ENC_OP_TIMER) {
                const video_timer_mode_t none{};
                set_video_timer_mode(&none);
            }
            VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, SWITCH_FRAME_MS);
        }
        const mw_img_ops_t* impl = static_cast<const mw_img_ops_t*>(core.input_impl);
        if (impl && impl->func)
            result = impl->func(IMG_SELECT_SOURCE, sel->mode, sel->param);
        else
            printk("rec: no image implementation for input mode %u", unsigned(sel->mode));
        // The DSP takes the new input's pictures again: the preview shows it, and a recording
        // started next codes it.
        if (stop_video) {
            dsp_cmd_video_output_restart();
            VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, SWITCH_FRAME_MS);
        }
    }
    if (decoder)
        mw_audio_set_pll_mode(decoder_locked(vdec_get_lock_status()) ? 1 : 0);
    eis_resume(eis_was_on);
    return result;
}

int rec_input_status_byte()
{
    // Both managers' answers are read into one record of the sensor status's layout, whose last
    // byte is the status byte.
    constexpr size_t STATUS_RECORD = 32, STATUS_BYTE = 31;
    uint8_t status[STATUS_RECORD] = {};
    if (mw_rec_core().input_source == REC_INPUT_YUV)
        mw_img_yuv_cmd(IMG_YUV_STATE, reinterpret_cast<mw_arg_t>(status), 0);
    else
        mw_img_sensor_cmd(IMG_SENSOR_STATUS, reinterpret_cast<mw_arg_t>(status), 0);
    return status[STATUS_BYTE];
}
