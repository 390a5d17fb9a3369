// The PC-camera recorder kind: its tables, its one instance with the parameter blocks the
// streaming set-ups read, the instance event flag, the command table and the transitions between
// idle and the two streaming states.
#include "src/mw/rec/rec_pccam.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_kind_util.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mjpeg.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_util.h"

namespace {

using rec_kind::take;

// A state request's parameter: the target state in the low 16 bits, the completion flag.
constexpr uint32_t STATE_REQUEST = 0x40010001u;
// Both flags lie above the target's 16 bits. A parameter of 0x90002 asks for state 2, with the
// done flag raised and no event posted.
constexpr uint32_t REQ_SIGNAL_DONE = 0x10000u, REQ_SILENT = 0x80000u;
// The sensor's signal lost: the recorder event and the DSP notice.
constexpr uint32_t SIGNAL_LOST_EVENT = 0xba00008au, SIGNAL_LOST_NOTICE = 0x50000041u;
constexpr uint8_t NO_MONITOR = REC_PCCAM_NO_MONITOR;

// The state handler below is reached through this table, and so is the mux handler through the
// next one; the query has nothing to report and answers -1.
const mw_rec_stctl_ops_t PCCAM_STCTL = {
    .init = rec_kind::stctl_init,
    .reserved = rec_kind::stctl_none,
    .query = [](uint32_t) { return -1; },
    .handler = mw_pccam_pipe_func,
};
const mw_rec_mux_ops_t PCCAM_MUX = {
    .init = rec_kind::mux_init,
    .handler = pccammux_func,
};

// Shared by the whole kind: the lock, the once-only mark and the instance array. The array pointer
// stays null until mw_pccam_recorder_init has run, and inst_at relies on that.
mw_rec_kind_desc_t g_desc{.mutex = 0, .initialised = 0, .max_instances = REC_PCCAM_MAX_INSTANCES,
                          .stctl = &PCCAM_STCTL, .mux = &PCCAM_MUX, .instances = nullptr};

// The single bounds check for the entries that take an instance number. It gives null before the
// initialisation and for a number past the last instance, so callers must test the result.
mw_pccam_inst_t* inst_at(uint32_t instance)
{
    auto* p = static_cast<mw_pccam_inst_t*>(g_desc.instances);
    return p && instance < uint32_t(g_desc.max_instances) ? &p[instance] : nullptr;
}

// Ties the shared lock to this kind's descriptor. Create, release, set and get hold it for their
// whole body, so two creators cannot claim the same instance.
struct kind_lock : rec_kind::lock {
    kind_lock() : rec_kind::lock(g_desc) {}
};

// Builds what an instance keeps for good: its event flag, its parameter blocks and its mux pool.
// The blocks are taken first, then filled with the shared defaults, and only then adjusted for the
// PC camera, since the default routines would overwrite earlier values.
int init_instance(mw_pccam_inst_t& p, uint8_t index)
{
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_INST_FREE};
    // The flag starts with the free bit up, so the first state request passes its wait at once.
    // TA_WMUL lets more than one task wait on the same flag.
    const ER_ID flg = acre_flg(&cflg);
    // The chain stops at the first failure, so the code after it can use each block without a null
    // test.
    if (flg <= 0 || !take(p.setup) || !take(p.preproc) || !take(p.mjpeg_cfg) || !take(p.capture) ||
        !take(p.audio_cfg) || !take(p.movie) || !take(p.enc) || !take(p.fade) || !take(p.piv_enable) ||
        !take(p.piv_jpeg))
        return -1;
    p.flag = int16_t(flg);
    p.index = index;
    p.state = REC_PCCAM_IDLE;
    {
        // The lock lasts to the end of this block and is also given back on the early return when
        // the audio defaults fail.
        rec_lock lock(REC_FLG_H264_SETUP);
        rec_h264_setup_defaults(p.setup);
        rec_cavlc_init(p.setup);
        const rec_jpeg_defaults_req_t jpeg{.fade = p.fade, .primary = nullptr, .primary_enable = nullptr,
                                           .secondary = p.piv_jpeg, .secondary_enable = p.piv_enable};
        rec_jpeg_config_defaults(&jpeg);
        rec_vpp_defaults(p.preproc);
        rec_still_jpeg_defaults(p.capture, p.mjpeg_cfg);
        if (rec_audio_config_defaults(p.audio_cfg) < 0)
            return -1;
        rec_h264_encode_defaults(p.enc);
    }
    // From here on the values replace or complete the defaults just written, so these lines must
    // stay after the block above.
    p.audio_cfg->sample_rate = 48000;
    p.vui_enable = 1;
    p.encoding = 0;
    p.frame_rate = 30;
    p.mjpeg_format_id = 0;
    p.mjpeg_mode = 1;
    p.mjpeg_stream = 0;
    p.video_only = 0;
    p.scale_num = p.scale_den = 1;
    p.movie->stream_id = 0;
    // In the coding set_align uses, 1 means centred on both axes.
    p.h_align = p.v_align = 1;
    // Until commands 0xba002070 to 0xba002075 name a monitor, each place reads as none and
    // monitor_cmd skips it.
    std::fill(std::begin(p.monitor), std::end(p.monitor), NO_MONITOR);
    p.mux_pool = mmgr_pool_create(0, index);
    if (!p.mux_pool) {
        printk("mw_mmgr_init: allocating context of movie failed");
        return -1;
    }
    return 0;
}

// The pool's view of the instance follows its pipeline; PCCAMMUX starts its monitors itself.
void link_pool(const mw_pccam_inst_t& p)
{
    // Runs at each create, because the pipeline number may differ from the last one. It needs the
    // pool and the flag that init_instance made.
    mmgr_rec_link_t& r = p.mux_pool->rec;
    r.pipe = p.pipe;
    r.inst_flag = p.flag;
    r.mutex = mw_rec_core().mutex;
    r.storage_mon = r.rate_mon = NO_MONITOR;
}

// Claims the first free instance and returns its index, which is the number the other entries
// expect, or -1 when all are taken. Nothing is allocated here: the blocks exist since the
// initialisation, so a create only marks the instance and links its pool.
int pccam_create(uint32_t pipe)
{
    kind_lock lock;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        mw_pccam_inst_t* p = inst_at(i);
        if (p && !p->in_use) {
            p->in_use = 1;
            p->pipe = uint8_t(pipe);
            p->index = uint8_t(i);
            link_pool(*p);
            return int(i);
        }
    }
    printk("TAVO pccam_recorder has too many instances");
    return -1;
}

// The parameter blocks and the flag stay for the next create; the instance's own settings go.
int pccam_release(uint32_t instance)
{
    kind_lock lock;
    mw_pccam_inst_t* p = inst_at(instance);
    if (!p) {
        printk("TAVO pccam private_context of recorder has NULL");
        return -1;
    }
    // Clearing this mark is what lets pccam_create hand the instance out again.
    p->in_use = 0;
    p->pipe = 0;
    return 0;
}

// No setting goes through set or get for this kind: both take the lock and refuse. Settings arrive
// as commands in mw_pccam_func.
int pccam_set(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int pccam_get(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int pccam_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    return g_desc.mux->handler(code, argument, slot);
}

int pccam_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    return g_desc.stctl->handler(code, param, instance);
}

// A plain reinterpretation of the argument: a zero becomes a null pointer, which the callers test
// before reading, and the caller's layout must match T exactly.
template <typename T>
const T* arg(mw_arg_t p)
{
    return reinterpret_cast<const T*>(p);
}

// {u8 mode, u32 average, u32 vbr_cntl}
struct brate_packed_t {
    // The compiler's alignment puts the average at offset 4, the same place as in the direct form
    // below, where the gap is spelled out.
    uint8_t mode;
    uint32_t average;
    uint32_t vbr_cntl;
};
// {u8 mode, 3 spare bytes, u32 average, u32 maximum, u32 minimum}
struct brate_direct_t {
    uint8_t mode;
    uint8_t spare[3];
    uint32_t average, maximum, minimum;
};
// Callers fill this record by its layout, so a change of size would shift the fields they pass.
static_assert(sizeof(brate_direct_t) == 16);

// The halves of the packed word's first two bytes the PC camera hands the rate control.
constexpr uint8_t VBR_CALIBRATION = 50, VBR_SECOND = 50;

// Both bit rate commands end here. The limits are worked out from the average and the packed word,
// so the direct form first has to pack its own limits. The request points at the local packed
// word, which is valid only during the call, and an unset monitor is passed on as -1.
int video_bitrate(mw_pccam_inst_t& p, uint8_t mode, uint32_t average, uint32_t packed)
{
    const rec_video_brate_arg_t a{.info = p.movie, .enc = p.enc, .setup = p.setup,
                                  .req = {.mode = mode, .spare = 0, .average = average,
                                          .maximum = rec_vbr_cntl_max(average, packed),
                                          .minimum = rec_vbr_cntl_min(average, packed)},
                                  .vbr_cntl = &packed,
                                  .monitor = p.monitor[REC_PCCAM_MON_RATE_CORR] == NO_MONITOR
                                                 ? -1
                                                 : int(p.monitor[REC_PCCAM_MON_RATE_CORR])};
    return rec_set_video_bitrate(&a);
}


// 0 left or top, 1 centred, 2 right or bottom, from the pairs of bits 0-1 and 4-5.
void set_align(mw_pccam_inst_t& p, uint32_t b)
{
    // Each pair of bits moves the value one step from the centre. With b = 0x21, bit 0 gives 1 + 1
    // - 0 = 2 (right) and bit 5 gives 1 + 0 - 1 = 0 (top). With neither or both bits of a pair set
    // the result is 1, so the value stays within 0 to 2.
    p.h_align = uint8_t(1 + (b & 1) - (b >> 1 & 1));
    p.v_align = uint8_t(1 + (b >> 4 & 1) - (b >> 5 & 1));
}

// {u32, u32 width, u32 height, u32 aspect code, u8 frame rate}
struct mjpeg_size_t {
    // The first word is not read by the command that takes this record; it only keeps the later
    // fields in place.
    uint32_t spare, width, height, aspect;
    uint8_t frame_rate;
};

// {u32 enable, u16 width, u16 height}
struct piv_size_t {
    uint32_t enable;
    uint16_t width, height;
};
static_assert(sizeof(piv_size_t) == 8);

// The MJPEG start the image pipeline sends once the live picture streams: both coders set up and
// started, PCCAMMUX's context armed for the first frames.
int mjpeg_start(mw_pccam_inst_t& p)
{
    // The set-up writes the bit buffer, descriptor and run-out values straight into the instance,
    // so they are in place before the mux context is armed with a pointer to that instance.
    const rec_mjpeg_setup_req_t req{.stream_impl = p.mjpeg_stream, .preproc = p.preproc, .frame_rate = p.frame_rate,
                                    .audio = p.audio_cfg, .jpeg = p.mjpeg_cfg, .capture = p.capture,
                                    .mode = p.mjpeg_mode, .setup = p.setup, .preview_x = &p.mjpeg_x,
                                    .preview_y = &p.mjpeg_y, .out_bits = &p.mjpeg_bits, .out_runout = &p.mjpeg_runout,
                                    .out_desc = &p.mjpeg_desc, .out_audio_bits = &p.audio_bits,
                                    .out_audio_desc = &p.audio_desc, .out_audio_runout = &p.audio_runout};
    const int r = rec_setup_mjpeg(&req);
    // On a failed set-up the mux context stays untouched and no arm message is sent.
    if (r != 0)
        return r;
    // The muxers find the pictures among the DSP's descriptors as its JPEG stream.
    constexpr uint32_t JPEG_STREAM = 2;
    const pccammux_mjpeg_args_t a{.mode = p.mjpeg_mode, .frame_rate = p.frame_rate, .stream_id = JPEG_STREAM,
                                  .instance = &p};
    // The message is sent only after the context has been filled, and only if the mux manager's
    // queue exists.
    if (pccammux_init_mjpeg(p.preproc, p.mjpeg_cfg, p.audio_cfg, p.mjpeg_format_id, a) == 0 && mw_mmgr_queue_id > 0)
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_MJPEG, 0, 0);
    return r;
}

constexpr mw_cmd_t SENSOR_MODE = 0xb6000850u;
// The first two are modes for the sensor command; the last is the extra argument that asks for
// MJPEG streaming, where the H.264 path passes 0.
constexpr uint32_t SENSOR_STREAMING = 5, SENSOR_OFF = 0, SENSOR_MJPEG = 1;
constexpr mw_cmd_t MON_DISABLE = 0xb1000007u, MON_SIXTH = 0xb1000008u;

// Compares by order, so each input number from REC_INPUT_SENSOR upwards counts as a sensor.
bool sensor_input() { return mw_rec_core().input_source >= REC_INPUT_SENSOR; }

// Lets the transitions address monitors without asking whether they were ever assigned.
void monitor_cmd(uint32_t id, mw_cmd_t code)
{
    if (id != NO_MONITOR)
        mw_monitor_cmd(code, id, 0);
}

// The live picture into the streaming mode (on) or out of it; a decoder input answers itself.
void live_streaming(const mw_pccam_inst_t& p, bool on, uint32_t how)
{
    // Each direction has its own bit, and the wait at the end is common to both inputs. Callers
    // clear the bit before they call, or one left up from an earlier stream would end the wait too
    // early.
    const FLGPTN bit = on ? PCCAM_INST_LIVE_STREAMING : PCCAM_INST_LIVE_OFF;
    if (!sensor_input()) {
        printk("source is not sensor");
        mw_pccam_set_flag(p.index, bit);
    } else {
        // The last argument matters only when switching on; switching off sends 0.
        mw_img_sensor_cmd(SENSOR_MODE, on ? SENSOR_STREAMING : SENSOR_OFF, on ? how : 0);
    }
    mw_pccam_wait_flag(p.index, bit);
}

// Polls rather than waits, so a taken resource cannot block the state task. A picture-only stream
// does not use the resource, and give_record_resource makes the same test, so video_only must hold
// the same value at both calls.
void take_record_resource(const mw_pccam_inst_t& p)
{
    if (p.video_only != REC_ENC_VIDEO_ONLY && rec_stm::res_take(REC_RES_RECORD, TMO_POL) < 0)
        printk("mw_pccam_rec_state: Can't get resource to MJPEG");
}

void give_record_resource(const mw_pccam_inst_t& p)
{
    if (p.video_only != REC_ENC_VIDEO_ONLY && rec_stm::res_give(REC_RES_RECORD) < 0)
        printk("mw_pccam_rec__state: Can't release from MRECORD");
}

// The DSP in encode mode for the stream, the sixth monitor off, interrupts on, the recorder busy.
void dsp_for_streaming(const mw_pccam_inst_t& p)
{
    // Called by both streaming entries after their preprocessing step and before the space check.
    rec_stm::dsp_mode_cmd(MW_RES_BOOT_DSP, 0);
    monitor_cmd(p.monitor[REC_PCCAM_MON_SIXTH], MON_SIXTH);
    VMP_system_cmd(MW_SYS_IRQ_ENABLE, 0, 0);
    rec_set_busy();
}

// Idle to MJPEG: prepare the DSP, check the card, switch the live picture to streaming, then wait
// for the stream to open. The encoders are not started here: command 0xba002038 runs mjpeg_start
// while this function waits.
int enter_mjpeg(mw_pccam_inst_t& p)
{
    mw_rec_core_t& core = mw_rec_core();
    take_record_resource(p);
    // A DSP already in encode mode keeps its preprocessing, and the whole set-up is skipped.
    if (iav_get_operation_mode() != IAV_ENCODE_MODE) {
        // The default command mode is raised around the set-up commands and put back to 0 after
        // them, so the two calls must stay paired.
        dsp_set_default_cmd_mode(1);
        if (core.input_source != REC_INPUT_YUV)
            iav_system_info_setup(core.sysinfo);
        rec_preview_args_t args = rec_pccam_preview_args(p);
        rec_issue_preproc(&args);
        dsp_set_default_cmd_mode(0);
    }
    dsp_for_streaming(p);
    // The answer is -1 before any encoder has started, so only the record resource has to be
    // handed back; the caller then leaves the state idle.
    if (!rec_pccam_check_space(p.mjpeg_stream, p.preproc, p.frame_rate)) {
        give_record_resource(p);
        return -1;
    }
    // Both bits are cleared before the live picture is switched, because either could be raised as
    // soon as that happens; clearing later might lose the signal and let the wait run to its
    // limit.
    mw_pccam_clear_flag(p.index, PCCAM_INST_LIVE_STREAMING | PCCAM_INST_STREAM_OPEN);
    // Settled before live_streaming, since mjpeg_start reads the mode when it sets up the coders.
    // Anything other than audio only or video only becomes audio with video.
    p.mjpeg_mode = p.video_only == REC_ENC_AUDIO_ONLY  ? PCCAM_MJPEG_AUDIO
                   : p.video_only == REC_ENC_VIDEO_ONLY ? PCCAM_MJPEG_VIDEO
                                                        : PCCAM_MJPEG_AV;
    live_streaming(p, true, SENSOR_MJPEG);
    // The MJPEG start and the stream's first frames come within the wait.
    mw_pccam_wait_flag(p.index, PCCAM_INST_STREAM_OPEN);
    // Comes after the wait for the open stream, so the monitors are not touched during the start.
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP2], MON_DISABLE);
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP], MON_DISABLE);
    return 0;
}

// MJPEG to idle, in the reverse order: stop the coders, wait for the stream to close, close the
// audio, let the muxer go idle, and only then take the live picture out of streaming.
int leave_mjpeg(mw_pccam_inst_t& p)
{
    // Cleared before the stop, so that only this stop's closing can end the wait below.
    mw_pccam_clear_flag(p.index, PCCAM_INST_STREAM_CLOSED);
    rec_stop_pccam_encoders(p.mjpeg_mode, int(p.mjpeg_cfg->jpeg_obj), int(p.audio_cfg->audio_obj));
    mw_pccam_wait_flag(p.index, PCCAM_INST_STREAM_CLOSED);
    // The object numbers go only after the stop has used them and the closing has been waited for.
    p.mjpeg_cfg->jpeg_obj = 0;
    p.audio_cfg->audio_obj = 0;
    audio_enc_close();
    mw_pccam_clear_flag(p.index, PCCAM_INST_LIVE_OFF);
    rec_wait_mux_idle();
    live_streaming(p, false, 0);
    // Given back before video_only is reset: a picture-only stream never took it.
    give_record_resource(p);
    p.video_only = 0;
    return 0;
}


// Idle to H.264. Unlike the MJPEG entry it always reissues the preprocessing, and it sets up and
// starts the encoders itself: set-up before the live picture is switched, start after it.
int enter_h264(mw_pccam_inst_t& p)
{
    mw_rec_core_t& core = mw_rec_core();
    take_record_resource(p);
    dsp_set_default_cmd_mode(1);
    if (core.input_source != REC_INPUT_YUV)
        iav_system_info_setup(core.sysinfo);
    // The first size has to be settled in the instance before the preview arguments are built from
    // it.
    rec_pccam_first_size(p);
    rec_preview_args_t args = rec_pccam_preview_args(p);
    rec_issue_preproc(&args);
    dsp_set_default_cmd_mode(0);
    dsp_for_streaming(p);
    // Decided before the set-up request is filled, so the encoders, the start request and the sync
    // monitor all see the same encode type.
    if (rec_stm::audio_disabled()) {
        printk(" --> force video only record");
        p.video_only = REC_ENC_VIDEO_ONLY;
    }
    if (!rec_pccam_check_space(p.movie->stream_impl, p.preproc, p.frame_rate)) {
        give_record_resource(p);
        return -1;
    }
    mw_pccam_clear_flag(p.index, PCCAM_INST_LIVE_STREAMING);
    // Starts zeroed, and only the first place of the stream arrays is filled: the PC camera codes
    // one H.264 stream.
    rec_setup_req_t req{};
    req.vpp = p.preproc;
    req.setup[0] = p.setup;
    req.enc[0] = p.enc;
    req.info[0] = p.movie;
    req.audio = p.audio_cfg;
    req.fade = p.fade;
    req.jpeg = p.piv_jpeg;
    req.jpeg_enable = p.piv_enable;
    req.vui_enable = p.vui_enable;
    req.encode_type = p.video_only;
    req.large_reserve = p.mjpeg_mode != 0;
    req.avsync_monitor = p.monitor[REC_PCCAM_MON_AVSYNC] == NO_MONITOR ? -1 : int(p.monitor[REC_PCCAM_MON_AVSYNC]);
    req.scale_num = p.scale_num;
    req.scale_den = p.scale_den;
    // The set-up writes these two thresholds into the instance, and the start request further down
    // passes them on.
    req.out_video_threshold = &p.video_memout;
    req.out_audio_runout = &p.audio_memout;
    // The mux context is set up only if the encoders were, as the second test is skipped after a
    // failure. Either failure gives the resource back and leaves the state idle.
    if (rec_setup_encoders_by_memory(&req) != 0 || pccammux_init_h264(p.movie, p) != 0) {
        printk("mw_pccam_rec_state: H.264 set-up failed");
        give_record_resource(p);
        return -1;
    }
    // The mux manager is told to start before any encoder runs, so it can be ready for the first
    // frames.
    if (mw_mmgr_queue_id > 0)
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_START, 0, 0);
    live_streaming(p, true, 0);
    // The thresholds are copied by value here, so the request must be built after
    // rec_setup_encoders_by_memory has filled them.
    const rec_start_req_t start{.info = p.movie, .enc = p.enc, .prerecord = nullptr, .vpp = p.preproc,
                                .mctf = nullptr, .low_light = 0, .audio_memout = p.audio_memout,
                                .video_memout = p.video_memout, .encoding = &p.encoding,
                                .encode_type = p.video_only, .still_mode = 0};
    rec_start_encoders(&start);
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP2], MW_MON_START);
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP], MW_MON_START);
    // Audio and video can only be compared when both are coded, so this monitor stays off for a
    // single-kind stream.
    if (p.video_only == REC_ENC_AV)
        monitor_cmd(p.monitor[REC_PCCAM_MON_AVSYNC], MW_MON_START);
    return 0;
}

// H.264 to idle. The encoders stop first, then the monitors and the audio; the muxer must be idle
// before the live picture leaves streaming mode.
int leave_h264(mw_pccam_inst_t& p)
{
    const rec_stop_req_t stop{.info = p.movie, .fade = p.fade, .vpp = p.preproc, .setup = p.setup, .audio = nullptr,
                              .encode_type = p.video_only, .encoding = &p.encoding, .stop_kind = REC_STOP_NORMAL,
                              .cavlc = 0, .interval_capture = 0,
                              .avsync_monitor = p.monitor[REC_PCCAM_MON_AVSYNC] == NO_MONITOR
                                                    ? -1
                                                    : int(p.monitor[REC_PCCAM_MON_AVSYNC]),
                              .second_monitor = -1};
    rec_stop_movie_recorder_bounded(&stop);
    // Two frames pass between the encoders' stop and the monitors' stop.
    rec_stm::wait_frames(2);
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP2], MW_MON_STOP);
    monitor_cmd(p.monitor[REC_PCCAM_MON_VDSP], MW_MON_STOP);
    audio_enc_close();
    // Cleared before the switch, so live_streaming waits for this change and not for an earlier
    // one.
    mw_pccam_clear_flag(p.index, PCCAM_INST_LIVE_OFF);
    rec_wait_mux_idle();
    live_streaming(p, false, 0);
    give_record_resource(p);
    p.video_only = 0;
    return 0;
}

} // namespace

// The kind's face to the recorder: the general code reaches creation, commands, events and flags
// through these pointers. The init entry must succeed first, since the others depend on the
// instance array it makes.
const mw_rec_kind_ops_t mw_rec_pccam_ops = {
    .head = {.init = mw_pccam_recorder_init, .func = mw_pccam_func},
    .create = pccam_create,
    .release = pccam_release,
    .set = pccam_set,
    .get = pccam_get,
    .mux_handler = pccam_mux_handler,
    .state_handler = pccam_state_handler,
    .wait_flag = mw_pccam_wait_flag,
    .set_flag = mw_pccam_set_flag,
};

// Null until the initialisation has succeeded.
mw_pccam_inst_t* mw_pccam_instances() { return static_cast<mw_pccam_inst_t*>(g_desc.instances); }

// Puts the descriptor back to its state before the initialisation, so that mw_pccam_recorder_init
// can run again. It only forgets the mutex and the instances and frees nothing.
void mw_pccam_reset()
{
    g_desc.mutex = 0;
    g_desc.initialised = 0;
    g_desc.instances = nullptr;
}

// Runs once: a second call is refused with -1 and changes nothing. The mutex comes first, then the
// two handler tables, then the instances with their blocks; the mark that blocks another run is
// set only at the very end.
int mw_pccam_recorder_init()
{
    if (g_desc.initialised) {
        printk("mw_pccam_recorder_init: Already initialized");
        return -1;
    }
    if (!rec_kind::create_mutex(g_desc, "mw_pccam_recorder_init: can't create mutex"))
        return -1;
    g_desc.stctl->init();
    g_desc.mux->init();
    mw_pccam_inst_t* p = nullptr;
    if (!take(p, g_desc.max_instances)) {
        printk("mw_pccam_recorder_init: allocate context fail");
        return -1;
    }
    // The memory is raw when it is taken, so each instance is constructed in place before any
    // field is used.
    for (uint32_t i = 0; i < g_desc.max_instances; ++i)
        new (&p[i]) mw_pccam_inst_t{};
    g_desc.instances = p;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        if (init_instance(p[i], uint8_t(i)) < 0) {
            printk("mw_pccam_recorder_init: allocate context fail");
            // With the pointer null again, inst_at turns down each instance number, so a
            // half-built instance cannot be reached.
            g_desc.instances = nullptr;
            return -1;
        }
    }
    g_desc.initialised = 1;
    return 0;
}

// The command table. Most commands only store into the parameter blocks, which the next streaming
// entry reads; a few act at once. A bad instance gives -1, while a null record, a lock not held or
// an unknown command is mostly answered with 0, so 0 does not prove that a setting was taken.
int mw_pccam_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param)
{
    mw_pccam_inst_t* p = inst_at(uint32_t(instance));
    if (!p)
        return -1;
    // Six codes in a row select the monitor's place by their distance from the first: 0xba002073
    // stores into monitor[3].
    if (cmd >= 0xba002070u && cmd <= 0xba002075u) {
        p->monitor[cmd - 0xba002070u] = uint32_t(param);
        return 0;
    }
    switch (cmd) {
    case 0xba002001u:
        p->video_only = uint8_t(param);
        return 0;
    case REC_GET_STATE:
        return p->state;
    case 0xba00200cu: {
        const auto* b = arg<brate_packed_t>(param);
        // The rate cannot be replaced this way while the encoder runs; the request is dropped and
        // still answered with 0.
        if (!b || p->encoding)
            return 0;
        // Notes which of the two forms set the rate last: 0 for the packed word, 1 for explicit
        // limits.
        p->vbr_range = 0;
        return video_bitrate(*p, b->mode, b->average, b->vbr_cntl), 0;
    }
    case 0xba00200du: {
        const auto* b = arg<brate_direct_t>(param);
        if (!b || p->encoding)
            return 0;
        p->vbr_range = 1;
        // A zero average packs no limits rather than dividing by it.
        const uint64_t avg = b->average;
        // The minimum is packed in hundredths of the average and the maximum in sixty-fourths. An
        // average of 8,000,000 with limits of 4,000,000 and 12,000,000 gives 50 and 96. The
        // products are 64 bits wide because a maximum of 80,000,000 times 64 no longer fits in 32.
        const uint32_t packed =
            avg ? rec_vbr_cntl_pack(VBR_CALIBRATION, VBR_SECOND, uint32_t(uint64_t(b->minimum) * 100 / avg),
                                    uint32_t(uint64_t(b->maximum) * 64 / avg))
                : rec_vbr_cntl_pack(VBR_CALIBRATION, VBR_SECOND, 0, 0);
        return video_bitrate(*p, b->mode, b->average, packed), 0;
    }
    case 0xba00200au: {
        const auto* z = arg<mjpeg_size_t>(param);
        // rec_pccam_check_space reads the size under the same lock, so it cannot see a new width
        // with an old height.
        const rec_lock lock(REC_FLG_PCCAM_PREPROC);
        if (!z || !lock.held())
            return 0;
        // A width of 0 is allowed: rec_pccam_check_space then fills in the input's own size.
        p->preproc->encode_w = uint16_t(z->width);
        p->preproc->encode_h = uint16_t(z->height);
        mw_rec_core().pccam_aspect = z->aspect;
        p->frame_rate = z->frame_rate;
        return 0;
    }
    case 0xba002013u:
        p->preproc->image_stabilize_strength = uint8_t(param);
        return 0;
    case 0xba002015u: {
        const auto* f = arg<vmp_rec_file_t>(param);
        if (!f)
            return 0;
        // Output 3 is the MJPEG stream and output 1 the movie; any other output changes nothing.
        // Command 0xba002020 uses the same numbers.
        uint16_t* ext = f->output == 3 ? p->mjpeg_ext : f->output == 1 ? p->movie->ext : nullptr;
        if (!ext)
            return 0;
        (f->output == 3 ? p->mjpeg_format_id : p->movie->format_id) = f->mux;
        // Five units are always written, and zeros when no extension is given. The caller's string
        // must therefore have five readable units.
        for (int i = 0; i < 5; ++i)
            ext[i] = f->ext ? uint16_t(f->ext[i]) : 0;
        return 0;
    }
    case 0xba002016u:
        return rec_set_audio(arg<rec_audio_req_t>(param), p->audio_cfg);
    case 0xba00201eu:
        return rec_set_gop(arg<rec_gop_req_t>(param), p->setup);
    case 0xba002020u: {
        const auto* s = arg<vmp_rec_stream_t>(param);
        if (s && s->output == 3)
            p->mjpeg_stream = s->stream;
        else if (s && s->output == 1)
            p->movie->stream_impl = s->stream;
        return 0;
    }
    case 0xba00202du: {
        rec_lock lock(REC_FLG_PREPROC);
        // Only bit 7 changes: a format of 0x05 becomes 0x85 for an odd parameter and stays 0x05
        // for an even one.
        if (lock.held())
            p->preproc->preview_format = uint8_t((p->preproc->preview_format & 0x7f) | (uint32_t(param) & 1) << 7);
        return 0;
    }
    case 0xba002039u: {
        rec_lock lock(REC_FLG_AUDIO_CFG);
        if (lock.held())
            p->audio_cfg->audio_input = uint8_t(param);
        return 0;
    }
    case 0xba002037u:
        return rec_set_mjpeg_quality(int(param), p->mjpeg_cfg);
    case 0xba002038u:
        // Meant to arrive while enter_mjpeg is waiting, as that function has chosen mjpeg_mode by
        // then.
        return mjpeg_start(*p);
    case 0xba002050u: {
        const auto* c = arg<piv_size_t>(param);
        const rec_lock lock(REC_FLG_PIV_JPEG);
        if (!c || !lock.held())
            return 0;
        *p->piv_enable = c->enable;
        p->enc->width_mjpeg_h264_simultaneous = c->width;
        p->enc->height_mjpeg_h264_simultaneous = c->height;
        return 0;
    }
    case 0xba002051u:
        // Outside a streaming state there is nothing to capture from, so the command is answered
        // with 0 and not carried out.
        return p->state != REC_PCCAM_IDLE ? rec_start_mjpeg_capture(p->encoding, int(p->movie->video_obj),
                                                                     p->video_memout, p->piv_enable)
                                          : 0;
    case 0xba002052u:
        return p->state != REC_PCCAM_IDLE ? rec_stop_mjpeg_capture(p->video_memout, p->movie, p->piv_enable) : 0;
    case 0xba00205au: {
        const rec_lock lock(REC_FLG_PIV_JPEG);
        if (lock.held())
            mw_jpeg_qtable_from_quality(p->piv_jpeg->quant_matrix, int(param));
        return 0;
    }
    case 0xba002076u:
        return int(p->monitor[REC_PCCAM_MON_VDSP]);
    case 0xba00200bu:
        return rec_pccam_video_mode(*p);
    case 0xba00202eu: {
        // {u8 enable, u8 up-sampling rate}
        const auto* b = arg<uint8_t>(param);
        if (!b)
            return -1;
        const rec_slow_shutter_req_t req{.enc = p->enc, .enable = b[0], .upsampling = b[1],
                                         .image_flag = p->encoding, .image_enable = p->state,
                                         .monitors = {rec_pccam_monitor_id(*p, REC_PCCAM_MON_VDSP),
                                                      rec_pccam_monitor_id(*p, REC_PCCAM_MON_VDSP2),
                                                      rec_pccam_monitor_id(*p, REC_PCCAM_MON_AVSYNC)},
                                         .image_busy = 0};
        return rec_set_slow_shutter(&req);
    }
    case 0xba00205bu:
        return rec_pccam_update_preview(*p);
    case 0xba00206eu:
        // The output switch applies only to a running encoder; otherwise the command does nothing.
        if (p->encoding) {
            iav_switch_vout_in_encoding(1);
            VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 100);
        }
        return 0;
    case 0xba002077u:
        return rec_pccam_vin_change(*p, arg<rec_size_req_t>(param));
    case 0xba00207cu:
        // One parameter serves two readers: its low byte goes to the encoder settings, and its
        // bits 0-1 and 4-5 also set the alignment.
        rec_sony_avc(p->enc, uint8_t(param));
        set_align(*p, uint32_t(param));
        return 0;
    case 0xba002085u:
        set_align(*p, uint32_t(param));
        return 0;
    // Unknown commands pass quietly with 0, so a caller cannot tell them from accepted ones.
    default:
        return 0;
    }
}

// The kind's state machine. A request waits for the instance to be free, runs the one transition
// that fits, records the new state, reports it, and frees the instance again. Codes other than the
// state request and the two signal notices are refused with -1.
int mw_pccam_pipe_func(uint32_t code, mw_arg_t param, uint32_t instance)
{
    mw_pccam_inst_t* p = inst_at(instance);
    if (!p)
        return -1;
    if (code == SIGNAL_LOST_EVENT || code == SIGNAL_LOST_NOTICE) {
        // The stream goes on with what the input gives; the loss is only noted.
        printk("mw_pccam_pipe_func: sensor signal lost (%x)", unsigned(code));
        return 0;
    }
    if (code != STATE_REQUEST)
        return -1;
    // Paired with the set at the end of the function, which must be reached on every path from
    // here on; a return in between would leave the next request waiting.
    mw_pccam_wait_flag(instance, REC_INST_FREE);
    const uint32_t target = uint32_t(param) & 0xffff;
    int result = -1;
    // Either stream can be entered only from idle and left only to idle, so a change from MJPEG to
    // H.264 takes two requests. Idle to idle succeeds without work, but asking for the stream
    // already running is refused.
    if (p->state == REC_PCCAM_IDLE && target == REC_PCCAM_MJPEG)
        result = enter_mjpeg(*p);
    else if (p->state == REC_PCCAM_IDLE && target == REC_PCCAM_H264)
        result = enter_h264(*p);
    else if (p->state == REC_PCCAM_H264 && target == REC_PCCAM_IDLE)
        result = leave_h264(*p);
    else if (p->state == REC_PCCAM_IDLE && target == REC_PCCAM_IDLE)
        result = 0;
    else if (p->state == REC_PCCAM_MJPEG && target == REC_PCCAM_IDLE)
        result = leave_mjpeg(*p);
    else
        printk("mw_pccam_rec_state: no change from state %u to %u", unsigned(p->state), unsigned(target));
    // The state moves only on success, so a failed entry still reads as idle and can be requested
    // again.
    if (result == 0)
        p->state = uint8_t(target);
    // The event carries the state the instance is in now, not the one requested, so after a
    // refusal the listener learns the old state.
    if (!(uint32_t(param) & REQ_SILENT) && result != -3)
        mw_post_event(hmsg_t(p->state));
    // Raised after the state is stored, so a waiting requester reads the final state. It is raised
    // on failure too, and so means finished rather than succeeded.
    if (uint32_t(param) & REQ_SIGNAL_DONE)
        mw_pccam_set_flag(instance, REC_INST_DONE);
    mw_pccam_set_flag(instance, REC_INST_FREE);
    return result;
}

// Decides whether the card has room for the given number of frames and leaves the answer in the
// recorder core as well. Only streams of kind 1 are measured; others pass at once. It can also
// fill in a missing encode size, which stays in the preprocessing block for the steps that follow.
int rec_pccam_check_space(uint32_t stream_impl, video_preproc_t* preproc, uint32_t frames)
{
    mw_rec_core_t& core = mw_rec_core();
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, stream_impl, 0) != 1) {
        core.space_ok = 1;
        return 1;
    }
    uint64_t pixels = 0;
    {
        // The lock covers only the size; it is given back before the free space is asked for.
        rec_lock lock(REC_FLG_PCCAM_PREPROC);
        if (!lock.held() || !preproc)
            return core.space_ok = 0;
        if (preproc->encode_w == 0) {
            // The input's own size: the YUV input's, or the sensor mode's ({mode, width, height, ...}).
            uint32_t status[16]{};
            const mw_cmd_t q = core.input_source == REC_INPUT_YUV ? 0xb6000016u : MW_IMG_SENSOR_GET_MODE;
            // If the query fails the size stays 0, the need comes out as 0 KB, and any positive
            // free space is enough.
            if (mw_cmd(q, reinterpret_cast<mw_arg_t>(status), 0) >= 0) {
                preproc->encode_w = uint16_t(status[1]);
                preproc->encode_h = uint16_t(status[2]);
            }
        }
        pixels = uint64_t(preproc->encode_w) * preproc->encode_h;
    }
    // Half a byte per pixel, expressed directly in KB by the division by 512. For 30 frames of
    // 1280 x 720 that is 27,648,000 / 512 = 54,000 KB.
    const auto required = uint32_t((frames * pixels) & 0x7fffffffu) / 512;
    core.required_kb = required;
    const int free_kb = mw_get_cur_freespace();
    // The sign is tested before the cast, so a negative answer cannot turn into a huge free space.
    // The comparison is strict: exactly 54,000 KB free is not enough for a need of 54,000.
    core.space_ok = free_kb > 0 && required < uint32_t(free_kb) ? 1 : 0;
    if (!core.space_ok)
        printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb, int(required));
    return core.space_ok;
}

// Waits no longer than REC_PCCAM_WAIT_FLAG_MS and turns any kernel error, a timeout included, into
// a printed code and -1.
int mw_pccam_wait_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_pccam_inst_t* p = inst_at(instance);
    if (!p)
        return -1;
    if (const ER er = rec_kind::wait_flag(p->flag, pattern, REC_PCCAM_WAIT_FLAG_MS); er != E_OK) {
        printk("STM wait flag failed ErrorCode: %d", int(er));
        return -1;
    }
    return 0;
}

// Also the kind's set_flag entry in mw_rec_pccam_ops, so code outside this module can raise the
// bits the transitions wait for.
int mw_pccam_set_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_pccam_inst_t* p = inst_at(instance);
    if (!p)
        return -1;
    set_flg(p->flag, pattern);
    return 0;
}

int mw_pccam_clear_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_pccam_inst_t* p = inst_at(instance);
    if (!p)
        return -1;
    // clr_flg takes the bits to keep, not the bits to clear, hence the inversion. Passing the
    // pattern as it is would keep the named bits and wipe the rest, the free bit among them.
    clr_flg(p->flag, ~pattern);
    return 0;
}
