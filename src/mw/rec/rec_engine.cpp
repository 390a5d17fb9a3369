#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_geometry.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"

namespace {

constexpr uint32_t NO_OBJECT = 0xffffffffu;
constexpr uint32_t MON_NONE = 255;
constexpr uint32_t DSP_FRAME_MS = 100;
constexpr uint32_t IMG_INPUT_STATUS_YUV = 0xb6000016u;
constexpr uint32_t IMG_INPUT_STATUS_SENSOR = 0xb6000812u;
constexpr uint32_t IMG_SENSOR_INFO = 0xb600088au;
constexpr uint32_t IMG_BUSY = 0xb60008a5u;
constexpr uint32_t CAVLC_MB_BYTES = 0x20000;
constexpr uint32_t CAVLC_HDR_BYTES = 0x10000;
constexpr uint32_t MUX_IDLE_BITS[3] = {REC_FLG_MUX0_IDLE, REC_FLG_MUX1_IDLE, REC_FLG_IMG_IDLE};

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

void monitor(int id, mw_cmd_t code)
{
    if (id < 0 || uint32_t(id) == MON_NONE)
        return;
    mw_monitor_cmd(code, mw_arg_t(id), 0);
}
void monitor_stop(int id) { monitor(id, MW_MON_STOP); }
void monitor_start(int id) { monitor(id, MW_MON_START); }

// A message to the mux-manager task. A full queue is waited out in 1 ms steps, for a bounded
// time: a mux manager that no longer reads its queue must not hold the engine.
int mmgr_post(uint32_t code, uintptr_t p1, uintptr_t p2)
{
    const int16_t q = mw_mmgr_queue_id;
    if (q <= 0) {
        printk("rec: no mux manager for %x", unsigned(code));
        return -1;
    }
    for (uint32_t waited = 0; psnd_mqueue(q, code, p1, p2) != 0; waited++) {
        if (waited >= REC_ENGINE_WAIT_MS) {
            printk("rec: mux manager queue full, %x not sent", unsigned(code));
            return -1;
        }
        dly_tsk(1);
    }
    return 0;
}

// One DSP frame, or ms at most.
void wait_dsp_frame(uint32_t ms)
{
    const uint32_t before = iav_state.vdsp_isr_count;
    for (uint32_t waited = 0; waited < ms && iav_state.vdsp_isr_count == before; waited += IAV_POLL_MS)
        dly_tsk(IAV_POLL_MS);
}

// The DSP gives frame interrupts within ms; false after a line when it is silent.
bool dsp_alive(uint32_t ms = IAV_SILENT_MS)
{
    const uint32_t before = iav_state.vdsp_isr_count;
    for (uint32_t waited = 0; waited < ms; waited += IAV_POLL_MS) {
        dly_tsk(IAV_POLL_MS);
        if (iav_state.vdsp_isr_count != before)
            return true;
    }
    printk("rec: DSP gives no frames");
    return false;
}

enum class encoded { reached, timed_out, dsp_silent };

// Waits until the DSP has encoded n pictures, one frame at a time, for the engine's bounded time;
// a DSP that gives no frame interrupt for IAV_SILENT_MS is not waited for any longer.
encoded wait_encoded(uint32_t n)
{
    const uint32_t start = now_ms();
    uint32_t last_count = iav_state.vdsp_isr_count, last_move = start;
    while (iav_get_total_h264_encoded() < n) {
        const uint32_t now = now_ms();
        if (iav_state.vdsp_isr_count != last_count) {
            last_count = iav_state.vdsp_isr_count;
            last_move = now;
        } else if (now - last_move >= IAV_SILENT_MS) {
            printk("rec: DSP gives no frames");
            return encoded::dsp_silent;
        }
        if (now - start >= REC_ENGINE_WAIT_MS) {
            printk("rec: DSP encoded %u of %u frames", unsigned(iav_get_total_h264_encoded()), unsigned(n));
            return encoded::timed_out;
        }
        wait_dsp_frame(DSP_FRAME_MS);
    }
    return encoded::reached;
}

// The DSP can take an encode stop: it has coded n pictures (or tried for the bounded time) and
// still gives frames. A stop waits for the DSP's end of stream, which a silent DSP never sends.
} // namespace

// The muxer ends a file at the start of its last group of pictures, so an interval capture's stop
// has the DSP complete the group and take the next one's first picture: every interval's frame
// stays in the movie (at one frame an interval, a part group would be minutes of the recording).
// The first group is always whole.
uint32_t rec_interval_stop_frames(uint32_t have, uint32_t N)
{
    if (N == 0)
        return have;
    const uint32_t least = std::max(have, N);
    const uint32_t groups = (least + N - 1) / N;
    // A picture that already opened the next group ends the file where it is.
    if (have % N == 1 && have > N)
        return have;
    return groups * N + 1;
}

namespace {

bool dsp_can_stop(uint32_t n)
{
    const encoded e = wait_encoded(n);
    return e != encoded::dsp_silent && dsp_alive();
}

// The mux managers' idle marks, each taken and given back; a mark not seen in time is reported
// and left as it is. False when any was missing.
bool wait_mux_marks(uint32_t timeout_ms)
{
    bool all = true;
    for (FLGPTN bit : MUX_IDLE_BITS) {
        if (recorder_wait_flags(bit, timeout_ms) == 0)
            recorder_set_flags(bit);
        else
            all = false;
    }
    return all;
}

// The DSP's video input to timer mode, unless it is there (encoder operation mode 6) already.
void timer_mode()
{
    const video_timer_mode_t zero{};
    if (iav_gate_camera() && iav_get_enc_op_mode() != 6)
        set_video_timer_mode(&zero);
}

void post_error()
{
    printk("rec: recording stopped on an error");
    mw_post_event(REC_EVT_IO_ERROR);
}

bool audio_used(uint8_t type) { return type != REC_ENC_VIDEO_ONLY; }
bool video_used(uint8_t type) { return type != REC_ENC_AUDIO_ONLY; }

void delete_object(uint32_t* id)
{
    if (*id != NO_OBJECT && *id != 0)
        iavobj_delete(int(*id));
    *id = NO_OBJECT;
}

// The end of a stop: not encoding, the stream's bitstream objects given back, their ids -1.
void release_objects(const rec_stop_req_t& req)
{
    *req.encoding = 0;
    if (video_used(req.encode_type)) {
        delete_object(&req.info->video_obj);
        if (req.setup)
            req.setup->h264_obj = NO_OBJECT;
    }
    if (audio_used(req.encode_type)) {
        delete_object(&req.info->audio_obj);
        if (req.audio)
            req.audio->audio_obj = NO_OBJECT;
    }
}

// The live image manager's input status (its layout: scan type, interlaced, frame-rate code, ...).
void read_input_status(uint8_t out[64])
{
    std::memset(out, 0, 64);
    const mw_cmd_t code = mw_rec_core().input_source == REC_INPUT_YUV ? IMG_INPUT_STATUS_YUV : IMG_INPUT_STATUS_SENSOR;
    mw_cmd(code, mw_arg_t(out), 0);
}

uint32_t audio_tag_for_setup(uint8_t type)
{
    switch (type) {
    case REC_AUDIO_ADPCM: return 17;
    case REC_AUDIO_AC3: return 8192;
    case 0:
    case REC_AUDIO_PCM: return 1;
    default: return 255;
    }
}

// The audio encoder set up with the A/V-sync monitor held off and no beep running.
int audio_setup(const rec_audio_enc_cfg_t* a, int avsync)
{
    monitor_stop(avsync);
    mw_wait_beep_done();
    const audio_enc_cfg_t enc = rec_audio_encoder_cfg(*a);
    const int r = iav_audio_encode_setup(&enc);
    printk("audio_enc_info->encoder_type=%d", int(a->encoder_type));
    monitor_start(avsync);
    return r;
}

// The audio encoder closed after its input stopped, and left idle whatever state it was in. An
// encoder that missed its input's stop (its queue full while the card stalled) stays running and
// refuses the close; it would go on coding into the audio object deleted after this and refuse
// the next recording's set-up. It is aborted instead, and the abort awaited: the object may go
// only once the encoder has let it go. False when the encoder did not report stopped.
bool audio_close_stopped(const char* what)
{
    if (audio_enc_wait_stopped() == 0) {
        audio_enc_close();
        return true;
    }
    printk("%s", what);
    audio_enc_abort();
    // Each wait is one second; the encoder may first have a queue of frames to give up.
    bool idle = false;
    for (uint32_t waited = 0; !idle && waited < REC_ENGINE_WAIT_MS; waited += 1000)
        idle = audio_enc_wait_closed() == 0;
    if (idle) {
        // Idle takes no close; only the input's memory is still to be given back.
        audio_enc_flow_free();
    } else {
        printk("rec: audio encoder did not abort");
        audio_enc_close();
    }
    return false;
}

// Audio input stopped and its encoder closed; false when the encoder did not report stopped.
bool audio_stop(bool second_form, const char* what)
{
    mw_wait_beep_done();
    if (second_form)
        iav_audio_encode_stop2();
    else
        iav_audio_encode_stop();
    return audio_close_stopped(what);
}

// Steps 6-10 of the set-up, shared by both set-ups: CAVLC, calibration, H.264, fade, JPEG, audio,
// VUI and the movie information. Locks 0x1 and 0x2 are held by the caller.
int setup_streams(rec_setup_req_t* req, int obj, uint32_t audio_tag, bool by_memory)
{
    h264_enc_setup_t* s0 = req->setup[0];
    const bool video = video_used(req->encode_type);
    int r = 0;
    if (video) {
        if (req->cavlc && cavlc_encode_alloc(CAVLC_MB_BYTES, CAVLC_HDR_BYTES) == 0)
            cavlc_encode_setup(obj);
        if (!by_memory && req->calibrate && req->calib_cb && *req->calib_cb) {
            const rec_vbr_calib_req_t c{int16_t(req->vpp->encode_w), int16_t(req->vpp->encode_h),
                                        s0->vout_frame_rate, s0->average_bitrate, s0->M, s0->N,
                                        uint8_t(s0->idr_interval)};
            s0->vbr_cntl = (s0->vbr_cntl & ~0xffu) | ((*req->calib_cb)(&c) & 0xff);
        }
        if (!by_memory && req->dual_stream && req->setup[1]) {
            h264_enc_setup_t* s1 = req->setup[1];
            s0->stream_sel = 0;
            s0->second_sel = 0;
            s1->stream_sel = 0;
            s1->second_sel = 1;
            s1->h264_obj = s0->h264_obj;
            const dsp_h264_encode_setup_t both[2] = {*s0, *s1};
            r |= iav_h264_encode_setup(both, 2);
        } else {
            s0->stream_sel = s0->second_sel = 0;
            r |= iav_h264_encode_setup(s0, 1);
        }
        if (req->fade) {
            rec_lock fade(REC_FLG_FADE);
            if (fade.held()) {
                const uint16_t f[3] = {uint16_t(req->fade->ctrl[0] | req->fade->ctrl[1] << 8),
                                       req->fade->fade_in_frames, req->fade->fade_out_frames};
                iav_video_fin_fout_setup(f);
            }
        }
        if (req->jpeg) {
            const bool enabled = req->jpeg_enable && *req->jpeg_enable;
            rec_lock piv = enabled ? rec_lock(REC_FLG_PIV_JPEG) : rec_lock({});
            if (!enabled || piv.held()) {
                req->jpeg->jpeg_obj = uint32_t(obj);
                iav_jpeg_encode_setup_direct(req->jpeg);
            }
        }
    }
    if (audio_used(req->encode_type) && req->audio) {
        const int aobj = iavobj_create(req->audio_bits_size, req->audio_desc_size);
        if (aobj < 0) {
            printk("rec: no audio bitstream object");
            return -1;
        }
        req->audio->audio_obj = uint32_t(aobj);
        r |= audio_setup(req->audio, req->avsync_monitor);
        if (by_memory)
            audio_enc_set_notify(mw_mmgr_queue_id, 1);
        if (!video) {
            iavobj_delete(obj);
            s0->h264_obj = NO_OBJECT;
        }
    }
    // The VUI before the encode command carries it into the stream's parameter sets.
    if (video && req->enc[0] && req->vpp)
        rec_set_vui(req->vui_enable, req->enc[0], req->vpp, s0);
    if (video && req->secondary && req->enc[1]) {
        req->enc[1]->SAR_width = req->secondary->width;
        req->enc[1]->SAR_height = req->secondary->height;
    }
    {
        rec_lock info(REC_FLG_ENC_PARAM);
        if (!info.held())
            return -1;
        if (!video) {
            rec_fill_movie_info(audio_tag, 0, req, 0, req->audio);
        } else {
            const uint32_t tag = audio_used(req->encode_type) ? audio_tag : 0;
            rec_fill_movie_info(tag, REC_CODEC_H264, req, 0, req->audio);
            if (!by_memory && req->info[1] && req->setup[1])
                rec_fill_movie_info(tag, REC_CODEC_H264, req, 1, req->audio);
        }
    }
    return r;
}

} // namespace

// ---- Set-up ----

int rec_setup_encoders(rec_setup_req_t* req)
{
    if (!req || !req->vpp || !req->setup[0] || !req->enc[0] || !req->info[0])
        return -1;
    uint8_t status[64];
    read_input_status(status);
    if (req->preview_refresh && req->setup[0] && req->vpp->encode_w != req->info[0]->width &&
        req->info[0]->width != 0) {
        req->vpp->main_w = req->vpp->encode_w = uint16_t(req->info[0]->width);
        set_video_preproc(req->vpp);
        wait_dsp_frame(DSP_FRAME_MS);
    }
    if (!wait_mux_marks(REC_LOCK_TIMEOUT_MS))
        printk("rec_setup_encoders: mux manager not idle");
    rec_lock lock({REC_FLG_H264_SETUP, REC_FLG_AUDIO_CFG});
    if (!lock.held())
        return -1;
    req->enc[0]->max_upsampling_rate = status[0] ? 1 : status[2] ? 4 : 2;
    const uint32_t tag = audio_tag_for_setup(req->audio ? req->audio->encoder_type : 0);
    const int obj = iavobj_create(req->video_bits_size, req->video_desc_size);
    if (obj < 0) {
        printk("rec_setup_encoders: no video bitstream object");
        return -1;
    }
    req->setup[0]->h264_obj = uint32_t(obj);
    const int r = setup_streams(req, obj, tag, false);
    lock.release();
    const uint8_t rate = 2;
    iav_dsp_rate_control(&rate);
    return r;
}

int rec_setup_encoders_by_memory(rec_setup_req_t* req)
{
    if (!req || !req->vpp || !req->setup[0] || !req->enc[0] || !req->info[0] || !req->audio)
        return -1;
    if (recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_LOCK_TIMEOUT_MS) == 0)
        recorder_set_flags(REC_FLG_MUX0_IDLE);
    rec_lock lock({REC_FLG_H264_SETUP, REC_FLG_AUDIO_CFG});
    if (!lock.held())
        return -1;
    h264_enc_setup_t& s = *req->setup[0];
    const uint8_t type = req->audio->encoder_type;
    int64_t heap = int64_t(iav_mpl_max_free()) - (req->large_reserve ? 0x80000 : 0) - 0x40000;
    heap = std::max<int64_t>(heap, 0);
    const uint32_t a_fps = type == REC_AUDIO_AAC_HALF_MONO ? 24 : type == REC_AUDIO_AC3 ? 32 : 48;
    const uint32_t f = audio_enc_max_frame_bytes(type);
    const uint64_t per_s = s.average_bitrate / 8 + 960 + a_fps * f + a_fps * 16;
    const uint32_t t = uint32_t(std::min<uint64_t>(uint64_t(heap) * 10 / per_s, 600));
    printk("IAV Video Reserved time (100ms) = %d", int(t));
    uint32_t video_bits = uint32_t(uint64_t(t) * (s.average_bitrate / 8) / 10) & ~0x1fffu;
    if (video_bits > 0x2000000)
        video_bits = 0x1ffe000;
    const uint32_t code = s.vout_frame_rate;
    const uint32_t g = code <= 1 ? s.N / 3 : code <= 3 ? s.N / 6 : s.N * 10 / code;
    printk("MEM_RUN_OUT Threshold Reserved time (100ms) = %d", int(g + 1));
    if (t < 30) {
        printk("IAV Reserved time two short");
        return 0;
    }
    const uint32_t secs = (t + 9) / 10;
    req->video_bits_size = video_bits;
    req->video_desc_size = (t * 96 + 0x1fff) & ~0x1fffu;
    req->audio_bits_size = secs * a_fps * f;
    req->audio_desc_size = secs * a_fps * 16;
    const auto out = [](uint32_t* p, uint32_t v) {
        if (p)
            *p = v;
    };
    out(req->out_video_threshold, uint32_t(uint64_t(t - (g + 1)) * (s.average_bitrate / 8) / 10));
    out(req->out_video_bits, req->video_bits_size);
    out(req->out_video_desc, req->video_desc_size);
    out(req->out_audio_bits, req->audio_bits_size);
    out(req->out_audio_desc, req->audio_desc_size);
    out(req->out_audio_runout, a_fps * (secs - 1));
    const int obj = iavobj_create(req->video_bits_size, req->video_desc_size);
    if (obj < 0) {
        printk("rec_setup_encoders_by_memory: no video bitstream object");
        return -1;
    }
    s.h264_obj = uint32_t(obj);
    req->enc[0]->max_upsampling_rate = 2;
    const uint32_t tag = type == REC_AUDIO_AC3 ? 0x2000 : req->encode_type == REC_ENC_VIDEO_ONLY ? 0 : 0xff;
    const int r = setup_streams(req, obj, tag, true);
    lock.release();
    const uint8_t rate = 2;
    iav_dsp_rate_control(&rate);
    return r;
}

int rec_fill_movie_info(uint32_t audio_tag, uint32_t codec, const rec_setup_req_t* req, int stream,
                        const rec_audio_enc_cfg_t* audio)
{
    if (!req || stream < 0 || stream > 1 || !req->info[stream])
        return -1;
    rec_movie_info_t& m = *req->info[stream];
    m.audio_tag = audio_tag;
    if (audio_tag && audio) {
        m.audio_channels = audio->channels ? audio->channels : audio->in_channels;
        m.audio_rate = audio->sample_rate;
        if (audio->encoder_type == REC_AUDIO_AAC_HALF) {
            m.audio_rate /= 2;
        } else if (audio->encoder_type == REC_AUDIO_AAC_HALF_MONO) {
            m.audio_channels = 1;
            m.audio_rate /= 2;
        }
        m.audio_samples = rec_audio_samples_per_frame(audio->encoder_type);
        m.audio_obj = audio->audio_obj;
    }
    m.video_codec = codec;
    if (codec == 0)
        return 0;
    const h264_enc_setup_t* s = req->setup[stream] ? req->setup[stream] : req->setup[0];
    const h264_enc_param_t* e = req->enc[stream] ? req->enc[stream] : req->enc[0];
    if (stream == 1 && req->secondary) {
        m.width = req->secondary->width;
        m.height = req->secondary->height;
    } else if (req->vpp) {
        m.width = req->vpp->encode_w;
        m.height = req->vpp->encode_h == 1088 ? 1080 : req->vpp->encode_h;
    }
    m.mode = s->mode;
    m.quality = s->quality;
    m.M = s->M;
    m.N = s->N;
    m.idr_interval = s->idr_interval;
    const rec_time_base_t tb = rec_time_base(s->vout_frame_rate, s->mode);
    m.time_scale = tb.time_scale;
    m.tick = tb.tick;
    if (e) {
        m.SAR_width = e->SAR_width;
        m.SAR_height = e->SAR_height;
        m.firstGOPstartB = e->firstGOPstartB;
    }
    m.frame_dur90k = double(m.tick) * 90000.0 / double(m.time_scale);
    m.scale_num = req->scale_num ? req->scale_num : 1;
    m.scale_den = req->scale_den ? req->scale_den : 1;
    m.tick = m.tick * m.scale_num / m.scale_den;
    m.video_obj = req->setup[0]->h264_obj;
    uint32_t info = 0;
    if (mw_rec_core().input_source == REC_INPUT_YUV || mw_cmd(IMG_SENSOR_INFO, mw_arg_t(&info), 0) < 0)
        info = 0;
    m.sensor_info = info;
    return 0;
}

// ---- Start ----

int rec_start_encoders(const rec_start_req_t* req)
{
    if (!req || !req->info || !req->enc || !req->encoding)
        return -1;
    recorder_clear_flags(REC_FLG_PAUSE_DRAINED);
    const int16_t q = mw_mmgr_queue_id;
    if (audio_used(req->encode_type)) {
        const int aobj = int(req->info->audio_obj);
        iavobj_set_notify(q, aobj, 1);
        // Memory-out notices are the movie kind's (the state-transition queue): the mux manager
        // has no use for them, and a storage too slow must reach the application.
        iavobj_set_mem_out(rec_stm_get_qid(), aobj, IAVOBJ_MO_DESC, req->audio_memout);
        iav_audio_encode_start();
        if (!video_used(req->encode_type))
            return 0;
    }
    rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    const int vobj = int(req->info->video_obj);
    iavobj_set_notify(q, vobj, req->info->stream_impl >= 5 ? 1 : std::max<uint32_t>(req->info->M, 3));
    iavobj_set_mem_out(rec_stm_get_qid(), vobj, IAVOBJ_MO_BITS, req->video_memout);
    h264_enc_param_t& e = *req->enc;
    e.is_flush = mw_rec_core().input_source != REC_INPUT_YUV;
    if (req->still_mode || (req->prerecord && *req->prerecord))
        e.is_flush = 0;
    e.stream_sel = e.second_sel = 0;
    if (req->vpp && req->mctf) {
        const uint32_t rate = req->vpp->vin_frame_rate == 0 ? 30 : req->vpp->vin_frame_rate == 1 ? 60 : req->vpp->vin_frame_rate;
        if (req->low_light && rate <= 30) {
            req->vpp->noise_filter_strength = 0x80;
            set_video_preproc(req->vpp);
            const uint32_t special[3] = {0x10, 1, 0};
            dsp_cmd_special(special);
            req->mctf->v[17] = 0;
            iav_mctf_setup(req->mctf->v);
            constexpr uint8_t first[4] = {0x40, 0x6e, 0xaa, 0xd2};
            std::memcpy(req->mctf->v, first, sizeof first);
            wait_dsp_frame(200);
        }
    }
    const int r = iav_h264_encode(&e, 1);
    *req->encoding = 1;
    lock.release();
    recorder_clear_flags(REC_FLG_FILE0_OPEN);
    return r;
}

// ---- Stop ----

int rec_stop_movie_recorder(const rec_stop_req_t* req)
{
    if (!req || !req->info || !req->encoding)
        return -1;
    const uint32_t began = now_ms();
    const double fps = req->setup ? rec_get_frame_rate(req->setup) : 30.0;
    monitor_stop(req->second_monitor);
    const bool video = video_used(req->encode_type);
    const bool audio = audio_used(req->encode_type);
    // The DSP must have coded one GOP; a DSP that stops giving frames is stopped by force.
    bool hung = false;
    if (video && *req->encoding) {
        uint32_t least = req->info->N;
        if (req->interval_capture) {
            const uint32_t have = iav_get_total_h264_encoded();
            least = rec_interval_stop_frames(have, req->info->N);
            if (have < least) {
                for (uint32_t waited = 0; start_interval_capture(least - have) == -1; waited += 17) {
                    if (waited >= REC_ENGINE_WAIT_MS)
                        break;
                    dly_tsk(17);
                }
            }
        }
        hung = !dsp_can_stop(least);
    }
    int result = 0;
    const bool fade_out = req->fade && req->fade->fade_out_frames;
    if (req->stop_kind == REC_STOP_NORMAL && !hung) {
        if (fade_out) {
            rec_video_fade(2, req->fade);
        }
        if (audio) {
            monitor_stop(req->avsync_monitor);
            if (*req->encoding) {
                mw_wait_beep_done();
                iav_audio_encode_stop();
            }
        }
        if (fade_out && fps > 0)
            dly_tsk(RELTIM(req->fade->fade_out_frames * 1000 / fps));
        if (!*req->encoding) {
            mmgr_post(MMGR_MSG_STOP, 0, 0);
        } else if (video) {
            const dsp_h264_encode_stop_t stop{0, 0, mw_rec_core().stop_method};
            if (iav_h264_encode_stop(&stop, 1) != 0)
                return -1;
        }
        if (*req->encoding && audio)
            audio_close_stopped("rec_stop_movie_recorder: audio_encode_chksta_rdy() failed!");
    } else {
        if (hung) {
            // The DSP interface's recovery stops the encoder and wakes the DSP into timer mode.
            printk("rec_stop_movie_recorder: DSP hung, encoder stopped by force");
            dsp_watchdog();
            // No end of stream will come: the mux manager closes the file with what it has.
            mmgr_post(MMGR_MSG_PAUSE, 0, 0);
            mmgr_post(MMGR_MSG_STOP, 0, 0);
            result = -1;
        } else if (req->stop_kind == REC_STOP_IMMEDIATE) {
            mmgr_post(MMGR_MSG_STOP_ON_I, 1, 0);
            const dsp_h264_encode_stop_t stop{0, 0, 0xff};
            if (video && iav_h264_encode_stop(&stop, 1) != 0)
                return -1;
        } else {
            if (req->fade)
                req->fade->fade_out_frames = 0;
            const dsp_h264_encode_stop_t stop{0, 0, mw_rec_core().stop_method};
            if (video && iav_h264_encode_stop(&stop, 1) != 0)
                return -1;
        }
        if (audio) {
            monitor_stop(req->avsync_monitor);
            if (*req->encoding)
                audio_stop(true, "rec_stop_movie_recorder: audio_encode_chksta_rdy() failed!");
        }
    }
    if (req->stop_kind == REC_STOP_IMMEDIATE && !hung)
        mmgr_post(MMGR_MSG_VIDEO_READY, 0xffff, 0);
    // After a hang the whole stop keeps within the bound: the mux manager closes its file later.
    const uint32_t spent = now_ms() - began;
    const uint32_t mux_wait = !hung ? REC_ENGINE_WAIT_MS : spent < REC_ENGINE_WAIT_MS ? REC_ENGINE_WAIT_MS - spent : 0;
    if (!wait_mux_marks(mux_wait)) {
        printk("rec_stop_movie_recorder: mux manager did not drain");
        result = -1;
    }
    release_objects(*req);
    if (req->cavlc)
        cavlc_encode_stop();
    if (fade_out) {
        rec_lock lock(REC_FLG_FADE);
        if (lock.held()) {
            const uint16_t f[3] = {uint16_t(req->fade->ctrl[0] | req->fade->ctrl[1] << 8), 10,
                                   req->fade->fade_out_frames};
            iav_video_fin_fout_setup(f);
            iav_video_fin_fout(0);
        }
    }
    timer_mode();
    if (req->vpp && req->vpp->noise_filter_strength == 0x80) {
        const uint32_t special[3] = {0x10, 0, 0};
        dsp_cmd_special(special);
        req->vpp->noise_filter_strength = 0;
    }
    monitor_start(req->avsync_monitor);
    if (result != 0)
        post_error();
    return result;
}

int rec_stop_movie_recorder_bounded(const rec_stop_req_t* req)
{
    const uint32_t start = now_ms();
    for (;;) {
        const int r = rec_stop_movie_recorder(req);
        if (r == 0 || !req || !req->encoding || *req->encoding == 0)
            return r;
        if (now_ms() - start >= REC_ENGINE_WAIT_MS)
            break;
        dly_tsk(1);
    }
    // The DSP keeps refusing the stop: stopped by force, the error reported.
    rec_stop_req_t forced = *req;
    forced.stop_kind = REC_STOP_FORCED;
    printk("rec: encode stop refused for %u ms, forced", unsigned(REC_ENGINE_WAIT_MS));
    dsp_watchdog();
    rec_stop_movie_recorder(&forced);
    post_error();
    return -1;
}

int rec_stop_pre_recording(const rec_stop_req_t* req)
{
    if (!req || !req->info || !req->encoding)
        return -1;
    const double fps = req->setup ? rec_get_frame_rate(req->setup) : 30.0;
    const bool video = video_used(req->encode_type);
    const bool audio = audio_used(req->encode_type);
    int result = 0;
    if (!video) {
        iav_audio_encode_stop();
    } else {
        if (!dsp_can_stop(req->info->N)) {
            printk("rec_stop_pre_recording: DSP hung, encoder stopped by force");
            dsp_watchdog();
            result = -1;
        } else {
            recorder_clear_flags(REC_FLG_PREREC_DRAINED);
            const dsp_h264_encode_stop_t stop{0, 0, mw_rec_core().stop_method};
            if (iav_h264_encode_stop(&stop, 1) != 0)
                return -1;
            if (recorder_wait_flags(REC_FLG_PREREC_DRAINED, REC_LOCK_TIMEOUT_MS) == 0)
                recorder_set_flags(REC_FLG_PREREC_DRAINED);
        }
        if (audio)
            iav_audio_encode_stop();
    }
    if (req->fade && req->fade->fade_out_frames > 8 && fps > 0)
        dly_tsk(RELTIM((req->fade->fade_out_frames - 8) * 1000 / fps));
    if (audio)
        audio_close_stopped("rec_stop_pre_recording: audio_encode_chksta_rdy() failed!");
    release_objects(*req);
    if (result != 0)
        post_error();
    return result;
}

// ---- Pause and resume ----

namespace {

// Polls the image manager until its busy byte is 0 (1 ms steps, bounded); false on a refusal.
// The answer is the digital zoom's status {used, running, u16 index}: busy is the running byte
// (a zoom used once would otherwise hold every later pause).
bool image_idle()
{
    for (uint32_t waited = 0;; waited++) {
        uint8_t status[4] = {};
        if (mw_cmd(IMG_BUSY, mw_arg_t(status), 0) == -1)
            return false;
        if (status[1] == 0)
            return true;
        if (waited >= REC_ENGINE_WAIT_MS)
            return false;
        dly_tsk(1);
    }
}

} // namespace

int rec_pause_movie_recorder(const rec_pause_req_t* req)
{
    if (!req || !req->encoding)
        return -1;
    if (req->stopped || !*req->encoding) {
        printk("Recorder has stop encode in pause cmd");
        monitor_start(req->avsync_monitor);
        return 0;
    }
    if (!image_idle())
        return -1;
    for (uint32_t waited = 0; req->still_busy && *req->still_busy; waited++) {
        if (waited >= REC_ENGINE_WAIT_MS)
            return -1;
        dly_tsk(1);
    }
    if (recorder_wait_flags(REC_FLG_FILE0_OPEN, REC_ENGINE_WAIT_MS) != 0)
        return -1;
    recorder_set_flags(REC_FLG_FILE0_OPEN);
    mmgr_post(MMGR_MSG_PAUSE, 0, 0);
    const auto pause_drained = [] {
        if (recorder_wait_flags(REC_FLG_PAUSE_DRAINED, REC_ENGINE_WAIT_MS) != 0)
            return false;
        recorder_set_flags(REC_FLG_PAUSE_DRAINED);
        return true;
    };
    int result = 0;
    if (req->interval_capture) {
        const uint32_t have = iav_get_total_h264_encoded();
        if (have < req->min_frames)
            start_interval_capture(req->min_frames - have);
        pause_drained();
        wait_encoded(req->min_frames);
    } else {
        pause_drained();
        if (wait_encoded(req->min_frames) != encoded::reached)
            result = -1;
    }
    if (video_used(req->encode_type)) {
        *req->encoding = 0;
        if (dsp_alive()) {
            const dsp_h264_encode_stop_t stop{0, 0, mw_rec_core().stop_method};
            iav_h264_encode_stop(&stop, 1);
        } else {
            printk("rec_pause_movie_recorder: DSP hung, encoder stopped by force");
            dsp_watchdog();
            post_error();
            result = -1;
        }
    }
    if (audio_used(req->encode_type)) {
        const uint32_t code = req->frame_rate;
        const uint32_t fps = code <= 1 ? 30 : code <= 3 ? 60 : code;
        if (fps)
            dly_tsk(RELTIM(req->fade_frames * 1000 / fps));
        monitor_stop(req->avsync_monitor);
        if (!audio_stop(true, "audio_encode_chksta_rdy fail"))
            result = -1;
    }
    if (!pause_drained())
        result = -1;
    monitor_start(req->avsync_monitor);
    return result;
}

int rec_resume_movie_recorder(const rec_resume_req_t* req, uint8_t stopped)
{
    if (stopped) {
        printk("Recorder has stop encode in resume_cmd");
        return -1;
    }
    if (!req || !req->setup || !req->enc || !req->encoding)
        return -1;
    if (!image_idle())
        return -1;
    const uint32_t reserve = rec_resume_reserve_kb(req->setup->average_bitrate);
    const int free_kb = mw_get_free_space('A' + mw_get_active_drive_idx());
    if (free_kb < 0 || uint32_t(free_kb) < reserve) {
        printk("rec_resume_movie_recorder reserve size %d freespace %d", int(reserve), free_kb);
        mw_post_event(REC_EVT_STORAGE_FULL);
        return -1;
    }
    rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    mmgr_post(MMGR_MSG_RESUME, 0, 0);
    int r = 0;
    if (video_used(req->encode_type)) {
        req->setup->stream_sel = req->setup->second_sel = 0;
        r |= iav_h264_encode_setup(req->setup, 1);
        if (req->cavlc)
            cavlc_encode_setup(int(req->setup->h264_obj));
        h264_enc_param_t e = *req->enc;
        e.stream_sel = e.second_sel = 0;
        // With M 1 the DSP codes no B pictures: the I/IDR adjustment is left out of this start.
        if (req->setup->M == 1)
            e.I_IDR_sp_rc_handle_mask = e.IDR_QP_adj_str = e.IDR_class_adj_limit = e.I_QP_adj_str =
                e.I_class_adj_limit = 0;
        r |= iav_h264_encode(&e, 1);
        *req->encoding = 1;
    }
    if (audio_used(req->encode_type) && req->audio) {
        r |= audio_setup(req->audio, req->avsync_monitor);
        iav_audio_encode_start();
        iav_arm_audio_resume();
    }
    return r;
}

// ---- While encoding ----

int rec_set_video_brate_realtime(uint32_t new_rate, uint32_t configured, uint8_t encoding)
{
    if (!encoding) {
        printk("rec_set_video_brate_realtime: VIDEO is not encoding!");
        return -1;
    }
    // A configured rate of 0 has no factor.
    if (configured == 0) {
        printk("rec_set_video_brate_realtime: no configured bit rate");
        return -1;
    }
    return iav_set_video_brate(uint32_t((uint64_t(new_rate) << 8) / configured));
}

// ---- JPEG beside H.264 ----

int rec_start_mjpeg_capture(uint8_t encoding, int video_obj, uint32_t memout, uint32_t* enable)
{
    if (!encoding) {
        printk("Must start video recording first!");
        return -1;
    }
    if (!enable)
        return -1;
    rec_lock lock(REC_FLG_PIV_JPEG);
    if (!lock.held())
        return -1;
    iavobj_set_notify(mw_mmgr_queue_id, video_obj, 2);
    iavobj_set_mem_out(rec_stm_get_qid(), video_obj, IAVOBJ_MO_BITS, memout);
    return iav_mjpeg_h264_capture(enable);
}

int rec_stop_mjpeg_capture(uint32_t memout, const rec_movie_info_t* movie, uint32_t* enable)
{
    if (!movie || !enable)
        return -1;
    int r;
    {
        rec_lock lock(REC_FLG_PIV_JPEG);
        if (!lock.held())
            return -1;
        *enable = 0;
        r = iav_mjpeg_h264_capture(enable);
    }
    rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    const int obj = int(movie->video_obj);
    iavobj_set_notify(mw_mmgr_queue_id, obj, movie->stream_impl >= 5 ? 1 : movie->mode);
    iavobj_set_mem_out(rec_stm_get_qid(), obj, IAVOBJ_MO_BITS, memout);
    return r;
}

// ---- Core marks ----

int rec_set_busy()
{
    mw_rec_core().busy = 1;
    return 0;
}

int rec_wait_mux_idle()
{
    const bool idle = wait_mux_marks(REC_LOCK_TIMEOUT_MS);
    mw_rec_core().busy = 0;
    return idle ? 0 : -1;
}

int rec_no_capture_pending() { return mw_rec_core().burst_count == 0 ? 1 : 0; }
