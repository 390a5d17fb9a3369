// The sound pipe's controller: its init, the transitions between idle and the play mode, open,
// play, pause, stop and close in the flow-control task, the pause and resume around a display
// reconfiguration, and the pipe functions run in the caller's task.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_player_cb.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/plyr_video_audio.h"
#include "src/mw/player/sound_pipe.h"

namespace {

constexpr uint32_t DEFAULT_DEC_WORD = 2000;
constexpr RELTIM FEED_PERIOD = 200;
constexpr int STOPPABLE_POLLS = 100;
constexpr int PAUSED_POLLS = 300;
constexpr uint32_t MEM_OUT_FRAMES = 8;
// Far beyond the prefeed an output needs to start (its decoder waits a second at most).
constexpr TMO SOUND_START_MS = 3000;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

uint32_t get_sub(plyr_sound_ctx_t* s)
{
    plyr_wait_flg(PLYR_FLG_SOUND);
    const uint32_t v = s->c.sub_state;
    plyr_set_flg(PLYR_FLG_SOUND);
    return v;
}

void set_sub(plyr_sound_ctx_t* s, uint32_t v)
{
    plyr_wait_flg(PLYR_FLG_SOUND);
    s->c.sub_state = v;
    plyr_set_flg(PLYR_FLG_SOUND);
}

// HDMI's audio for the open file: its rate as the output maps it, coded 11 for an AC-3 file
// decoded to 5 channels (output mode 7); nothing on another output.
void hdmi_audio_open(sound_ctrl_t& c, const fmt_sound_t& m)
{
    plyr_hdmi_audio_set(c.hdmi, sound_hdmi_coding(m.atype == FMT_SND_AC3, c.params.b[4]), sound_hdmi_rate(m.srate).rate);
}

void hdmi_audio_idle(sound_ctrl_t& c) { plyr_hdmi_audio_set(c.hdmi, 0, PLYR_HDMI_AUDIO_IDLE.rate); }

// The feed monitor: asks the demux task for frames when the audio buffer runs low.
void feed_monitor(VP_INT) { iav_audio_space_check(); }

// Bumps the feed generation, queues a request and waits for it, then synchronises.
void demux_request(plyr_sound_ctx_t* s, mw_cmd_t cmd, mw_arg_t arg)
{
    plyr_wait_flg(PLYR_FLG_DEMUX);
    ++s->d.gen;
    plyr_set_flg(PLYR_FLG_DEMUX);
    dly_tsk(17);
    plyr_dmgr_snd(cmd, s->head.player_id, arg);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    plyr_dmgr_snd(SOUND_DMX_SYNC, s->head.player_id, 0);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
}

// Waits (10 ms steps) until the decoder can be paused or stopped: it runs.
bool wait_stoppable()
{
    for (int i = 0; i < STOPPABLE_POLLS; ++i) {
        if (audio_dec_is_running() == 0)
            return true;
        dly_tsk(10);
    }
    return false;
}

void close_decoder_if_active()
{
    if (audio_dec_is_active() != 0) {
        audio_dec_wait_stopped();
        audio_dec_close();
        audio_dec_wait_closed();
    }
}

// The audio pipeline reports its output started; one that never does must not hold the pipe (and
// with it every player control) for ever: the play ends as a failure the application hears of.
bool wait_output_started()
{
    if (plyr_wait_flg_tmo(PLYR_FLG_SOUND_STARTED, SOUND_START_MS) == 0)
        return true;
    printk("PLYR_SOUND: the audio output did not start");
    iav_audio_decode_stop();
    plyr_post_event(HMSG_PLYR_OPEN_FAILED);
    return false;
}

bool start_decoder(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    audio_dec_set_notify(plyr_dmgr_get_qid());
    iavobj_flush_buffer(c.bobj);
    demux_request(s, SOUND_DMX_FEED, c.initial);
    mw_wait_beep_done();
    iav_audio_decode_setup(&c.setup);
    // The output's prepare drops the frames a stopped sound left behind, a tenth of a second for
    // every few: a start sent before it is done finds the output not ready and is refused.
    if (audio_dec_wait_stopped() < 0) {
        printk("PLYR_SOUND: the audio output is not ready");
        return false;
    }
    // A decoder that refuses to start never reports its output started: nothing to wait for.
    if (iav_audio_decode_start() < 0) {
        printk("PLYR_SOUND: audio decoder refused to start");
        return false;
    }
    if (c.cyc > 0)
        sta_cyc(c.cyc);
    return wait_output_started();
}

void sound_close(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    const uint32_t sub = get_sub(s);
    if (sub < SOUND_SUB_OPENED)
        return;
    mw_wait_beep_done();
    const bool paused = sub == SOUND_SUB_PAUSED ||
                        (sub == SOUND_SUB_SUSPENDED && (c.saved_sub == SOUND_SUB_PLAYING || c.saved_sub == SOUND_SUB_PAUSED));
    if (paused) {
        printk("plyr_sound_close: Already paused. No need to stop anymore");
    } else if (sub != SOUND_SUB_OPENED && wait_stoppable()) {
        iav_audio_decode_stop();
        plyr_wait_flg(PLYR_FLG_SOUND_STOPPED);
        if (audio_dec_wait_stopped() < 0)
            audio_aout_reset();
        iavobj_flush_buffer(c.bobj);
        if (c.cyc > 0)
            stp_cyc(c.cyc);
    }
    audio_dec_close();
    mw_audio_wake_task();
    if (c.cyc > 0 && stp_cyc(c.cyc) == E_OK) {
        del_cyc(c.cyc);
        c.cyc = 0;
    }
    audio_dec_set_notify(-1);
    if (c.bobj > 0)
        iavobj_clear_mem_out(c.bobj);
    demux_request(s, SOUND_DMX_CLOSE, 0);
    if (c.bobj > 0)
        iavobj_delete(c.bobj);
    c.bobj = -1;
    set_sub(s, SOUND_SUB_READY);
    hdmi_audio_idle(c);
}

// The open fails: nothing of it stays (the buffer and a demuxer given back), the pipe stays
// ready and the application hears of it.
void open_failed(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    if (s->d.fc)
        demux_request(s, SOUND_DMX_CLOSE, 0);
    if (c.bobj > 0)
        iavobj_delete(c.bobj);
    c.bobj = -1;
    set_sub(s, SOUND_SUB_READY);
    hdmi_audio_idle(c);
    plyr_post_event(HMSG_PLYR_OPEN_FAILED);
}

void fill_setup(sound_ctrl_t& c, const fmt_sound_t& m)
{
    audio_dec_cfg_t& r = c.setup;
    r = {};
    r.codec_type = uint8_t(m.atype);
    r.pcm_form = 1; // the demuxers feed pieces of whole frames
    if (m.atype == FMT_SND_AAC)
        r.bs_format = uint8_t(m.aac_format);
    r.sample_rate = m.srate;
    r.pp_rate = c.out_rate;
    uint32_t ch = m.channels;
    if (m.atype == FMT_SND_AC3)
        ch = sound_ac3_channels(c.params.b[4], c.params.b[5]);
    r.channels = uint8_t(ch);
    r.dec_param = 128000;
    r.sample_width = 16;
    std::memcpy(r.ac3_bytes, c.params.b, sizeof r.ac3_bytes);
    r.ac3_a = c.params.h[0];
    r.ac3_b = c.params.h[1];
    r.ac3_c = c.params.h[2];
    std::memcpy(r.ac3_words, c.params.w, sizeof r.ac3_words);
    r.ac3_d = c.params.last;
    if (m.atype == FMT_SND_IMA_ADPCM)
        r.adpcm_block_samples = m.spb;
    r.dec_buf_param = c.dec_word;
    r.iav_obj = uint32_t(c.bobj);
}

void open_cmd(plyr_sound_ctx_t* s, mw_arg_t arg)
{
    sound_ctrl_t& c = s->c;
    const auto* req = reinterpret_cast<const sound_open_req_t*>(arg);
    if (!req)
        return;
    const sound_open_req_t r = *req;
    s->d.ops = r.stream;
    c.format_word = r.format_word;
    plyr_mpl_rel(const_cast<sound_open_req_t*>(req));
    if (get_sub(s) != SOUND_SUB_READY) {
        dly_tsk(100);
        plyr_mpl_rel(r.name);
        return;
    }
    fmt_sound_t* m = nullptr;
    mw_format_cmd(FMT_GEN_CACHE_SOUND, a(r.name), a(&m));
    if (m && !m->parsed) {
        const mw_format_impl_t* fmt = nullptr;
        if (plyr_find_format(r.name, c.formats.count, c.formats.ops, &fmt) && fmt) {
            const fmt_media_info_req_t q{fmt, m, int32_t(c.format_word), int32_t(c.format_word)};
            mw_format_cmd(FMT_GEN_MEDIA_INFO, a(&q), 0);
        }
    }
    if (!m || !m->valid) {
        open_failed(s);
        plyr_mpl_rel(r.name);
        return;
    }
    c.media = m;
    const int free_now = VMP_system_cmd(MW_SYS_MPL_CHK, 0xffff, 0);
    const uint32_t frames = sound_buffer_frames(free_now < 0 ? 0 : uint32_t(free_now), c.buf_max, c.reserve);
    // A buffer of no frames feeds nothing: the open fails rather than wait on it.
    c.bobj = frames ? iavobj_create(frames * SOUND_FRAME_BYTES, frames * SOUND_DESC_BYTES) : -1;
    if (c.bobj <= 0) {
        c.bobj = -1;
        open_failed(s);
        plyr_mpl_rel(r.name);
        return;
    }
    const sound_feed_t feed = sound_feed_of(m->atype);
    c.refill = feed.refill;
    c.initial = feed.initial;
    const bool hdmi = plyr_vout0_hdmi();
    c.out_rate = m->srate;
    if (hdmi) {
        const sound_rate_t rate = sound_hdmi_rate(m->srate);
        if (!rate.known)
            printk("unknown samples %d", m->srate);
        c.out_rate = rate.rate;
    }
    fill_setup(c, *m);
    iavobj_flush_buffer(c.bobj);
    m->abits = uint32_t(c.bobj);
    m->aring_base = iavobj_get_bits_start(c.bobj);
    m->aring_limit = iavobj_get_bits_limit(c.bobj) + 1;
    mw_wait_beep_done();
    close_decoder_if_active();
    iav_audio_decode_setup(&c.setup);
    hdmi_audio_open(c, *m);
    mw_audio_wake_task();

    auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
    if (block) {
        block[0] = a(r.name);
        block[1] = c.refill;
        plyr_wait_flg(PLYR_FLG_DEMUX);
        ++s->d.gen;
        plyr_set_flg(PLYR_FLG_DEMUX);
        dly_tsk(17);
        plyr_dmgr_snd(SOUND_DMX_OPEN, s->head.player_id, a(block));
        plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    }
    if (!s->d.fc) {
        audio_dec_close();
        open_failed(s);
        plyr_mpl_rel(r.name);
        return;
    }
    iavobj_set_mem_out(plyr_dmgr_get_qid(), c.bobj, IAVOBJ_MO_DESC, MEM_OUT_FRAMES);
    const T_CCYC cc{.cycatr = TA_HLNG, .exinf = 0, .cychdr = feed_monitor, .cyctim = FEED_PERIOD, .cycphs = 0};
    const ER_ID cyc = acre_cyc(&cc);
    if (cyc > 0)
        c.cyc = int16_t(cyc);
    plyr_dmgr_snd(SOUND_DMX_SYNC, s->head.player_id, 0);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    set_sub(s, SOUND_SUB_OPENED);
    plyr_mpl_rel(r.name);
}

bool refuse_early(uint32_t sub)
{
    if (sub == SOUND_SUB_IDLE) {
        printk("Not in READY state when plyr_sound_trickplay");
        return true;
    }
    if (sub == SOUND_SUB_READY) {
        printk("Not open yet.");
        return true;
    }
    return false;
}

int play_cmd(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    const uint32_t sub = get_sub(s);
    if (refuse_early(sub))
        return 0;
    switch (sub) {
    case SOUND_SUB_OPENED:
        if (!start_decoder(s))
            return -1;
        set_sub(s, SOUND_SUB_PLAYING);
        plyr_post_event(HMSG_PLYR_STARTED);
        break;
    case SOUND_SUB_PAUSED: {
        auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
        if (block) {
            block[0] = c.initial;
            block[1] = 1;
            demux_request(s, SOUND_DMX_FEED_FROM, a(block));
        }
        mw_wait_beep_done();
        if (c.cyc > 0)
            sta_cyc(c.cyc);
        audio_dec_resume();
        if (!wait_output_started())
            return -1;
        set_sub(s, SOUND_SUB_PLAYING);
        break;
    }
    case SOUND_SUB_SUSPENDED:
        if (c.saved_sub == SOUND_SUB_PAUSED)
            c.saved_sub = SOUND_SUB_PLAYING;
        break;
    default: break;
    }
    return 0;
}

int pause_cmd(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    const uint32_t sub = get_sub(s);
    if (refuse_early(sub))
        return 0;
    switch (sub) {
    case SOUND_SUB_OPENED:
        if (!start_decoder(s))
            return -1;
        audio_dec_pause();
        set_sub(s, SOUND_SUB_PAUSED);
        plyr_post_event(HMSG_PLYR_STARTED);
        return 0;
    case SOUND_SUB_PLAYING: {
        if (!wait_stoppable()) {
            printk("PLYR_SOUND: plyr_sound_pause() fail!");
            return -1;
        }
        audio_dec_pause();
        plyr_wait_flg(PLYR_FLG_SOUND_STOPPED);
        set_sub(s, SOUND_SUB_PAUSED);
        if (audio_dec_wait_paused() < 0)
            audio_aout_reset();
        return c.cyc > 0 ? (stp_cyc(c.cyc) == E_OK ? 0 : -1) : 0;
    }
    case SOUND_SUB_SUSPENDED:
        if (c.saved_sub == SOUND_SUB_PLAYING)
            c.saved_sub = SOUND_SUB_PAUSED;
        return 0;
    default: return 0;
    }
}

void stop_cmd(plyr_sound_ctx_t* s)
{
    const uint32_t sub = get_sub(s);
    if (refuse_early(sub))
        return;
    if (sub == SOUND_SUB_OPENED)
        plyr_post_event(HMSG_PLYR_STARTED);
    sound_close(s);
}

void write_result(mw_arg_t out, int value)
{
    if (auto* w = reinterpret_cast<int*>(out))
        *w = value;
}

void resume_after_change(plyr_sound_ctx_t* s)
{
    sound_ctrl_t& c = s->c;
    const uint32_t sub = get_sub(s);
    if (sub == SOUND_SUB_IDLE)
        return;
    if (sub == SOUND_SUB_READY) {
        printk("plyr_sound_vout_changed: Already be in IDLE or READY state");
        return;
    }
    if (sub != SOUND_SUB_SUSPENDED)
        return;
    // The reconfiguration set HDMI back to 48 kHz; an open file's rate goes there again (the
    // output may have become HDMI meanwhile). Also for a file opened and not yet played: its
    // play does not set HDMI up.
    if (c.saved_sub >= SOUND_SUB_OPENED && c.media)
        hdmi_audio_open(c, *c.media);
    if (c.saved_sub == SOUND_SUB_PLAYING)
        audio_dec_resume();
    set_sub(s, c.saved_sub);
}

int go_play(plyr_sound_ctx_t* s)
{
    mw_wait_beep_done();
    mw_audio_set_pll_mode(0);
    mw_audio_wake_task();
    plyr_wait_dsp_idle_once();
    plyr_formats_take(s->c.formats);
    s->c.pipe_state = SOUND_PIPE_PLAY;
    set_sub(s, SOUND_SUB_READY);
    return 0;
}

int go_idle(plyr_sound_ctx_t* s)
{
    mw_wait_beep_done();
    close_decoder_if_active();
    mw_audio_wake_task();
    sound_close(s);
    plyr_formats_give_back(s->c.formats);
    plyr_release_dsp();
    s->c.pipe_state = SOUND_PIPE_IDLE;
    set_sub(s, SOUND_SUB_IDLE);
    return 0;
}

int pipe_control(plyr_sound_ctx_t* s, mw_cmd_t cmd, mw_arg_t arg)
{
    sound_ctrl_t& c = s->c;
    switch (cmd) {
    case SOUND_CTRL_OPEN: open_cmd(s, arg); return 0;
    case SOUND_CTRL_PLAY:
    case SOUND_CTRL_PLAY2: {
        const int r = play_cmd(s);
        write_result(arg, r);
        return r;
    }
    case SOUND_CTRL_PAUSE: {
        const int r = pause_cmd(s);
        write_result(arg, r);
        return r;
    }
    case SOUND_CTRL_STOP:
        stop_cmd(s);
        write_result(arg, 0);
        return 0;
    case SOUND_CTRL_EOS: {
        // The audio decoder says its stream ended also when it is paused or stopped (a display
        // reconfiguration pauses it too): only a playing sound has reached its end. Posting it
        // for a pause told the application the sound had ended and stopped while it waited.
        const uint32_t sub = get_sub(s);
        if (sub == SOUND_SUB_PLAYING) {
            plyr_post_event(HMSG_PLYR_EOS);
            plyr_post_event(HMSG_PLYR_STOPPED);
        }
        return 0;
    }
    case PLYR_CTRL_VOUT_CHANGED:
        dly_tsk(200);
        c.open_pending = 0;
        plyr_stmgr_snd(SOUND_CTRL_VOUT_RESET_DONE, s->head.player_id, arg);
        return 0;
    case SOUND_CTRL_VOUT_RESET_DONE:
        if (c.resets)
            --c.resets;
        if (c.resets == 0 && !c.open_pending)
            resume_after_change(s);
        return 0;
    case PLYR_CTRL_LAYER_CHANGED:
        c.open_pending = 0;
        if (c.resets)
            --c.resets;
        return 0;
    default: return -1;
    }
}

void suspend(plyr_sound_ctx_t* s)
{
    plyr_wait_flg(PLYR_FLG_SOUND);
    const uint32_t sub = s->c.sub_state;
    if (sub != SOUND_SUB_IDLE && sub != SOUND_SUB_SUSPENDED) {
        s->c.saved_sub = sub;
        if (sub == SOUND_SUB_PLAYING)
            audio_dec_pause();
        s->c.sub_state = SOUND_SUB_SUSPENDED;
    }
    plyr_set_flg(PLYR_FLG_SOUND);
}

} // namespace

void plyr_sound_audio_start_cb() { plyr_set_flg(PLYR_FLG_SOUND_STARTED); }
void plyr_sound_audio_done_cb() { plyr_set_flg(PLYR_FLG_SOUND_STOPPED); }

int plyr_sound_ctrl_init(plyr_ctx_head_t* ctx)
{
    sound_ctrl_t& c = sound_of(ctx)->c;
    c = sound_ctrl_t{};
    printk("Player sound pipeline controller ready");
    printk("Playback sound manager ready");
    c.dec_word = DEFAULT_DEC_WORD;
    c.bobj = -1;
    c.params = SOUND_DEC_PARAMS_DEFAULT;
    c.buf_max = ~uint32_t(0);
    c.reserve = 0;
    c.hdmi = PLYR_HDMI_AUDIO_IDLE;
    // The audio pipeline tells the pipe when its output starts and stops.
    plyr_audio_callbacks_register();
    plyr_set_flg(PLYR_FLG_CTRL);
    return 0;
}

int plyr_sound_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_sound_ctx_t* s = sound_of(ctx);
    plyr_wait_flg(PLYR_FLG_CTRL);
    int rval = -1;
    if (!(cmd & PLYR_FAMILY_TRANSIT)) {
        rval = pipe_control(s, cmd & ~0x00ff0000u, arg);
        plyr_set_flg(PLYR_FLG_CTRL);
        return rval;
    }
    const bool to_play = cmd == PLYR_GO_SOUND;
    if (s->c.pipe_state == SOUND_PIPE_IDLE && to_play)
        rval = go_play(s);
    else if (s->c.pipe_state == SOUND_PIPE_PLAY && !to_play)
        rval = go_idle(s);
    if (!(uint32_t(arg) & PLYR_TRANSIT_SILENT))
        plyr_post_event(s->c.pipe_state);
    plyr_set_flg(PLYR_FLG_CTRL);
    return rval;
}

int plyr_sound_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_sound_ctx_t* s = sound_of(ctx);
    sound_ctrl_t& c = s->c;
    switch (cmd) {
    case SOUND_FN_POSITION: {
        // The play position in ms, as the players read it: the output's running counter, not
        // the count of blocks it played.
        uint32_t ms = 0;
        audio_aout_get_counter(&ms);
        return int(ms);
    }
    case PLYR_FN_STATE: {
        plyr_wait_flg(PLYR_FLG_CTRL);
        const int st = c.pipe_state;
        plyr_set_flg(PLYR_FLG_CTRL);
        return st;
    }
    case PLYR_FN_PLAY_STATE: return int(get_sub(s));
    case SOUND_FN_DEC_WORD: c.dec_word = uint32_t(arg); return 0;
    case SOUND_FN_DEC_PARAMS:
        if (const auto* p = reinterpret_cast<const sound_dec_params_t*>(arg))
            c.params = *p;
        return 0;
    case PLYR_FN_ADD_FORMAT: return plyr_formats_add(c.formats, int32_t(arg));
    case PLYR_FN_MAKERNOTE: return -1;
    // The table itself, which the media API hands on to fill the file's record.
    case PLYR_FN_FIND_FORMAT: return plyr_formats_answer(c.formats, arg);
    case PLYR_FN_DSP_BUF: {
        const auto* r = reinterpret_cast<const plyr_dsp_buf_t*>(arg);
        if (!r)
            return -1;
        const uint32_t largest = r->size < 0 ? ~uint32_t(0) : uint32_t(r->size);
        if (r->extra >= largest) {
            printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes", int(r->size), int(r->extra));
            return -1;
        }
        c.buf_max = largest;
        c.reserve = r->extra;
        return 0;
    }
    case PLYR_FN_RESET_BEGIN:
        plyr_wait_flg(PLYR_FLG_CTRL);
        ++c.resets;
        plyr_hdmi_audio_reset(c.hdmi);
        plyr_set_flg(PLYR_FLG_CTRL);
        return 0;
    case PLYR_FN_RECONFIG:
        ++c.resets;
        plyr_hdmi_audio_reset(c.hdmi);
        suspend(s);
        return 0;
    default: return 0;
    }
}
