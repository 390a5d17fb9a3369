// The movie kind's recording transitions: the storage check, the set-up and start of a recording
// and of a pre-recording, and their stops.
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_ext_writer.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_prerec_link.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_stm_thm.h"
#include "src/mw/rec/rec_stm_util.h"

using namespace rec_stm;

namespace {

constexpr uint32_t SENSOR_MODE_VIDEO = 5;
constexpr uint32_t STREAM_IS_FILE = 1;
constexpr uint32_t STREAM_KIND_STORAGE = 1;
constexpr uint32_t THM_ALIGN = 32;
// Car surveillance: 12000 / 11011 of 29.97 frames a second on the movie time base.
constexpr uint32_t SURV_TICK = 6546, SURV_TIME_SCALE = 180000, SURV_NUM = 12000, SURV_DEN = 11011;
constexpr uint32_t DSP_TIMER_MODE = 6;
constexpr uint32_t PREREC_TICK = 10, PREREC_TIME_SCALE = 275;

// A poll of the recorder that must not run for ever.
constexpr uint32_t POLL_BOUND_MS = 5000;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// Waits in 1 ms steps while the picture-in-movie runs, for a bounded time.
void wait_piv_idle(const rec_av_inst_t& a)
{
    const uint32_t start = now_ms();
    while (a.piv_busy && now_ms() - start < POLL_BOUND_MS)
        dly_tsk(1);
}

// The thumbnail buffer of a recording (width rounded up to 32, two bytes a pixel).
void take_thm_buffer(rec_av_inst_t& a, const char* fail)
{
    const uint32_t w = (uint32_t(a.thumb_w) + THM_ALIGN - 1) / THM_ALIGN * THM_ALIGN;
    const uint32_t size = w * a.thumb_h * 2;
    void* block = nullptr;
    if (mw_mpl_get(MW_MPL_DSP, &block, nullptr, size) < 0 || !block) {
        printk("%s", fail);
        a.rec_thm = 0;
        return;
    }
    a.thm_buf_addr = dram_phys(block);
    a.thm_buf_size = size;
    a.thm_buf_w = w;
    a.thm_buf_h = a.thumb_h;
    rec_thm_buffer_link(a);
}

void give_thm_buffer(rec_av_inst_t& a)
{
    if (a.thm_buf_addr)
        mw_mpl_rel(MW_MPL_DSP, dram_virt(a.thm_buf_addr));
    a.thm_buf_addr = 0;
    rec_thm_buffer_link(a);
}

void end_ext_tracks(rec_av_inst_t& a);

// Step 7: the extra-data tracks' tasks and objects; false when any failed. None is left then: a
// track the muxer waits on without samples would hold the video back.
bool create_ext_tracks(rec_av_inst_t& a)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        rec_av_ext_track_t& x = a.ext_tracks[t];
        if (!x.enable)
            continue;
        const int task = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
        if (task < 0) {
            printk("ext track task creat fail");
            end_ext_tracks(a);
            return false;
        }
        x.ext_task = int8_t(task);
        const int obj = iavobj_create(x.bits_size, x.desc_size);
        if (obj < 0) {
            printk("ext track task creat iav_id fail");
            end_ext_tracks(a);
            return false;
        }
        x.bsobj = reinterpret_cast<void*>(uintptr_t(obj));
        // The word holds a writer's handle, never its address: an unknown one gives no writer.
        const mw_ext_producer_t writer = mw_ext_writer_of(x.param);
        if (!writer)
            printk("ext track %d: no writer for handle 0x%x", t, unsigned(x.param));
        x.view = mw_ext_obj_of(obj);
        mw_ext_cmd(MW_EXT_SET_PERIOD, x.period_ms, mw_arg_t(task));
        mw_ext_cmd(MW_EXT_SET_PRODUCER, reinterpret_cast<mw_arg_t>(writer), mw_arg_t(task));
        mw_ext_cmd(MW_EXT_RESET, 0, mw_arg_t(task));
        mw_ext_cmd(MW_EXT_ENABLE, 0, mw_arg_t(task));
        if (!writer || mw_ext_cmd(MW_EXT_ATTACH, reinterpret_cast<mw_arg_t>(&x.view), mw_arg_t(task)) < 0) {
            if (writer)
                printk("ext track %d: bitstream object %d not attached", t, obj);
            end_ext_tracks(a);
            return false;
        }
    }
    return true;
}

void start_ext_tracks(const rec_av_inst_t& a)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        const rec_av_ext_track_t& x = a.ext_tracks[t];
        if (!x.enable || x.ext_task < 0)
            continue;
        mw_ext_cmd(MW_EXT_RECORDING, 0, mw_arg_t(x.ext_task));
        mw_ext_cmd(MW_EXT_START, 0, mw_arg_t(x.ext_task));
    }
}

void end_ext_tracks(rec_av_inst_t& a)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        rec_av_ext_track_t& x = a.ext_tracks[t];
        if (!x.enable)
            continue;
        if (x.ext_task >= 0) {
            mw_ext_cmd(MW_EXT_STOP, 0, mw_arg_t(x.ext_task));
            mw_ext_cmd(MW_EXT_DESTROY, 0, mw_arg_t(x.ext_task));
            x.ext_task = -1;
        }
        if (x.bsobj) {
            iavobj_delete(int(reinterpret_cast<uintptr_t>(x.bsobj)));
            x.bsobj = nullptr;
        }
        x.view = mw_ext_obj_t{};
    }
}

void clear_blend(rec_av_inst_t& a)
{
    if (!a.gblend_on || !a.blend)
        return;
    for (uint32_t i = 0; i < REC_BLEND_AREAS; ++i)
        std::memset(&a.blend[i], 0, sizeof a.blend[i]);
}

void setup_blend(rec_av_inst_t& a)
{
    if (!a.gblend_on || !a.blend)
        return;
    uint8_t* pending[REC_BLEND_AREAS] = {};
    rec_osd_blend_t* areas[REC_BLEND_AREAS] = {};
    for (uint32_t i = 0; i < REC_BLEND_AREAS; ++i) {
        pending[i] = &a.blend_mode[i];
        areas[i] = &a.blend[i];
    }
    uint8_t applied = 0;
    rec_setup_blend_areas(&applied, pending, areas, a.vin_cfg, 0);
}

// The engine's stop leaves the DSP's input in timer mode: no video reaches the encoder or the
// screen until it goes on again.
void resume_video()
{
    if (iav_get_enc_op_mode() == DSP_TIMER_MODE) {
        dsp_cmd_video_output_restart();
        wait_frames(1);
    }
}

// Steps 1 and 2 of a recording's set-up: blending and the sound switch. A DSP that an earlier
// stop left in timer mode codes nothing into the objects: its video goes on first.
int setup_encoders(rec_av_inst_t& a)
{
    resume_video();
    setup_blend(a);
    if (audio_disabled()) {
        printk(" --> force video only record");
        a.encode_type = REC_ENC_VIDEO_ONLY;
    }
    return 0;
}

int encoder_setup(rec_av_inst_t& a)
{
    clear_bits(a, REC_AV_INST_ENC_ANSWERED);
    rec_setup_req_t req = setup_req(a);
    if (a.car_surveillance == 1) {
        req.scale_num = SURV_NUM;
        req.scale_den = SURV_DEN;
    }
    const int r = rec_setup_encoders(&req);
    if (a.interval_capture == 1)
        a.interval_active = 1;
    return r;
}

void time_base(rec_av_inst_t& a, uint32_t tick, uint32_t scale, uint16_t num, uint16_t den)
{
    rec_movie_info_t& m = a.movie_cfg[0];
    m.tick = tick;
    m.time_scale = scale;
    m.scale_num = num;
    m.scale_den = den;
}

// Step 9: the encoder start waits for the live picture in video mode.
void video_mode(const rec_av_inst_t& a)
{
    if (mw_rec_core().input_source == REC_INPUT_YUV)
        set_bits(a, REC_AV_INST_ENC_ANSWERED);
    else
        mw_img_sensor_cmd(SENSOR_MODE, SENSOR_MODE_VIDEO, 0);
    wait_bits(a, REC_AV_INST_ENC_ANSWERED);
}

// Steps 10 and 11: the encoders and tracks start (the I/IDR adjustment held back for M 1).
int start_encoders(rec_av_inst_t& a, bool tracks)
{
    rec_iidr_req_t kept{};
    const bool m1 = a.venc_cfg[0].M == 1;
    if (m1) {
        const h264_enc_param_t& e = a.enc_param[0];
        kept = {1, {e.I_IDR_sp_rc_handle_mask, e.IDR_QP_adj_str, e.IDR_class_adj_limit, e.I_QP_adj_str,
                    e.I_class_adj_limit}};
        const rec_iidr_req_t off{0, {}};
        rec_set_iidr_adjust(&off, &a.enc_param[0]);
    }
    const rec_start_req_t s = start_req(a);
    const int r = rec_start_encoders(&s);
    if (tracks)
        start_ext_tracks(a);
    if (m1)
        rec_set_iidr_adjust(&kept, &a.enc_param[0]);
    if (a.encode_type == REC_ENC_AV)
        monitor_cmd(a.monitor[REC_AV_MON_AVSYNC], MW_MON_START);
    return r;
}

// The movie mux contexts of the recording's streams.
bool arm_mux(rec_av_inst_t& a)
{
    const std::span<const rec_av_ext_track_t> tracks(a.ext_tracks, REC_AV_EXT_TRACKS);
    if (!mmgr_init_movie(a.mux_pool, &a.movie_cfg[0], tracks)) {
        printk("rec_setup_movie_recorder: no movie context");
        return false;
    }
    if (a.secondary_size && a.secondary_size->flag && !mmgr_init_movie(a.mux_pool, &a.movie_cfg[1], {}))
        printk("rec_setup_movie_recorder: no movie context for the second stream");
    return true;
}

void send_mux(uint32_t code)
{
    if (mw_mmgr_queue_id <= 0 || snd_mqueue(mw_mmgr_queue_id, code, 0, 0) < 0)
        printk("rec: mux manager missed %x", unsigned(code));
}

// The stop of the encoders: a stop the DSP keeps refusing ends after the bound, forced, with the
// error event posted.
int stop_engine(rec_av_inst_t& a, bool prerecord)
{
    const rec_stop_req_t req = stop_req(a, REC_STOP_NORMAL);
    if (!prerecord)
        return rec_stop_movie_recorder_bounded(&req);
    const uint32_t start = now_ms();
    for (;;) {
        const int r = rec_stop_pre_recording(&req);
        if (r != -1 || a.encoding == 0)
            return r;
        if (now_ms() - start >= REC_STM_STOP_BOUND_MS)
            break;
        dly_tsk(1);
    }
    printk("rec: pre-recording stop refused for %u ms, forced", unsigned(REC_STM_STOP_BOUND_MS));
    rec_stop_req_t forced = req;
    forced.stop_kind = REC_STOP_FORCED;
    rec_stop_movie_recorder(&forced);
    post(REC_EVT_IO_ERROR);
    return -1;
}

// The recording's thumbnail once it has stopped.
void movie_thumbnail(rec_av_inst_t& a) { rec_movie_thumbnail(a); }

// What every stop of a recording ends with: the live picture back (the DSP's video on again, for
// the screen as much as for the next start) and settled for two frames, the thumbnail from it,
// and the instance free for the next start.
int end_of_recording(rec_av_inst_t& a)
{
    resume_video();
    live_image(true);
    wait_bits(a, REC_AV_INST_LIVE_FREE);
    wait_frames(2);
    movie_thumbnail(a);
    give_thm_buffer(a);
    a.stop_pending = 0;
    a.interval_active = 0;
    // A recording that a pre-recording began ends the pre-recording too: the next one from
    // preview neither trims nor keeps the buffer unflushed.
    a.prerec_mode = 0;
    rec_prerec_unlink(a);
    return 0;
}

} // namespace

int rec_check_rec_space(uint8_t encode_type, rec_av_inst_t& a)
{
    const rec_movie_info_t& m = a.movie_cfg[0];
    if (encode_type == REC_ENC_AUDIO_ONLY && m.stream_impl < 5) {
        printk("Starting audio before video is not allowed in current format type");
        return 0;
    }
    rec_lock lock(REC_FLG_ENC_PARAM, 1000);
    if (!lock.held())
        return 0;
    mw_rec_core_t& core = mw_rec_core();
    uint8_t ok = 1;
    if (mw_stream_cmd(MW_STREAM_FN_GET_KIND, m.stream_impl, 0) == int(STREAM_IS_FILE)) {
        const int free_kb = mw_get_cur_freespace();
        uint32_t words[10] = {a.venc_cfg[0].average_bitrate, m.time_scale, m.tick, a.venc_cfg[0].mode, 0, 0, 0,
                              m.audio_rate, 0, uint32_t(free_kb > 0 ? free_kb : 0)};
        int need = -1;
        {
            rec_lock h264(REC_FLG_H264_SETUP);
            if (h264.held())
                need = mw_format_cmd(FMT_GEN_HEADER_BYTES, m.format_id, reinterpret_cast<mw_arg_t>(words));
        }
        core.required_kb = uint32_t(need < 0 ? 0 : need);
        ok = need >= 0 && free_kb > need ? 1 : 0;
        if (!ok)
            printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb, need);
    }
    core.space_ok = ok;
    return ok;
}

int rec_setup_movie_recorder(rec_av_inst_t& a)
{
    setup_encoders(a);
    if (!rec_check_rec_space(a.encode_type, a))
        return -1;
    if (encoder_setup(a) < 0) {
        printk("rec_setup_movie_recorder: encoder set-up failed");
        return -1;
    }
    if (a.rec_thm) {
        printk("==> REC THM on, get mpl normal recorder");
        take_thm_buffer(a, "rec_setup_movie_recorder() cannot get mpl, turn off rec thm function.");
    }
    if (a.car_surveillance == 1)
        time_base(a, SURV_TICK, SURV_TIME_SCALE, SURV_NUM, SURV_DEN);
    const bool tracks = create_ext_tracks(a);
    if (!arm_mux(a)) {
        const rec_stop_req_t stop = stop_req(a, REC_STOP_FORCED);
        rec_stop_movie_recorder(&stop);
        return -1;
    }
    send_mux(MMGR_MSG_START);
    video_mode(a);
    return start_encoders(a, tracks) < 0 ? -1 : 0;
}

int rec_setup_prerecord(rec_av_inst_t& a)
{
    setup_encoders(a);
    if (encoder_setup(a) < 0)
        return -1;
    const uint32_t second = a.movie_cfg[0].max_brate / 8;
    a.prerec_size = a.video_size.threshold > second ? a.video_size.threshold - second : 0;
    printk("==> prerecording allowed sz %d, IAV threshold %d", int(a.prerec_size), int(a.video_size.threshold));
    if (a.car_surveillance == 1)
        time_base(a, PREREC_TICK, PREREC_TIME_SCALE, SURV_NUM, SURV_DEN);
    const bool tracks = create_ext_tracks(a);
    // The movie context waits in state 0 from now on: it keeps the buffered frames within the
    // rings and starting at an I frame until the start message of 14 -> 5, which trims them to
    // the pre-record time; without it nothing would free the rings, and the start would write
    // whatever the rings held.
    rec_prerec_link(a);
    if (!arm_mux(a)) {
        rec_prerec_unlink(a);
        end_ext_tracks(a);
        const rec_stop_req_t stop = stop_req(a, REC_STOP_FORCED);
        rec_stop_movie_recorder(&stop);
        return -1;
    }
    video_mode(a);
    // The encoder starts with the pre-record active (the DSP is told not to flush).
    a.prerec_mode = 1;
    if (start_encoders(a, tracks) < 0) {
        a.prerec_mode = 0;
        rec_prerec_unlink(a);
        send_mux(MMGR_MSG_RELEASE);
        return -1;
    }
    return 0;
}

int rec_setup_movie_recorder_prerec(rec_av_inst_t& a)
{
    if (!rec_check_rec_space(a.encode_type, a))
        return -1;
    const uint32_t start = now_ms();
    while (a.prerec_state != REC_PREREC_RUNNING && now_ms() - start < POLL_BOUND_MS)
        wait_frames(1);
    if (a.rec_thm) {
        printk("==> REC THM on, get mpl in pre-recording");
        take_thm_buffer(a, "rec_setup_movie_recorder() cannot get mpl, turn off rec thm function.");
    }
    // The movie context armed by the pre-recording starts writing.
    send_mux(MMGR_MSG_START);
    return 0;
}

int rec_stop_mrecord(rec_av_inst_t& a)
{
    clear_bits(a, REC_AV_INST_LIVE_FREE);
    a.stop_pending = 1;
    wait_piv_idle(a);
    stop_engine(a, false);
    end_ext_tracks(a);
    clear_blend(a);
    return end_of_recording(a);
}

int rec_force_stop_recording(uint8_t stop_kind, rec_av_inst_t& a)
{
    a.stop_pending = 1;
    const rec_stop_req_t req = stop_req(a, stop_kind);
    rec_stop_movie_recorder(&req);
    end_ext_tracks(a);
    clear_blend(a);
    clear_bits(a, REC_AV_INST_LIVE_FREE | REC_AV_INST_MODE_FREE);
    return end_of_recording(a);
}

int rec_stop_prerecord(rec_av_inst_t& a)
{
    clear_bits(a, REC_AV_INST_LIVE_FREE);
    a.stop_pending = 1;
    wait_piv_idle(a);
    stop_engine(a, true);
    end_ext_tracks(a);
    live_image(true);
    wait_bits(a, REC_AV_INST_LIVE_FREE);
    wait_frames(2);
    a.stop_pending = 0;
    clear_blend(a);
    a.prerec_mode = 0;
    rec_prerec_unlink(a);
    send_mux(MMGR_MSG_RELEASE);
    return 0;
}
