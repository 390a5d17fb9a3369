// The video pipe's playback engine: opening a movie, starting playback at a time with a second of
// bitstream ahead, the playback operations of each play state, the end of the stream, forced
// stops and the position. Runs in the flow-control task under the control lock.
#include "src/mw/player/plyr_video_play.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/plyr_video_audio.h"
#include "src/mw/player/plyr_video_feed.h"
#include "src/mw/player/plyr_video_scan.h"
#include "src/mw/player/plyr_video_vout.h"

namespace {

constexpr uint32_t NO_TIME = 0xffffffffu;
constexpr int DSP_WAIT_TRIES = 5000;
constexpr int TARGET_POLLS = 5000;
constexpr uint32_t SPEED_NORMAL = 0x100;
constexpr uint32_t DEC_RUNNING = 1;
constexpr uint32_t VIDEO_DESCRIPTORS = 64;
constexpr uint32_t FEED_AHEAD_FRAMES = 4;
constexpr uint32_t FIRST_FEED = 16;
// The memory a movie's bitstream takes at most, whatever the pool offers: a few seconds of the
// camera's highest rate.
constexpr uint32_t MAX_DELAY_MS = 2500;
// Audio is not started this close to the end: it could not meet the picture before it ends.
constexpr uint64_t AUDIO_MIN_AHEAD = 76800;
constexpr RELTIM AUDIO_SETTLE = 30;
// At a play-list entry's boundary: the new entry's sound starts 0.6 s after the shown frame, is
// checked again 0.3 s on, moved 0.1 s ahead when late, and not started at all for an entry that
// leaves less than a second after it.
constexpr uint64_t RESUME_AHEAD = 54000;
constexpr uint64_t RESUME_RECHECK = 27000;
constexpr uint64_t RESUME_LATE = 9000;
constexpr uint64_t ENTRY_MIN_AUDIO = 90000;
constexpr int RESUME_POLLS = 200;
constexpr uint32_t RESUME_FEED = 24;
constexpr uint32_t RESUME_REFEED = 8;
constexpr uint32_t RESUME_SPEED = 0x1000;
constexpr uint32_t PLIST_NORMAL_FEED = 5;

// ---- the demux side, driven by queued requests ---------------------------------------------------

void dmx(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg)
{
    plyr_dmgr_snd(cmd, v->head.player_id, arg);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
}

void dmx_time(plyr_video_ctx_t* v, mw_cmd_t cmd, uint64_t t)
{
    void* b = mw_plyr_mpl_hdlr(8);
    if (!b)
        return;
    std::memcpy(b, &t, sizeof t);
    dmx(v, cmd, reinterpret_cast<mw_arg_t>(b));
}

void resync(plyr_video_ctx_t* v) { dmx(v, PV_DMX_SYNC, 0); }

void set_state(pv_ctrl_t& c, uint32_t s)
{
    plyr_wait_flg(PLYR_FLG_VIDEO_PLAY);
    c.play_state = s;
    plyr_set_flg(PLYR_FLG_VIDEO_PLAY);
}

uint32_t half_frame(const pv_ctrl_t& c) { return c.frame_ticks / 2; }

// ---- the DSP -------------------------------------------------------------------------------------

bool wait_dec(uint32_t want, const char* timeout)
{
    for (int i = 0; i < DSP_WAIT_TRIES; ++i) {
        if (iav_get_dec_state() == want)
            return true;
        dly_tsk(1);
    }
    printk("%s", timeout);
    return false;
}

// The shown time: the DSP counts pictures from the start of a decode, the pipe knows where it
// started.
uint64_t shown(const plyr_video_ctx_t* v)
{
    const pv_ctrl_t& c = v->c;
    if (c.play_state == PV_NONE || c.play_state == PV_READY || !c.decoding)
        return MAX_TIMESTAMP;
    const uint64_t latest = iav_dec_copy().latest_pts;
    if (c.scan_step == 0)
        return c.base_pts + latest;
    // A scan shows one picture a step: the DSP counts pictures, each a step of the movie.
    const uint64_t moved = c.frame_ticks ? latest / c.frame_ticks * c.scan_step : 0;
    if (c.direction)
        return c.base_pts > moved ? c.base_pts - moved : 0;
    return c.base_pts + moved;
}

// A restarted decode shows none of the entry ends fed before it.
void forget_entry_ends(pv_ctrl_t& c)
{
    c.plist_watching = false;
    c.plist_waiting = 0;
    iav_set_pts_notify2(0, 0, 0);
}

void stop_decode(plyr_video_ctx_t* v, int mode)
{
    pv_ctrl_t& c = v->c;
    if (c.play_state == PV_NONE || c.play_state == PV_READY)
        return;
    const uint64_t now = shown(v);
    if (now != MAX_TIMESTAMP)
        c.resume_time = now;
    pv_feed_gen_next();
    forget_entry_ends(c);
    iav_h264_decode_stop(0);
    plyr_wait_dsp_idle();
    (void)mode;
    c.decoding = false;
    iav_set_pts_notify1(0, 0, 0);
    resync(v);
}

void start_decode(plyr_video_ctx_t* v, uint64_t target)
{
    pv_ctrl_t& c = v->c;
    const int vobj = c.vobj;
    const dsp_h264_decode_t rec{c.data_start, iavobj_get_bits_wp(vobj), c.pics_fed, 0, uint32_t(target & 0x7fffffffu),
                                0, 0};
    c.decoding = true;
    iav_h264_decode(&rec);
    wait_dec(DEC_RUNNING, "PLYR_VIDEO: Cannot wait dsp start!!");
}

// Flushes the video object: what the next feed places starts a new decode.
void flush_video(pv_ctrl_t& c)
{
    if (c.vobj > 0)
        iavobj_flush_buffer(c.vobj);
    c.have_start = false;
    c.pics_fed = 0;
    c.pics_total = 0;
}

bool entry_has_audio(const pv_ctrl_t& c, const fmt_movie_t* m) { return c.aobj > 0 && m && m->atype != FMT_ATYPE_NONE; }
bool movie_has_audio(const pv_ctrl_t& c) { return entry_has_audio(c, c.media); }

void stop_audio(plyr_video_ctx_t* v)
{
    if (v->c.audio_on)
        plyr_audio_stop(v);
}

// The movie's sound from the picture's first frame: the demuxer's audio moved there and fed with
// the pictures; the decoder drops what comes before the frame.
void seek_audio(plyr_video_ctx_t* v, uint64_t t)
{
    if (v->c.aobj > 0)
        iavobj_flush_buffer(v->c.aobj);
    dmx_time(v, PV_DMX_SEEK_AV, t);
}

uint32_t frames_per_step(const pv_ctrl_t& c, uint32_t speed)
{
    const fmt_movie_t* m = c.media;
    if (!m || !c.speed_hdlr)
        return 1;
    const uint32_t k = c.speed_hdlr(m->M, m->N, uint32_t(m->N) * m->idr_interval, speed);
    return k ? k : 1;
}

// The output frame period in ticks (the larger of the outputs in use); 30 Hz when unknown.
uint32_t output_period() { return 90000 / 29 + 1; }

// Polls the shown time every tick, up to polls times, until it lies in range; a frame still the
// one shown at start counts only when start was already within near of target. True when met,
// the last time read in now.
bool poll_shown(const plyr_video_ctx_t* v, uint64_t start, uint64_t target, uint64_t near, pv_target_range_t range,
                int polls, uint64_t& now, bool& same_ok)
{
    const uint64_t off = start > target ? start - target : target - start;
    same_ok = start != MAX_TIMESTAMP && off <= near;
    now = MAX_TIMESTAMP;
    for (int i = 0; i < polls; ++i) {
        now = shown(v);
        if (now != MAX_TIMESTAMP && (same_ok || now != start) && now >= range.low && now <= range.high)
            return true;
        dly_tsk(1);
    }
    return false;
}

// Waits until the frame at target is shown: a scan's first pictures may lie before it.
uint64_t wait_target(plyr_video_ctx_t* v, uint64_t start, uint64_t target)
{
    pv_ctrl_t& c = v->c;
    const uint64_t tol = half_frame(c);
    const uint64_t window = std::max<uint64_t>(uint64_t(frames_per_step(c, c.speed)) * c.frame_ticks, output_period());
    const pv_target_range_t range = pv_target_range(target, tol, window, c.speed, c.direction != 0);
    const auto ll = [](uint64_t t) { return static_cast<long long>(t); };
    uint64_t now = MAX_TIMESTAMP;
    bool same_ok = false;
    if (poll_shown(v, start, target, tol, range, TARGET_POLLS, now, same_ok)) {
        printk("PLYR_VIDEO: hit target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d", ll(target),
               ll(range.low), ll(range.high), ll(now), same_ok ? 1 : 0);
        return now;
    }
    printk("PLYR_VIDEO: miss target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d", ll(target),
           ll(range.low), ll(range.high), ll(now), same_ok ? 1 : 0);
    plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
    return now;
}

// Reads the shown time every 17 ticks until it has stood still twice: the DSP holds a picture.
void wait_dsp_pause(const plyr_video_ctx_t* v)
{
    uint64_t before = 0;
    int still = 0;
    for (int i = 0; i < DSP_WAIT_TRIES; ++i) {
        const uint64_t now = shown(v);
        if (now == before && ++still == 2)
            return;
        before = now;
        dly_tsk(17);
    }
    printk("PLYR_VIDEO: Cannot wait dsp pause!!");
}

// Seeks the demux side to t (a key frame at or before it) and feeds the first frames; the time
// the first fed frame stands for, or MAX when nothing could be fed.
uint64_t seek_and_feed(plyr_video_ctx_t* v, uint64_t t, int direction)
{
    pv_ctrl_t& c = v->c;
    flush_video(c);
    dmx(v, PV_DMX_MODE, 1);
    if (t != 0 || direction)
        dmx_time(v, direction ? PV_DMX_SEEK_BWD : PV_DMX_SEEK_FWD, t);
    const uint64_t base = pv_next_feed_time(v);
    dmx(v, direction ? PV_DMX_FEED_BWD : PV_DMX_FEED_FWD, FIRST_FEED);
    if (pv_last_feed_result() < 0)
        return MAX_TIMESTAMP;
    return base;
}

// Normal playback from t; flush restarts the decoder. 0, or -1 when nothing could be fed.
int play_from(plyr_video_ctx_t* v, uint64_t t, bool flush)
{
    pv_ctrl_t& c = v->c;
    const uint64_t start = shown(v);
    pv_feed_gen_next();
    c.direction = 0;
    if (flush)
        c.scan_step = 0;
    uint64_t target = t == 0 ? pv_first_frame(v) : t + c.frame_ticks;
    // In a play list the entry that holds t decides whether there is sound.
    const bool audio = pv_entry_count(v) > 1 ? entry_has_audio(c, pv_entry_media(v, t)) : movie_has_audio(c);
    if (flush) {
        const uint64_t base = seek_and_feed(v, t, 0);
        if (base == MAX_TIMESTAMP) {
            resync(v);
            return -1;
        }
        c.base_pts = base;
        if (audio)
            seek_audio(v, t);
        const uint32_t prefeed = c.frame_ticks ? 90000 / c.frame_ticks : 30;
        printk("PLYR_VIDEO: prefeed %d frames to maintain at least 1 sec bitstreams in buffer", int(prefeed));
        dmx(v, audio ? PV_DMX_FEED : PV_DMX_FEED_FWD, prefeed);
        if (pv_last_feed_result() < 0) {
            resync(v);
            return -1;
        }
    }
    target = std::min(target, pv_stream_end(v));
    bool audio_on = audio && pv_stream_end(v) > target + AUDIO_MIN_AHEAD;
    const uint64_t next_entry = pv_next_entry_start(v, target);
    if (audio_on && next_entry <= target + AUDIO_MIN_AHEAD) {
        printk("PLYR_VIDEO: too close to next plist, skip start audio...next vpts %lld, plst nxt vpts %lld, last vpts "
               "%lld",
               static_cast<long long>(target), static_cast<long long>(next_entry),
               static_cast<long long>(pv_stream_end(v)));
        audio_on = false;
    }
    // The sound fed ahead of a paused picture is no longer the picture's: fed again from it.
    if (audio_on && !flush)
        seek_audio(v, target);
    if (audio_on) {
        audio_dec_wait_stopped();
        plyr_audio_start(v, target);
    }
    const dsp_playback_speed_t speed{uint16_t(SPEED_NORMAL), 0, 0};
    iav_h264_playback_speed(&speed);
    if (!flush) {
        set_video_trick_play(3);
        if (c.play_state == PV_LAST_FED && v->d.eos != 0) {
            c.saved_state = PV_PLAYING;
            resync(v);
            return 0;
        }
    } else {
        start_decode(v, target);
    }
    set_state(c, PV_PLAYING);
    resync(v);
    const uint64_t shown_at = wait_target(v, start, target);
    if (audio_on) {
        // The picture is at the target: the sound the decoder met it with goes out now.
        audio_dec_av_start(uint32_t((shown_at == MAX_TIMESTAMP ? target : shown_at) & 0x7fffffffu));
        if (!pv_audio_wait_started())
            printk("PLYR_VIDEO: audio did not start");
        dly_tsk(AUDIO_SETTLE);
    }
    return 0;
}

// Shows the frame at t and stays paused.
int show_frame(plyr_video_ctx_t* v, uint64_t t)
{
    pv_ctrl_t& c = v->c;
    const uint64_t start = shown(v);
    pv_feed_gen_next();
    c.scan_step = 0;
    if (t == 0)
        c.direction = 0;
    const uint64_t base = seek_and_feed(v, t, 0);
    if (base == MAX_TIMESTAMP) {
        resync(v);
        return -1;
    }
    c.base_pts = base;
    const uint64_t target = std::min(t == 0 ? pv_first_frame(v) : t, pv_stream_end(v));
    start_decode(v, target);
    set_state(c, PV_PAUSED);
    resync(v);
    wait_target(v, start, target);
    set_video_trick_play(2);
    return 0;
}

// Scans from t (0: from the start forward, from the end backward) at speed. With flush the
// decoder restarts: the demuxer feeds the pictures one step apart, the DSP shows one a frame;
// without it the decoder goes on with what it has at the new speed. Waits for the frame after t
// (before it backward). 0, or -1 when nothing could be fed.
int scan(plyr_video_ctx_t* v, uint64_t t, uint32_t speed, bool backward, bool flush)
{
    pv_ctrl_t& c = v->c;
    const uint64_t start = shown(v);
    pv_feed_gen_next();
    c.direction = backward ? 1 : 0;
    const uint32_t k = frames_per_step(c, speed);
    const fmt_movie_t* m = c.media;
    const uint64_t first = pv_first_frame(v), end = pv_stream_end(v);
    const pv_scan_target_in_t in{t,     c.frame_ticks, first, end, backward, flush, k, m ? m->M : 0u,
                                 double(c.frame_ticks), m && m->gop_phase};
    const uint64_t target = pv_scan_target(in);
    int32_t fed = 0;
    if (flush) {
        flush_video(c);
        dmx(v, PV_DMX_MODE, k);
        const uint64_t from = backward ? (t == 0 ? end : std::min(t, end)) : t;
        if (backward || t != 0)
            dmx_time(v, backward ? PV_DMX_SEEK_BWD : PV_DMX_SEEK_FWD, from);
        const uint64_t base = pv_next_feed_time(v);
        dmx(v, backward ? PV_DMX_FEED_BWD : PV_DMX_FEED_FWD, backward ? 32 : 16);
        if (pv_last_feed_result() < 0) {
            resync(v);
            return -1;
        }
        c.base_pts = std::max(std::min(base, end), first);
        c.scan_step = uint64_t(k) * c.frame_ticks;
        fed = int32_t(c.pics_fed);
    }
    const dsp_playback_speed_t rec{uint16_t(speed), 0, uint8_t(backward ? 1 : 0)};
    iav_h264_playback_speed(&rec);
    const uint32_t state = backward ? PV_SCAN_BWD : PV_SCAN_FWD;
    if (flush) {
        start_decode(v, target);
        set_state(c, state);
    } else {
        set_video_trick_play(3);
        if (c.play_state == PV_LAST_FED)
            c.saved_state = state;
        else
            set_state(c, state);
    }
    resync(v);
    if (flush && v->d.eos != 0 && pv_scan_too_short(m ? m->mode : 0u, fed)) {
        if (backward) {
            printk("PLYR_VIDEO: BWD scan vno = 1 after flushed, skip wait target vpts");
            VMP_system_cmd(MW_SYS_WAIT_LINE1, 0xf, 100);
        } else {
            printk("PLYR_VIDEO: FWD scan vno = 1 after flushed, skip wait target vpts");
        }
        return 0;
    }
    wait_target(v, start, target);
    return 0;
}

// From normal play to a forward scan: the sound stops; faster than normal the decoder restarts
// from the shown frame, at or below it the DSP holds its picture and goes on at the new speed.
int to_scan_fwd(plyr_video_ctx_t* v, uint32_t speed)
{
    pv_ctrl_t& c = v->c;
    stop_audio(v);
    if (speed > SPEED_NORMAL) {
        stop_decode(v, 1);
        return scan(v, c.resume_time, speed, false, true);
    }
    set_video_trick_play(2);
    wait_dsp_pause(v);
    return scan(v, shown(v), speed, false, false);
}

// Waits until the frame audio resumes at is shown (within 32 frames after it); a frame that does
// not come within 200 ticks has the demux side feed 24 frames, and the wait goes on as for a
// target at the fastest speed.
uint64_t wait_resume(plyr_video_ctx_t* v, uint64_t start, uint64_t target)
{
    pv_ctrl_t& c = v->c;
    constexpr uint64_t SLACK = 100;
    const uint64_t low = target > SLACK ? target - SLACK : 0, high = target + 32ull * c.frame_ticks + SLACK;
    const auto ll = [](uint64_t t) { return static_cast<long long>(t); };
    uint64_t now = MAX_TIMESTAMP;
    bool same_ok = false;
    if (poll_shown(v, start, target, SLACK, {low, high}, RESUME_POLLS, now, same_ok)) {
        printk("PLYR_VIDEO: hit resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld.", ll(target), ll(low),
               ll(high), ll(now));
        return now;
    }
    printk("PLYR_VIDEO: miss resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld. feed video", ll(target),
           ll(low), ll(high), ll(now));
    plyr_dmgr_snd(PV_EV_BITS_UPDATE, v->head.player_id, RESUME_FEED);
    const uint32_t speed = c.speed;
    c.speed = RESUME_SPEED;
    now = wait_target(v, start, target);
    c.speed = speed;
    return now;
}

void restore_saved_state(pv_ctrl_t& c)
{
    if (c.play_state == PV_LAST_FED)
        set_state(c, c.saved_state);
}

// Re-aligns the sound at the boundary of two play-list entries: the new entry's sound starts a
// little after the shown frame, in step with the picture, unless the entry is too short for it.
void resync_audio(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    const auto ll = [](uint64_t t) { return static_cast<long long>(t); };
    const uint64_t now = shown(v);
    uint64_t resume = now + RESUME_AHEAD;
    // The entry after the one now starting (the shown frame may still be the old entry's last).
    const uint64_t next = pv_next_entry_start(v, now + c.frame_ticks);
    if (!c.audio_on || next <= resume + ENTRY_MIN_AUDIO) {
        pv_feed_gen_next();
        if (c.direction == 0) {
            if (c.aobj > 0)
                iavobj_flush_buffer(c.aobj);
            printk("PLYR_VIDEO: Start fake resume a...");
            dmx_time(v, PV_DMX_SEEK_V, resume);
        }
        if (c.aobj > 0)
            iavobj_flush_buffer(c.aobj);
        resync(v);
        restore_saved_state(c);
        printk("PLYR_VIDEO: No audio, do not need to force pause and resume audio...");
        printk("audio %d, resume pts %lld, nxt pts %lld", int(c.audio_on), ll(resume), ll(next));
        c.audio_on = 0;
        return;
    }
    printk("PLYR_VIDEO: force pause resume audio start. resume pts %lld, nxt_vpts %lld", ll(resume), ll(next));
    c.audio_on = 0;
    audio_dec_pause();
    pv_feed_gen_next();
    if (c.aobj > 0)
        iavobj_flush_buffer(c.aobj);
    dmx_time(v, PV_DMX_SEEK_AV, resume);
    restore_saved_state(c);
    resync(v);
    plyr_dmgr_snd(PV_EV_BITS_UPDATE, v->head.player_id, RESUME_REFEED);
    audio_dec_wait_stopped();
    // A second look: the frame shown may already have passed the resume frame.
    const uint64_t later = shown(v) + RESUME_RECHECK;
    if (later > resume && next <= later + ENTRY_MIN_AUDIO) {
        printk("PLYR_VIDEO: Skip audio in second check... cut vpts %lld, nxt vpts %lld", ll(later), ll(next));
        if (c.aobj > 0)
            iavobj_flush_buffer(c.aobj);
        mw_audio_wake_task();
        return;
    }
    if (later > resume) {
        printk("PLYR_VIDEO: Change resume vpts from %lld to %lld. (cur %lld)", ll(resume), ll(later), ll(shown(v)));
        resume = later;
    }
    if (next > resume + ENTRY_MIN_AUDIO) {
        plyr_audio_start(v, resume);
        const uint64_t cur = shown(v);
        printk("PLYR_VIDEO: audio resume pts %lld, cur vpts %lld", ll(resume), ll(cur));
        if (cur != MAX_TIMESTAMP && cur > resume)
            resume = cur + RESUME_LATE;
        const uint64_t at = wait_resume(v, cur, resume);
        // The picture is at the resume frame: the sound meets it there.
        audio_dec_av_start(uint32_t((at == MAX_TIMESTAMP ? resume : at) & 0x7fffffffu));
        if (!pv_audio_wait_started())
            printk("PLYR_VIDEO: audio did not start");
        c.audio_on = 1;
    } else {
        printk("PLYR_VIDEO: Skip audio in second check...");
        if (c.aobj > 0)
            iavobj_flush_buffer(c.aobj);
        mw_audio_wake_task();
    }
    printk("PLYR_VIDEO: force pause resume audio end ...");
}

// Normal play, or normal play whose last frames are all fed.
bool playing(const pv_ctrl_t& c)
{
    return c.play_state == PV_PLAYING || (c.play_state == PV_LAST_FED && c.saved_state == PV_PLAYING);
}

// Asks the DSP interface to report when the last frame of an entry, at time, is shown.
int watch_entry_end(plyr_video_ctx_t* v, uint32_t time)
{
    pv_ctrl_t& c = v->c;
    const uint64_t now = shown(v);
    // The shown frame may be the last of the entry just ended: the entry after it counts.
    if (now == MAX_TIMESTAMP || time > pv_next_entry_start(v, now + c.frame_ticks) + 100)
        return 0;
    c.resume_time = time;
    const uint32_t window = std::max(output_period(), c.frame_ticks);
    const uint64_t rel = time > c.base_pts ? time - c.base_pts : 0;
    iav_set_pts_notify2(uint32_t(rel), window, 1);
    c.plist_watching = true;
    return 0;
}

// The end of a play-list entry: time 0 when its last frame is shown (the sound is re-aligned for
// the next entry), else the time of that frame, watched for in normal play.
int plist_eos(plyr_video_ctx_t* v, const uint32_t* rec)
{
    pv_ctrl_t& c = v->c;
    const uint32_t time = rec[0], mode = rec[1];
    if (time == 0) {
        if (c.play_state == PV_NONE) {
            printk("PLYR_VIDEO: state is IDLE, skip IAV PLIST EOS.");
            return 0;
        }
        iav_set_pts_notify2(0, 0, 0);
        c.plist_watching = false;
        const uint64_t now = shown(v);
        const fmt_movie_t* next = pv_entry_media(v, pv_next_entry_start(v, now == MAX_TIMESTAMP ? 0 : now));
        if (playing(c))
            c.audio_on = entry_has_audio(c, next) ? 1 : 0;
        // The old entry's sound is done: what the decoder still holds of it is not the new one's.
        if (playing(c))
            resync_audio(v);
        // The next entry's end that waited, now watched for.
        while (c.plist_waiting > 0 && !c.plist_watching) {
            const uint32_t t = c.plist_times[0];
            std::copy(c.plist_times + 1, c.plist_times + c.plist_waiting, c.plist_times);
            --c.plist_waiting;
            if (playing(c))
                watch_entry_end(v, t);
        }
        return 0;
    }
    if (mode != PLIST_NORMAL_FEED || !playing(c))
        return 0;
    // The feed runs seconds ahead of the picture: an entry shorter than that ends on the demux
    // side before the one before it has been shown. Its end waits for the watch to be free.
    if (c.plist_watching) {
        if (c.plist_waiting < PLYR_SEGMENTS_MAX)
            c.plist_times[c.plist_waiting++] = time;
        return 0;
    }
    return watch_entry_end(v, time);
}

void post_stopped(bool forced)
{
    plyr_post_event(HMSG_PLYR_STOPPED);
    if (forced)
        plyr_post_event(HMSG_PLYR_FORCED_STOP);
}

int end_of_stream(plyr_video_ctx_t* v, const uint32_t* rec)
{
    pv_ctrl_t& c = v->c;
    const uint32_t time = rec ? rec[0] : NO_TIME;
    if (time == NO_TIME) {
        if (c.play_state >= PV_PLAYING && (c.play_state <= PV_SCAN_BWD || c.play_state == PV_LAST_FED)) {
            stop_audio(v);
            stop_decode(v, 0);
            set_state(c, PV_STOPPED);
        }
        return 0;
    }
    // Time 0 without a mode is the watch's word that the last frame is shown; with a mode it is
    // the demux side's end at the first frame, as a backward scan reaches it.
    const uint32_t mode = rec ? rec[1] : 0;
    if (time == 0 && mode == 0) {
        if (c.play_state != PV_LAST_FED)
            return 0;
        // The decoder first: it gives its last picture when told, and the sound's fade must not
        // hold the picture back.
        stop_decode(v, 0);
        stop_audio(v);
        set_state(c, PV_STOPPED);
        plyr_post_event(HMSG_PLYR_EOS);
        plyr_post_event(HMSG_PLYR_STOPPED);
        return 0;
    }
    if (c.play_state < PV_READY || c.play_state == PV_LAST_FED || c.play_state == PV_SUSPENDED ||
        c.play_state == PV_STOPPED)
        return 0;
    c.resume_time = time;
    c.watch_target = time;
    c.watch_window = std::max(output_period(), c.frame_ticks);
    // The DSP counts from the decode's start: in normal play the movie time, in a scan the
    // pictures, the last one being the last announced.
    const uint64_t rel = c.scan_step == 0 ? (time > c.base_pts ? time - c.base_pts : 0)
                                          : uint64_t(c.pics_total > 0 ? c.pics_total - 1 : 0) * c.frame_ticks;
    c.saved_state = c.play_state;
    set_state(c, PV_LAST_FED);
    iav_set_pts_notify1(uint32_t(rel), c.watch_window, 1);
    // A last frame already on the screen before the watch was set would never be reported.
    const iav_dec_copy_t& dec = iav_dec_copy();
    if (c.decoding && dec.decoded_pic_number > 0 && uint64_t(dec.latest_pts) + c.watch_window >= rel && !c.paused_at_end) {
        iav_set_pts_notify1(0, 0, 0);
        auto* b = static_cast<uint32_t*>(mw_plyr_mpl_hdlr(8));
        if (b) {
            b[0] = 0;
            b[1] = 0;
            plyr_stmgr_snd(PV_CTRL_EOS, v->head.player_id, reinterpret_cast<mw_arg_t>(b));
        }
    }
    return 0;
}

int force_stop(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    if (c.play_state == PV_STOPPED) {
        printk("PLYR_VIDEO: Already force stop, please wait.");
        return -1;
    }
    printk("PLYR_VIDEO: plyr_video_error_force_stop. Current state %d", int(c.play_state));
    stop_decode(v, 0);
    set_state(c, PV_STOPPED);
    stop_audio(v);
    post_stopped(true);
    return 0;
}

void delete_objects(pv_ctrl_t& c)
{
    if (c.vobj > 0)
        iavobj_delete(c.vobj);
    if (c.aobj > 0)
        iavobj_delete(c.aobj);
    c.vobj = c.aobj = -1;
}

// The bitstream objects of the first movie of a play mode, sized from the memory the pool has.
bool make_objects(pv_ctrl_t& c)
{
    uint32_t mem = std::min(iav_mpl_max_free(), c.dsp_max);
    const uint32_t reserve[4] = {0xc0000, 0x80000, 0x80000, 0x100000};
    for (int i = 0; i < 4; ++i)
        if (c.reserve[i])
            mem = mem > reserve[i] ? mem - reserve[i] : 0;
    mem = mem > 0x400 + c.reserve_extra ? mem - 0x400 - c.reserve_extra : 0;
    constexpr uint32_t RATE = 2072376;
    uint32_t delay = uint32_t(uint64_t(mem) * 10 / RATE * 100);
    delay = std::min(delay, MAX_DELAY_MS);
    printk("player FIFO delay %d ms", int(delay));
    c.fifo_size = delay * 1875 & ~8191u;
    c.fill_threshold = c.fifo_size / 10 * 9;
    if (c.fifo_size == 0)
        return false;
    c.vobj = iavobj_create(c.fifo_size, VIDEO_DESCRIPTORS * uint32_t(sizeof(bits_info_t)));
    c.aobj = pv_audio_object(delay);
    return c.vobj > 0;
}

// A picture of another size starts unzoomed, centred.
void take_picture_size(pv_ctrl_t& c)
{
    const fmt_movie_t* m = c.media;
    if (!m || !m->width || (m->width == c.pic_w && m->height == c.pic_h))
        return;
    c.pic_w = m->width;
    c.pic_h = m->height;
    c.pan_x = c.pic_w / 2;
    c.pan_y = c.pic_h / 2;
    c.zoom_pct = 100;
}

int open_movie(plyr_video_ctx_t* v, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    const auto* r = reinterpret_cast<const mw_arg_t*>(arg);
    auto* name = r ? reinterpret_cast<char16_t*>(r[0]) : nullptr;
    if (c.play_state == PV_NONE) {
        dly_tsk(100);
        plyr_mpl_rel(name);
        return 0;
    }
    if (!name)
        return -1;
    c.reconfig_pending = 1;
    if (c.play_state == PV_NO_MOVIE || c.vobj <= 0) {
        plyr_stop_dec_wait_idle();
        c.decoding = false;
        if (c.vobj <= 0 && !make_objects(c)) {
            printk("PLYR_VIDEO: no memory for the bitstream");
            plyr_mpl_rel(name);
            return -1;
        }
        c.speed = SPEED_NORMAL;
        c.resume_time = 0;
        c.frame_ticks = 0;
        c.direction = 0;
    } else if (c.decoding) {
        stop_decode(v, 0);
    }
    std::memcpy(c.name, name, sizeof c.name);
    c.name[PLYR_NAME_UNITS - 1] = 0;
    fmt_movie_t* m = nullptr;
    mw_format_cmd(FMT_GEN_CACHE_MOVIE, reinterpret_cast<mw_arg_t>(c.name), reinterpret_cast<mw_arg_t>(&m));
    c.media = m;
    take_picture_size(c);
    flush_video(c);
    if (c.aobj > 0)
        iavobj_flush_buffer(c.aobj);
    const dsp_h264_decode_setup_t setup{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint32_t(c.vobj), 0, 1};
    iav_h264_decode_setup(&setup);
    iavobj_set_notify(plyr_dmgr_get_qid(), c.vobj, FEED_AHEAD_FRAMES);
    pv_feed_gen_next();
    dmx(v, PV_DMX_OPEN, reinterpret_cast<mw_arg_t>(name));
    set_state(c, PV_READY);
    resync(v);
    c.resume_time = 0;
    c.audio_on = 0;
    c.frame_ticks = 0;
    if (v->d.cur) {
        // A play list's picture is its first entry's.
        c.media = v->d.seg[0].info;
        take_picture_size(c);
        const int f = mw_format_cmd(FMT_GEN_TICKS_PER_FRAME, 0, reinterpret_cast<mw_arg_t>(c.media));
        c.frame_ticks = f > 0 ? uint32_t(f) : 3003;
    }
    if (v->d.cur && c.media) {
        plyr_video_check_rates(v);
        pv_audio_settings(v);
        plyr_video_setup_outputs(v);
        if (entry_has_audio(c, pv_audio_media(v))) {
            // The demuxer places the sound in the decoder's pieces: the decoder is set up first.
            mw_wait_beep_done();
            if (audio_dec_is_active()) {
                audio_dec_wait_stopped();
                audio_dec_close();
                audio_dec_wait_closed();
            }
            iav_audio_decode_setup(&c.audio_cfg);
            mw_audio_wake_task();
        }
        pv_hdmi_audio_rate(v, c.audio_cfg.sample_rate);
    }
    if (!v->d.cur || !v->d.fctx || !c.media || !c.media->valid) {
        // A file no registered format plays: the application hears of it, nothing waits.
        printk("PLYR_VIDEO: cannot open the movie");
        force_stop(v);
        return -1;
    }
    if (c.notify)
        plyr_post_event(HMSG_PLYR_WINDOWS_SET);
    return 0;
}

// ---- the playback operations -----------------------------------------------------------------------

enum : int { OP_301 = 301, OP_STEP = 303, OP_STOP = 304, OP_FORWARD = 310, OP_BACKWARD = 311, OP_PAUSE = 312,
             OP_JUMP = 320, OP_ENTRY = 322 };

uint64_t jump_time(const plyr_video_ctx_t* v, uint32_t ms)
{
    const pv_ctrl_t& c = v->c;
    uint64_t t = uint64_t(ms) * 90;
    t = std::max<uint64_t>(t, c.frame_ticks);
    return std::min(t, pv_stream_end(v));
}

int op_ready(plyr_video_ctx_t* v, int op, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    int r = 0;
    switch (op) {
    case OP_FORWARD:
        r = uint32_t(arg) == SPEED_NORMAL ? play_from(v, c.resume_time, true) : scan(v, c.resume_time, uint32_t(arg), false, true);
        break;
    case OP_BACKWARD:
        r = scan(v, c.resume_time, uint32_t(arg), true, true);
        break;
    case OP_PAUSE:
    case OP_STEP:
        r = show_frame(v, c.resume_time);
        break;
    case OP_JUMP:
        c.resume_time = jump_time(v, uint32_t(arg));
        break;
    case OP_ENTRY:
        if (arg != 0)
            r = -1;
        else
            c.resume_time = pv_first_frame(v) + c.frame_ticks;
        break;
    default:
        break;
    }
    c.saved_state = c.play_state;
    plyr_post_event(HMSG_PLYR_STARTED);
    return r;
}

// A stop while a movie runs or holds a picture: the stream ends as at an end of all ones.
int stop_to_end(plyr_video_ctx_t* v)
{
    const uint32_t all[2] = {NO_TIME, 0};
    return end_of_stream(v, all);
}

// From a picture held or moving to a scan at another speed or the other way: the decoder stopped
// where it is and restarted from there.
int rescan(plyr_video_ctx_t* v, uint32_t speed, bool backward)
{
    pv_ctrl_t& c = v->c;
    stop_audio(v);
    stop_decode(v, 1);
    return scan(v, c.resume_time, speed, backward, true);
}

int op_scanning(plyr_video_ctx_t* v, int op, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    const bool backward = c.direction != 0;
    switch (op) {
    case OP_FORWARD:
    case OP_BACKWARD: {
        const bool back = op == OP_BACKWARD;
        if (uint32_t(arg) == SPEED_NORMAL && !back) {
            stop_decode(v, 1);
            return play_from(v, c.resume_time, true);
        }
        if (c.same_speed && back == backward) {
            printk(back ? "BWD scan 0x%x to BWD scan 0x%x, same speed, do nothing."
                        : "FWD scan 0x%x to FWD scan 0x%x, same speed, do nothing.",
                   unsigned(c.speed), unsigned(arg));
            return 0;
        }
        return rescan(v, uint32_t(arg), back);
    }
    case OP_PAUSE:
        set_video_trick_play(2);
        wait_dsp_pause(v);
        if (c.play_state == PV_LAST_FED)
            c.saved_state = PV_PAUSED;
        else
            set_state(c, PV_PAUSED);
        return 0;
    case OP_STOP:
        return stop_to_end(v);
    case OP_JUMP:
        stop_decode(v, 1);
        c.resume_time = jump_time(v, uint32_t(arg));
        return scan(v, c.resume_time, c.speed, backward, true);
    default:
        return 0;
    }
}

int op_playing(plyr_video_ctx_t* v, int op, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    switch (op) {
    case OP_FORWARD:
        return uint32_t(arg) == SPEED_NORMAL ? 0 : to_scan_fwd(v, uint32_t(arg));
    case OP_BACKWARD:
        return rescan(v, uint32_t(arg), true);
    case OP_PAUSE:
        set_video_trick_play(2);
        stop_audio(v);
        if (c.play_state == PV_LAST_FED) {
            c.saved_state = PV_PAUSED;
            c.paused_at_end = true;
        } else {
            set_state(c, PV_PAUSED);
        }
        return 0;
    case OP_STOP: {
        const uint32_t all[2] = {NO_TIME, 0};
        c.saved_state = PV_PLAYING;
        return end_of_stream(v, all);
    }
    case OP_JUMP:
        stop_audio(v);
        c.resume_time = jump_time(v, uint32_t(arg));
        stop_decode(v, 1);
        c.resume_time = jump_time(v, uint32_t(arg));
        return play_from(v, c.resume_time, true);
    default:
        return 0;
    }
}

int op_paused(plyr_video_ctx_t* v, int op, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    switch (op) {
    case OP_FORWARD:
        if (uint32_t(arg) == SPEED_NORMAL) {
            c.paused_at_end = false;
            if (c.scan_step == 0 && c.direction == 0)
                return play_from(v, shown(v), false);
            // A picture held in a scan or after a step back: the decoder starts again there.
            stop_decode(v, 1);
            return play_from(v, c.resume_time, true);
        }
        return rescan(v, uint32_t(arg), false);
    case OP_BACKWARD:
        return rescan(v, uint32_t(arg), true);
    case OP_STEP:
        set_video_trick_play(4);
        return 0;
    case OP_STOP:
        return stop_to_end(v);
    case OP_JUMP:
        stop_decode(v, 1);
        c.resume_time = jump_time(v, uint32_t(arg));
        return show_frame(v, c.resume_time);
    default:
        dly_tsk(50);
        return 0;
    }
}

int do_op(plyr_video_ctx_t* v, int op, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    c.result = 0;
    if (op == OP_FORWARD || op == OP_BACKWARD) {
        const auto s = uint32_t(arg);
        c.slowed = c.speed > SPEED_NORMAL && s <= SPEED_NORMAL;
        c.same_speed = s == c.speed;
        c.speed = s;
    }
    uint32_t state = c.play_state == PV_LAST_FED ? c.saved_state : c.play_state;
    if (c.play_state == PV_STOPPED) {
        if (op == OP_JUMP || op == OP_ENTRY || op == OP_STEP)
            state = PV_PAUSED;
        else if (op == OP_FORWARD && c.direction == 1)
            state = c.saved_state;
        else if (op == OP_BACKWARD && c.direction == 0)
            state = c.saved_state;
        else if (op == OP_PAUSE)
            c.result = -1;
        else
            state = PV_NONE;
        if (op == OP_PAUSE || op == OP_STOP || op == OP_301)
            state = PV_NONE;
    }
    int r = 0;
    switch (state) {
    case PV_READY:
        r = op_ready(v, op, arg);
        break;
    case PV_PLAYING:
        r = op_playing(v, op, arg);
        break;
    case PV_PAUSED:
        r = op_paused(v, op, arg);
        break;
    case PV_SCAN_FWD:
    case PV_SCAN_BWD:
        r = op_scanning(v, op, arg);
        break;
    default:
        dly_tsk(50);
        break;
    }
    if (state != PV_NONE || c.result == 0)
        c.result = r;
    if (op == OP_STOP)
        pv_close_movie(v, arg != 0);
    return c.result;
}

int control_op(mw_cmd_t cmd)
{
    switch (cmd) {
    case PV_CTRL_OP_301:
        return OP_301;
    case PV_CTRL_FORWARD:
        return OP_FORWARD;
    case PV_CTRL_BACKWARD:
        return OP_BACKWARD;
    case PV_CTRL_PAUSE:
        return OP_PAUSE;
    case PV_CTRL_STEP:
        return OP_STEP;
    case PV_CTRL_STOP:
        return OP_STOP;
    case PV_CTRL_JUMP:
        return OP_JUMP;
    case PV_CTRL_ENTRY:
        return OP_ENTRY;
    default:
        return 0;
    }
}

} // namespace

void pv_bits_fed(plyr_video_ctx_t* v, uint32_t data_start, uint32_t pictures)
{
    pv_ctrl_t& c = v->c;
    c.pics_total += pictures;
    if (c.decoding) {
        if (pictures) {
            iavobj_notify_decode_bits(c.vobj, data_start, pictures);
        } else {
            // Bytes that hold no picture (the end-of-stream unit) move the DSP's write position only.
            const dsp_decode_bits_update_t rec{data_start, iavobj_get_bits_wp(c.vobj), 0};
            dsp_cmd_decode_bits_update(&rec);
        }
        return;
    }
    if (!c.have_start) {
        c.data_start = data_start;
        c.have_start = true;
    }
    c.pics_fed += pictures;
}

uint32_t pv_play_state_locked(plyr_video_ctx_t* v)
{
    plyr_wait_flg(PLYR_FLG_VIDEO_PLAY);
    const uint32_t s = v->c.play_state;
    plyr_set_flg(PLYR_FLG_VIDEO_PLAY);
    return s;
}

int pv_pipe_cmd(plyr_video_ctx_t* v, mw_cmd_t cmd, mw_arg_t arg)
{
    pv_ctrl_t& c = v->c;
    if (const int op = control_op(cmd))
        return do_op(v, op, arg);
    switch (cmd) {
    case PV_CTRL_OPEN: {
        const int r = open_movie(v, arg);
        return r;
    }
    case PV_CTRL_EOS: {
        auto* rec = reinterpret_cast<uint32_t*>(arg);
        uint32_t copy[2] = {NO_TIME, 0};
        if (rec) {
            copy[0] = rec[0];
            copy[1] = rec[1];
            plyr_mpl_rel(rec);
        }
        return end_of_stream(v, copy);
    }
    case PV_CTRL_PLIST_EOS: {
        const auto* rec = reinterpret_cast<const uint32_t*>(arg);
        const uint32_t copy[2] = {rec ? rec[0] : 0u, rec ? rec[1] : 0u};
        if (rec)
            plyr_mpl_rel(const_cast<uint32_t*>(rec));
        return rec ? plist_eos(v, copy) : 0;
    }
    case PV_CTRL_ERROR:
    case PV_CTRL_AUDIO_ERROR:
        return force_stop(v);
    case PLYR_CTRL_VOUT_CHANGED:
        dly_tsk(200);
        c.reconfig_pending = 0;
        plyr_stmgr_snd(PV_CTRL_VOUT_RESUME, v->head.player_id, 0);
        return 0;
    case PV_CTRL_VOUT_RESUME:
        if (c.reset_count > 0)
            --c.reset_count;
        if (c.reset_count == 0 && c.play_state == PV_SUSPENDED) {
            // The output may have become HDMI (or stopped being it) while suspended.
            pv_hdmi_audio_rate(v, c.audio_cfg.sample_rate);
            set_state(c, c.saved_state);
            if (c.saved_state == PV_PLAYING)
                play_from(v, c.saved_time, true);
            else if (c.saved_state == PV_PAUSED || c.saved_state == PV_STOPPED)
                show_frame(v, std::min(std::max<uint64_t>(c.saved_time, c.frame_ticks), pv_stream_end(v)));
        }
        return 0;
    case PLYR_CTRL_LAYER_CHANGED:
        c.reconfig_pending = 0;
        if (c.reset_count > 0)
            --c.reset_count;
        return 0;
    case PV_CTRL_RESIZE:
        plyr_mpl_rel(reinterpret_cast<void*>(arg));
        return 0;
    default:
        return 0;
    }
}

void pv_close_movie(plyr_video_ctx_t* v, bool keep)
{
    pv_ctrl_t& c = v->c;
    if (c.play_state > PV_NO_MOVIE && c.play_state != PV_CLOSED_KEEP) {
        if (c.play_state != PV_READY && c.play_state != PV_STOPPED && c.play_state != PV_SUSPENDED)
            printk("PLYR_VIDEO: Close at error state %d", int(c.play_state));
        pv_feed_gen_next();
        dmx(v, PV_DMX_CLOSE, 0);
        resync(v);
        set_state(c, PV_CLOSED_KEEP);
    }
    stop_audio(v);
    pv_hdmi_audio_idle(v);
    if (!keep && c.play_state != PV_NO_MOVIE && c.play_state != PV_NONE) {
        plyr_stop_dec_wait_idle();
        c.decoding = false;
        iavobj_clear_notify(c.vobj);
        delete_objects(c);
        set_state(c, PV_NO_MOVIE);
    }
}

bool pv_is_paused(plyr_video_ctx_t* v)
{
    const pv_ctrl_t& c = v->c;
    if (c.play_state == PV_PAUSED)
        return true;
    if (c.play_state != PV_LAST_FED || c.saved_state != PV_PAUSED)
        return false;
    const uint64_t now = shown(v);
    const uint64_t low = c.watch_window > c.watch_target ? 0 : c.watch_target - c.watch_window;
    return now < low || now > uint64_t(c.watch_target) + c.watch_window;
}

int pv_position_ms(plyr_video_ctx_t* v)
{
    const pv_ctrl_t& c = v->c;
    uint64_t t = 0;
    if (c.play_state == PV_STOPPED)
        t = c.direction ? pv_first_frame(v) : pv_stream_end(v);
    else if (c.play_state == PV_SUSPENDED)
        t = c.saved_time;
    else if (c.play_state == PV_READY)
        t = c.resume_time;
    else {
        t = shown(v);
        if (t == MAX_TIMESTAMP)
            t = c.resume_time;
    }
    return int(t / 90);
}

void pv_suspend(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    const uint32_t s = c.play_state;
    if (s != PV_NONE && s != PV_NO_MOVIE && s != PV_CLOSED_KEEP && s != PV_SUSPENDED) {
        const uint64_t now = shown(v);
        c.saved_time = now == MAX_TIMESTAMP ? c.resume_time : now;
        if (s != PV_LAST_FED)
            c.saved_state = s;
        c.saved_speed = c.speed;
        if (s != PV_READY) {
            stop_audio(v);
            stop_decode(v, 1);
            set_state(c, PV_SUSPENDED);
        }
    }
    plyr_stop_dec_wait_idle();
    c.decoding = false;
}

int pv_state_func_more(plyr_video_ctx_t*, mw_cmd_t, mw_arg_t) { return -1; }
