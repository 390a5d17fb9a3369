// The movie mux manager's movie side: the set-up of a movie context from a recording's
// parameters, the movie handler of the "Recorder Mux Manager" task, and the opening, feeding,
// splitting, pausing and closing of the files of a recording.
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_storagemon.h"
#include "src/mw/mw_stream.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_mux_thm.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_params.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t FILE_WAIT_MS = 10000;
constexpr uint32_t FRAME_TYPE_I = 1;
constexpr mw_cmd_t PLIST_GET_NAME = 0xbd000037u;
constexpr uint32_t FEED_FLUSH = 0x80000000u;
constexpr int MUX_BUSY = -2;
constexpr int MUX_IO = -1;
constexpr int MUX_EOS = -6;
constexpr int MUX_SIZE = -3;
constexpr int MUX_INDEX = -4;
constexpr int MUX_TIME = -5;
constexpr uint32_t NO_MONITOR = 0xff;
// A descriptor walk never looks further than the largest ring holds.
constexpr uint32_t WALK_MAX = 60000;

mmgr_movie_ctx_t& movie_ctx(mw_mmgr_inst_t* in) { return *static_cast<mmgr_movie_ctx_t*>(in->ctx); }

FLGPTN idle_bit(const mmgr_movie_ctx_t& m) { return m.stream_id == 1 ? MMGR_FLAG_STREAM1_IDLE : MMGR_FLAG_STREAM0_IDLE; }
FLGPTN file_bit(const mmgr_movie_ctx_t& m) { return m.stream_id == 1 ? MMGR_FLAG_STREAM1_FILE : MMGR_FLAG_STREAM0_FILE; }

void copy_name(char16_t (&dst)[MMGR_NAME_UNITS], const char16_t* src)
{
    std::fill(std::begin(dst), std::end(dst), u'\0');
    for (int i = 0; src && src[i] && i < MMGR_NAME_UNITS - 1; ++i)
        dst[i] = src[i];
}

void monitors_off(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (!m.monitors_on)
        return;
    const mmgr_rec_link_t& r = link_of(in);
    if (r.storage_mon != NO_MONITOR)
        mw_monitor_cmd(MW_MON_STOP, r.storage_mon, 0);
    if (m.bitrate_mode == 2 && r.rate_mon != NO_MONITOR)
        mw_monitor_cmd(MW_MON_STOP, r.rate_mon, 0);
    m.monitors_on = 0;
}

void monitors_on(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    const mmgr_rec_link_t& r = link_of(in);
    if (r.storage_mon != NO_MONITOR) {
        const mw_storagemon_start_t arg{m.storage_reserve_kb, m.movie.vbits, int32_t(m.stream_impl)};
        mw_monitor_cmd(MW_MON_START, r.storage_mon, reinterpret_cast<mw_arg_t>(&arg));
    }
    if (m.bitrate_mode == 2 && r.rate_mon != NO_MONITOR)
        mw_monitor_cmd(MW_MON_START, r.rate_mon, reinterpret_cast<mw_arg_t>(&m.movie.p_source));
    m.monitors_on = 1;
}

// Appends the closed file to the current play list. Without one configured the append fails:
// the recording goes on.
void plist_append(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    char16_t plist[MMGR_NAME_UNITS] = {};
    const bool after_first = m.split_marker != 0;
    if (mw_playlist_cmd(PLIST_GET_NAME, reinterpret_cast<mw_arg_t>(plist), MMGR_NAME_UNITS) < 0 ||
        VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist), reinterpret_cast<mw_arg_t>(m.movie.fname),
                         after_first ? 0 : 1, after_first ? 6 : 1, 0) < 0)
        printk("MMGR: play list append of %s failed", narrow_name(m.movie.fname).text);
}

// The video-mode class a stream-0 file name carries: the link's, or else the movie's video format
// code (the AVCHD database keeps one format per play list by it).
uint32_t name_class(mw_mmgr_inst_t* in)
{
    const uint32_t set = link_of(in).file_obj;
    return set ? set : fmt_ts_video_format_code(&movie_ctx(in).movie);
}

// The names of a new file of stream 0 or 1 (with its temporary and corresponding names);
// MMGR_OK, or the error result.
int make_names(mw_mmgr_inst_t* in, uint32_t flags)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    std::fill(std::begin(mv.fname), std::end(mv.fname), u'\0');
    if (m.stream_id == 0) {
        if (dmf_create_file(DMF_VR_MOVIE, m.ext, mv.fname, MMGR_NAME_UNITS, flags) < 0)
            return MMGR_ERR_NAME;
    } else if (m.stream_id == 1) {
        if (VMP_dmf_get_cur_file(DMF_VR_MOVIE, m.cor_name, MMGR_NAME_UNITS) < 0 ||
            dmf_create_file(DMF_VR_MOVIE, u"MP4", mv.fname, MMGR_NAME_UNITS, flags) < 0)
            return MMGR_ERR_NAME;
    } else {
        printk("Unknown stream id %d", int(m.stream_id));
        return MMGR_ERR_STORAGE;
    }
    if (in->fmt->func && in->fmt->func(FMT_FUNC_IDX_FILES, 0) == 0) {
        std::fill(std::begin(mv.idx_fname), std::end(mv.idx_fname), u'\0');
        if (dmf_get_tmp_file(mv.idx_fname, MMGR_NAME_UNITS, mv.fname) < 0)
            return MMGR_ERR_NAME;
    }
    if (in->fmt->func && in->fmt->func(FMT_FUNC_COMPANION, 0) == 0) {
        // The companion is named after the new file: source first, the name written second.
        std::fill(std::begin(m.cor_name), std::end(m.cor_name), u'\0');
        // The buffer's capacity goes with it: the AVCHD database builds nothing past it.
        if (VMP_dmf_get_cor_file(DMF_VR_MOVIE, 2, mv.fname, reinterpret_cast<mw_arg_t>(m.cor_name), MMGR_NAME_UNITS) < 0)
            return MMGR_ERR_NAME;
    }
    return MMGR_OK;
}

// After a failed muxer open: the empty file the name stands for is made once and deleted.
void delete_name(const fmt_stream_ref_t& s, char16_t (&name)[MMGR_NAME_UNITS])
{
    if (!name[0])
        return;
    if (s.ops && s.ctx && s.ops->open(s.ctx, name, u"w") >= 0)
        s.ops->close(s.ctx);
    VMP_dmf_del_file(DMF_VR_MOVIE, name);
}

// Everything a movie context holds goes back, the context too. The recorder learns it from
// instance bit 0x200 and the stream's idle bit, set only once the file is closed: a waiter woken
// by them may look at the card at once.
void teardown(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    in->state = MMGR_ST_IDLE;
    const bool file_open = m.closed == 0 && m.file_open;
    m.closed = 1;
    stream_fn(m.movie.p_source, MW_STREAM_FN_SPEED_OFF);
    if (in->fctx && in->fctx->inst && in->fmt) {
        m.movie.vdts = m.movie.adts = MAX_TIMESTAMP;
        in->fmt->close(in->fctx);
    }
    if (file_open && m.movie.p_source.ops && m.movie.p_source.ctx)
        m.movie.p_source.ops->close(m.movie.p_source.ctx);
    m.file_open = 0;
    wait_free(m.movie.p_source, m.movie.fname);
    wait_free(m.stream2, m.cor_name);
    release_stream(m.stream2);
    release_stream(m.movie.p_source);
    release_index(m);
    release_format(in);
    const ID inst_flag = link_of(in).inst_flag;
    const FLGPTN idle = idle_bit(m);
    rel_movie_context(in);
    if (inst_flag > 0)
        set_flg(inst_flag, MMGR_INST_DONE);
    recorder_set_flags(idle);
}

// The muxer's operations and a format context on the movie record; false when either is missing.
bool take_format(mw_mmgr_inst_t* in)
{
    return take_movie_format(in, movie_ctx(in)) == take_format_result::ok;
}

// The file stream after the muxer opened it: the write-speed check on, its threshold, the
// stream's file-open mark.
void file_opened(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    m.file_open = 1;
    stream_fn(m.movie.p_source, MW_STREAM_FN_SPEED_ON);
    if (m.movie.p_source.ops && m.movie.p_source.ops->set_param)
        m.movie.p_source.ops->set_param(m.movie.p_source.ctx, MW_STREAM_SPEED_THRESHOLD, m.avg_bitrate / 8);
    recorder_set_flags(file_bit(m));
}

// Opens the first file of a recording (state 1).
int open_first(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    in->state = MMGR_ST_WRITING;
    if (!take_format(in)) {
        printk("MMGR: no muxer for format %d", int(m.format_id));
        teardown(in);
        return MMGR_ERR_MUXER;
    }
    const mw_stream_ops_t* ops = stream_ops(m.stream_impl);
    if (!ops) {
        printk("MMGR: no stream implementation %d", int(m.stream_impl));
        teardown(in);
        return MMGR_ERR_STORAGE;
    }
    if (is_file_stream(ops)) {
        if (mw_get_cur_freespace() == 0) {
            printk("MMGR: No storage present");
            // The context goes back with everything else: kept, two such starts would leave no
            // context for the next recording.
            teardown(in);
            return MMGR_ERR_STORAGE;
        }
        m.movie.p_source = {ops, mw_stream_ctx_alloc()};
        if (const mw_stream_ops_t* ops2 = m.stream2_impl != m.stream_impl ? stream_ops(m.stream2_impl) : nullptr)
            m.stream2 = {ops2, mw_stream_ctx_alloc()};
        if (!m.movie.p_source.ctx) {
            detect_dmf_fail_in_video_rec(in);
            return MMGR_ERR_IO;
        }
        const uint32_t flags = m.stream_id == 0 ? name_class(in) << 16 : 2;
        if (const int r = make_names(in, flags); r != MMGR_OK) {
            detect_dmf_fail_in_video_rec(in);
            return r;
        }
    } else {
        m.movie.p_source = {ops, mw_stream_ctx_alloc()};
        char16_t name[MMGR_NAME_UNITS] = u"TAVB0001.";
        for (int i = 0; m.ext[i] && i < 5; ++i)
            name[9 + i] = m.ext[i];
        copy_name(m.movie.fname, name);
    }
    if (mmgr_open_muxer(in) < 0) {
        printk("MMGR: muxer open failed");
        char16_t name[MMGR_NAME_UNITS];
        copy_name(name, m.movie.fname);
        const fmt_stream_ref_t file = m.movie.p_source;
        const bool file_stream = is_file_stream(file.ops);
        post_rec_event(in, MMGR_REC_EV_FILE_FAIL);
        if (file_stream) {
            // The name is made and deleted before the stream context goes back with the rest.
            mw_stream_t* probe_ctx = mw_stream_ctx_alloc();
            delete_name({file.ops, probe_ctx}, name);
            if (probe_ctx)
                mw_stream_ctx_free(probe_ctx);
        }
        detect_dmf_fail_in_video_rec(in);
        return MMGR_ERR_MUXER;
    }
    m.closed = 0;
    file_opened(in);
    return MMGR_OK;
}

// Ends the open file: the muxer writes its index, the file joins the play list, the stream
// closes. The decode times must already be ended.
int close_file(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    stream_fn(m.movie.p_source, MW_STREAM_FN_SPEED_OFF);
    m.closed = 1;
    const int r = in->fmt->close(in->fctx);
    if (r < 0)
        printk("MMGR: muxer close failed %d", r);
    plist_append(in);
    if (m.file_open && m.movie.p_source.ops && m.movie.p_source.ctx)
        m.movie.p_source.ops->close(m.movie.p_source.ctx);
    m.file_open = 0;
    wait_free(m.movie.p_source, m.movie.fname);
    return r;
}

// The end of a recording (step 7, state 2): the file closed and everything given back.
void finish(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    m.split_mode = 0;
    m.movie.vdts = m.movie.adts = MAX_TIMESTAMP;
    close_file(in);
    release_index(m);
    wait_free(m.stream2, m.cor_name);
    release_stream(m.stream2);
    release_stream(m.movie.p_source);
    release_format(in);
    set_inst_flag(in, MMGR_INST_DONE);
    recorder_set_flags(idle_bit(m));
    recorder_wait_flags(file_bit(m), FILE_WAIT_MS);
    in->state = MMGR_ST_IDLE;
    rel_movie_context(in);
}

// The frames a muxer fed leave the objects in the task's release step: the audio it peeked past
// joins the count of audio frames to drop.
void account_audio(mmgr_movie_ctx_t& m)
{
    if (m.audio_to_drop != MMGR_NO_AUDIO_DROP)
        m.audio_to_drop += m.movie.apeek;
    m.movie.apeek = 0;
}

int feed(mw_mmgr_inst_t* in, int flush, uint32_t n)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    const mw_arg_t count = mw_arg_t(n | (flush ? FEED_FLUSH : 0));
    int r = in->fmt->process(in->fctx, FMT_OP_FORWARD, count, 0);
    account_audio(m);
    while (n == MMGR_DRAIN && r == MUX_BUSY) {
        dly_tsk(100);
        r = in->fmt->process(in->fctx, FMT_OP_FORWARD, count, 0);
        account_audio(m);
    }
    return r;
}

// A recording that cannot go on into its next file (no names for it) ends there.
int end_recording(mw_mmgr_inst_t* in, int result)
{
    monitors_off(in);
    teardown(in);
    return result;
}

// The decode times a new file of a recording starts at: the picture at 0, the sound at the
// distance it kept from the picture.
void start_decode_times(mmgr_movie_ctx_t& m)
{
    fmt_movie_t& mv = m.movie;
    mv.vdts = m.video_present ? 0 : MAX_TIMESTAMP;
    mv.adts = mv.atype ? uint64_t(std::max<int64_t>(m.av_dts_dis, 0)) : MAX_TIMESTAMP;
}

// Opens the muxer on the next file of a recording (at a split or a resume) and marks the file
// open. A muxer that does not open ends the recording: the recorder hears of it and the empty
// file made for the name goes again. what names the moment in the log (none: not logged).
int open_next_file(mw_mmgr_inst_t* in, const char* what)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    m.closed = 0;
    if (mmgr_open_muxer(in) < 0) {
        if (what)
            printk("MMGR: muxer open failed at a %s", what);
        post_rec_event(in, MMGR_REC_EV_FILE_FAIL);
        monitors_off(in);
        char16_t name[MMGR_NAME_UNITS];
        copy_name(name, m.movie.fname);
        delete_name(m.movie.p_source, name);
        teardown(in);
        return MMGR_ERR_MUXER;
    }
    file_opened(in);
    return MMGR_OK;
}

// Separate files on pause: the pause ends the file as a split does, and the resume opens the
// next one. The sound restarts with the picture at the resume, so the distance between them at
// the pause is what the new file starts the sound at, as after a split.
void close_at_pause(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    if (m.split_count < 0xff)
        ++m.split_count;
    // The muxer ended both streams at the pause's end of stream: their times are those the
    // written frames fill.
    if (m.video_present && mv.atype && mv.srate)
        m.av_dts_dis = int64_t(double(mv.vcfno) * mv.vdelta) - int64_t(double(mv.acfno) * mv.frmsz_a * 90000.0 / mv.srate);
    mv.vdts = mv.adts = MAX_TIMESTAMP;
    close_file(in);
    m.split_marker = 1;
    mv.vdts_off = mv.adts_off = mv.pts_off = 0;
    m.dropped_time = 0;
}

// The end of stream or an I/O error met by a feed: what was written stays playable. Writing, the
// recording ends with its file; closing for a pause, the pause is reached.
int stream_ended(mw_mmgr_inst_t* in, int result)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->start_cmd == MMGR_MSG_START)
        monitors_off(in);
    if (in->state == MMGR_ST_WRITING) {
        finish(in);
    } else if (in->state == MMGR_ST_CLOSING) {
        // A seamless pause keeps the file open; with separate files on pause it is closed.
        link_of(in).writing = 0;
        link_of(in).paused_time = uint64_t(m.dropped_frames * m.vdur) + m.dropped_time;
        if (link_of(in).pause_separate) {
            close_at_pause(in);
            m.dropped_frames = 0;
        } else {
            m.dropped_frames = 0;
            mmgr_ext_pause_waits(in);
        }
        recorder_set_flags(MMGR_FLAG_PAUSE_DRAINED);
        printk("MMGR Paused: adts=%lld pri_ctx->movie->vcfno=%d %d", (long long)m.movie.adts, int(m.movie.vcfno),
               int(m.movie.acfno));
    }
    return result;
}

// The frames fed into the file a split opened may end the stream too: a stop that falls on the
// split ends the recording in the new file, or no later message would ever close it and the
// stop would wait out the mux manager's idle mark.
int split_fed(mw_mmgr_inst_t* in, int r)
{
    if (r == MUX_IO)
        return stream_ended(in, MMGR_ERR_IO);
    if (r == MUX_EOS)
        return stream_ended(in, MMGR_OK);
    return MMGR_SPLIT;
}

// Splits in mode 3: the file ends, a new one opens under a new name with restarted time stamps,
// and the frames that wait are fed into it.
int split_restart(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    SYSTIM t0{};
    get_tim(&t0);
    m.split_count = 1;
    if (mv.vdts != MAX_TIMESTAMP && mv.adts != MAX_TIMESTAMP) {
        m.av_dts_dis = int64_t(mv.vdts) - int64_t(mv.adts);
        printk("adts=%lld vdts=%lld av_dts_dis=%d ", (long long)mv.adts, (long long)mv.vdts, int(m.av_dts_dis));
    }
    const uint64_t old_vdts = mv.vdts == MAX_TIMESTAMP ? 0 : mv.vdts;
    for (uint32_t i = 0; i < m.n_ext; ++i)
        mv.misc[i].mpts = mv.misc[i].mpts > old_vdts ? mv.misc[i].mpts - old_vdts : 0;
    mv.vdts = mv.adts = MAX_TIMESTAMP;
    close_file(in);
    stream_fn(mv.p_source, MW_STREAM_FN_SPEED_ON);
    if (const int r = make_names(in, name_class(in) << 16); r != MMGR_OK)
        return end_recording(in, r);
    printk("PRIMARY_STREAM filename:%s", narrow_name(mv.fname).text);
    start_decode_times(m);
    mv.vdts_off = mv.pts_off = 0;
    mv.adts_off = 0;
    mv.first_pts = mv.vpts = mv.vpts_anchor = 0;
    m.dropped_time = 0;
    m.split_marker = 0;
    m.last_ts = m.prev_ts = 0;
    if (const int r = open_next_file(in, "split"); r != MMGR_OK)
        return r;
    SYSTIM t1{};
    get_tim(&t1);
    const uint32_t frame_ms = m.time_scale ? m.ticks * 1000 / m.time_scale : 0;
    const uint32_t more = frame_ms ? uint32_t(systim_to_ms(t1) - systim_to_ms(t0)) / frame_ms : 0;
    const int r = feed(in, 0, n == MMGR_DRAIN ? n : n + more);
    post_app(MMGR_APP_AUTO_SPLIT);
    return split_fed(in, r);
}

// Splits in mode 2: as mode 3, but the time goes on across the files, which a play list chains.
int split_chain(mw_mmgr_inst_t* in, uint32_t n, int cond)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    printk("@@Autosplit[%d]: %d  Condition: %d", int(m.stream_id), int(m.split_count), cond);
    if (m.split_count == 1)
        m.split_marker = 1;
    if (++m.split_count > MMGR_MAX_SPLITS) {
        monitors_off(in);
        detect_dmf_fail_in_video_rec(in);
        return MMGR_ERR_MUXER;
    }
    if (mv.vdts != MAX_TIMESTAMP && mv.adts != MAX_TIMESTAMP)
        m.av_dts_dis = int64_t(mv.vdts) - int64_t(mv.adts);
    printk("adts=%lld vdts=%lld", (long long)mv.adts, (long long)mv.vdts);
    const uint64_t old_vdts = mv.vdts == MAX_TIMESTAMP ? 0 : mv.vdts;
    mv.vdts = mv.adts = MAX_TIMESTAMP;
    m.dropped_time += uint64_t(m.dropped_frames * m.vdur);
    close_file(in);
    stream_fn(mv.p_source, MW_STREAM_FN_SPEED_ON);
    m.split_marker = 2;
    const uint32_t flags = m.stream_id == 0 ? (name_class(in) << 16) + 1 : 3;
    if (const int r = make_names(in, flags); r != MMGR_OK)
        return end_recording(in, r);
    mv.vdts_off = old_vdts;
    start_decode_times(m);
    for (uint32_t i = 0; i < m.n_ext; ++i)
        mv.misc[i].mpts = mv.misc[i].mpts > old_vdts ? mv.misc[i].mpts - old_vdts : 0;
    printk("movie->vdts_off = %lld , movie->av_dts_dis = %d", (long long)mv.vdts_off, int(m.av_dts_dis));
    if (const int r = open_next_file(in, nullptr); r != MMGR_OK)
        return r;
    const int r = feed(in, 0, n);
    post_app(MMGR_APP_AUTO_SPLIT);
    return split_fed(in, r);
}

// Pending frames of the video object, oldest first, with their place in the ring.
template <class F>
void walk_video(const mmgr_movie_ctx_t& m, F&& visit)
{
    const int obj = int(m.movie.vbits);
    const iavobj_t* o = iavobj_get(obj);
    if (!o)
        return;
    const uint32_t n = std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), WALK_MAX);
    for (uint32_t i = 1; i <= n; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (!d || bits_info_no_data(*d))
            return;
        if (!visit(*d))
            return;
    }
}

bool is_i_frame(const bits_info_t& d) { return (d.len_type & 7) == FRAME_TYPE_I; }

// The audio frames that go with the video frames dropped so far.
void adjust_audio_drop(mmgr_movie_ctx_t& m)
{
    if (m.audio_to_drop == MMGR_NO_AUDIO_DROP || m.adur <= 0)
        return;
    const auto want = uint32_t(double(m.dropped_frames) * m.vdur / m.adur);
    if (want > m.audio_dropped) {
        m.audio_to_drop += want - m.audio_dropped;
        m.audio_dropped = want;
    }
}

struct mutex_guard {
    explicit mutex_guard(int32_t id) : id_(id)
    {
        if (id_ > 0)
            loc_mtx(id_);
    }
    ~mutex_guard()
    {
        if (id_ > 0)
            unl_mtx(id_);
    }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

  private:
    int32_t id_;
};

// State 0: the pre-record buffer stays within its limits and starts with an I frame.
void prerec_keep_limits(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    const mmgr_rec_link_t& r = link_of(in);
    const int vobj = int(m.movie.vbits);
    const int aobj = int(m.movie.abits);
    if (!m.limits_ready) {
        const int32_t vd = iavobj_get_desc_size(vobj);
        m.vdesc_limit = vd > 0 ? uint32_t(std::max<int32_t>(vd / 16 - 60, 0)) : 0;
        const int32_t ad = aobj > 0 ? iavobj_get_desc_size(aobj) : 0;
        m.adesc_limit = ad > 0 ? uint32_t(std::max<int32_t>(ad / 16 - 120, 0)) : 0;
        m.limits_ready = 1;
    }
    mutex_guard lock(r.mutex);
    bool first_found = false;
    bool drop = false;
    walk_video(m, [&](const bits_info_t& d) {
        if (is_dropped(d))
            return true;
        first_found = true;
        const iavobj_t* vo = iavobj_get(vobj);
        const iavobj_t* ao = aobj > 0 ? iavobj_get(aobj) : nullptr;
        const auto vpend = uint32_t(vo ? std::max(vo->filled, 0) : 0);
        const auto apend = uint32_t(ao ? std::max(ao->filled, 0) : 0);
        drop = (r.unsaved_video_max && uint32_t(iavobj_check_unsaved_size(vobj)) > r.unsaved_video_max) ||
               (ao && r.unsaved_audio_max && uint32_t(iavobj_check_unsaved_size(aobj)) > r.unsaved_audio_max) ||
               (m.vdesc_limit && vpend > m.vdesc_limit) || (ao && m.adesc_limit && apend > m.adesc_limit) ||
               !is_i_frame(d);
        return false;
    });
    if (!first_found)
        return;
    bool at_i = !drop;
    if (drop) {
        bool first = true;
        walk_video(m, [&](bits_info_t& d) {
            if (is_dropped(d))
                return true;
            if (!first && is_i_frame(d)) {
                at_i = true;
                return false;
            }
            first = false;
            d.pts = MMGR_TAKEN_MARK;
            ++m.dropped_frames;
            return true;
        });
        adjust_audio_drop(m);
    }
    const uint8_t bit = m.stream_id == 1 ? 0x10 : 0x01;
    if (uint8_t* s = in->pool->rec.starts_at_i)
        *s = uint8_t(at_i ? *s | bit : *s & ~bit);
}

int on_start(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->state != MMGR_ST_IDLE)
        return MMGR_OK;
    if (link_of(in).prerec_on && link_of(in).prerec_ms > 0)
        mmgr_prerec_trim(in);
    in->start_cmd = MMGR_MSG_START;
    recorder_clear_flags(idle_bit(m));
    in->state = MMGR_ST_ARMED;
    if (m.stream_id == 0)
        mmgr_keep_preview(in->pool);
    return MMGR_OK;
}

int on_pause(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->state != MMGR_ST_WRITING)
        return MMGR_OK;
    recorder_wait_flags(file_bit(m), FILE_WAIT_MS);
    in->state = MMGR_ST_CLOSING;
    recorder_set_flags(MMGR_FLAG_PAUSE_DRAINED);
    return mmgr_movie_process(0, MMGR_DRAIN, in);
}

// A stop while paused: everything goes at once.
int on_stop(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->state == MMGR_ST_IDLE) {
        set_inst_flag(in, MMGR_INST_DONE);
        return MMGR_OK;
    }
    if (in->state != MMGR_ST_CLOSING)
        return MMGR_OK;
    monitors_off(in);
    if (m.movie.vbits) {
        iavobj_clear_notify(int(m.movie.vbits));
        iavobj_clear_mem_out(int(m.movie.vbits));
    }
    teardown(in);
    recorder_set_flags(MMGR_FLAG_PAUSE_DRAINED);
    return MMGR_OK;
}

} // namespace

int detect_dmf_fail_in_video_rec(mw_mmgr_inst_t* inst)
{
    printk("detect_dmf_fail_in_video_rec");
    if (!inst || inst->ctx_type != MMGR_CTX_MOVIE)
        return -1;
    teardown(inst);
    return 0;
}

uint32_t mmgr_prerec_trim(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    const mmgr_rec_link_t& r = link_of(in);
    if (!m.ticks || !r.prerec_ms)
        return 0;
    const uint32_t rate = m.time_scale / m.ticks + 1;
    // An IDR interval of 0 is an IDR at every GOP, as the DSP codes it.
    const uint32_t gop = std::max<uint32_t>(m.movie.idr_interval, 1) * m.movie.N;
    if (!gop)
        return 0;
    // Only the walk and the marks are under the lock, and the walk does not sleep: the DSP keeps
    // appending to the same objects, and the engine waits on the same mutex.
    mutex_guard lock(r.mutex);
    uint32_t pending = 0;
    bool seen_i = false;
    walk_video(m, [&](const bits_info_t& d) {
        if (is_dropped(d))
            return true;
        seen_i = seen_i || is_i_frame(d);
        pending += seen_i ? 1 : 0;
        return true;
    });
    if (pending < gop)
        return 0;
    uint32_t excess = pending - gop;
    uint32_t periods = 0;
    while (uint64_t(excess) * 1000 / rate > r.prerec_ms && excess >= gop) {
        excess -= gop;
        ++periods;
    }
    if (!periods)
        return 0;
    uint32_t dropped = 0;
    walk_video(m, [&](bits_info_t& d) {
        if (is_dropped(d))
            return true;
        if (is_i_frame(d)) {
            if (periods == 0)
                return false;
            --periods;
        }
        d.pts = MMGR_TAKEN_MARK;
        ++dropped;
        return true;
    });
    m.dropped_frames += dropped;
    adjust_audio_drop(m);
    return dropped;
}

namespace {

// A resume after a seamless pause goes on in the open file. The muxer marked both streams ended
// when it met the pause's end of stream, and would close the file at its next call: the decode
// times run on instead from the frames the file holds, the first picture after the pause follows
// the last one written (the pause left out of the timeline), and the file is open again for the
// next pause, which takes its mark.
void resume_in_file(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    const auto next = int64_t(double(mv.vcfno) * mv.vdelta);
    walk_video(m, [&](const bits_info_t& d) {
        if (is_dropped(d) || fmt_check_frame_desc(&d) != mv.vstream_id)
            return true;
        const uint64_t vpts = mv.vpts;
        const int64_t rel = fmt_mux_calc_pts(&mv, d.pts);
        mv.vpts = vpts;
        mv.pts_off = uint64_t(rel - next - int64_t((mv.M ? mv.M - 1 : 0) * mv.vdelta));
        return false;
    });
    mv.vdts = m.video_present ? uint64_t(next) : MAX_TIMESTAMP;
    if (mv.atype && mv.srate)
        mv.adts = uint64_t(uint32_t(double(mv.acfno) * mv.frmsz_a * 90000.0 / mv.srate)) + mv.adts_shift;
    else if (!mv.atype)
        mv.adts = MAX_TIMESTAMP;
    printk("pri_ctx->movie->pts_off = %lld movie->vdts=%lld movie->adts=%lld", (long long)mv.pts_off,
           (long long)mv.vdts, (long long)mv.adts);
    recorder_set_flags(file_bit(m));
}

// The resume after a pause that closed its file: a new file, as a split makes one, whose times
// start at its first frame; the EXT tasks start again with the picture, so do their tracks.
int open_after_pause(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    stream_fn(mv.p_source, MW_STREAM_FN_SPEED_ON);
    // A stream that is no card file keeps its one name.
    const uint32_t flags = m.stream_id == 0 ? (name_class(in) << 16) + 1 : 3;
    if (const int r = is_file_stream(mv.p_source.ops) ? make_names(in, flags) : MMGR_OK; r != MMGR_OK)
        return end_recording(in, r);
    start_decode_times(m);
    mv.first_pts = mv.vpts = mv.vpts_anchor = 0;
    for (uint32_t i = 0; i < m.n_ext; ++i)
        mv.misc[i].mpts = 0;
    m.last_ts = m.prev_ts = 0;
    if (const int r = open_next_file(in, "resume"); r != MMGR_OK)
        return r;
    printk("MMGR resumed in a new file: %s", narrow_name(mv.fname).text);
    return MMGR_OK;
}

} // namespace

int mmgr_movie_process(int flush, uint32_t n, mw_mmgr_inst_t* in)
{
    if (!in || in->ctx_type != MMGR_CTX_MOVIE || !in->ctx)
        return MMGR_OK;
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->state == MMGR_ST_ARMED) {
        if (const int r = open_first(in); r != MMGR_OK)
            return r;
    }
    if (!flush && !m.monitors_on && in->state != MMGR_ST_RESUME && in->start_cmd == MMGR_MSG_START &&
        is_file_stream(m.movie.p_source.ops))
        monitors_on(in);
    if (in->state == MMGR_ST_RESUME) {
        if (!m.closed)
            resume_in_file(in);
        else if (const int r = open_after_pause(in); r != MMGR_OK)
            return r;
        in->state = MMGR_ST_WRITING;
        link_of(in).writing = 1;
    }
    const int r = feed(in, flush, n);
    int result = MMGR_OK;
    switch (r) {
    case MUX_IO:
        result = MMGR_ERR_IO;
        break;
    case MUX_EOS:
        break;
    case MUX_SIZE:
    case MUX_INDEX:
    case MUX_TIME:
        if (m.split_mode == MMGR_SPLIT_RESTART)
            return split_restart(in, n);
        if (m.split_mode == MMGR_SPLIT_CHAIN)
            return split_chain(in, n, r);
        post_rec_event(in, r == MUX_INDEX ? MMGR_REC_EV_INDEX_LIMIT : MMGR_REC_EV_FILE_FAIL);
        return MMGR_OK;
    default:
        return MMGR_OK;
    }
    return stream_ended(in, result);
}

int recmux_movie_func(uint32_t code, uintptr_t arg, mw_mmgr_slot_t* slot)
{
    if (!slot || !slot->inst || !slot->inst->ctx)
        return MMGR_OK;
    mw_mmgr_inst_t* in = slot->inst;
    if (in->ctx_type == MMGR_CTX_IMAGE)
        return mmgr_image_func(code, arg, in);
    if (in->ctx_type != MMGR_CTX_MOVIE)
        return MMGR_OK;
    mmgr_movie_ctx_t& m = movie_ctx(in);
    switch (code) {
    case MMGR_MSG_STOP_ON_I:
        if (in->fmt && in->fctx && in->fmt->set) {
            if (const int r = in->fmt->set(in->fctx, MW_FMT_SET_ISO_CUT_GOP, arg); r < 0)
                printk("mmgr_set_force_stop_on_i %d error: %d", int(arg), r);
        }
        return MMGR_OK;
    case MMGR_MSG_START:
        return on_start(in);
    case MMGR_MSG_RESUME:
        if (in->state == MMGR_ST_CLOSING)
            in->state = MMGR_ST_RESUME;
        return MMGR_OK;
    case MMGR_MSG_PAUSE:
        return on_pause(in);
    case MMGR_MSG_EDITOR:
        printk("MMGR: EDITOR mode forbidden!");
        return MMGR_OK;
    case MMGR_MSG_STOP:
        return on_stop(in);
    case MMGR_MSG_RELEASE:
        release_index(m);
        rel_movie_context(in);
        return MMGR_OK;
    case MMGR_MSG_SPLIT:
        if (m.stream_id == 0)
            m.movie.max_vcfno = 0;
        return MMGR_OK;
    case MMGR_MSG_VIDEO_READY: {
        const auto n = uint32_t(arg);
        if (in->state == MMGR_ST_IDLE) {
            if (n == MMGR_DRAIN)
                recorder_set_flags(MMGR_FLAG_PREREC_DRAINED);
            else
                prerec_keep_limits(in);
            return MMGR_OK;
        }
        if (in->state == MMGR_ST_CLOSING)
            return MMGR_OK;
        // A DSP that showed no picture yet at the start: the recording's first pictures.
        if (m.stream_id == 0 && link_of(in).thm_rows == 0)
            mmgr_keep_preview(in->pool);
        return mmgr_movie_process(0, n, in);
    }
    case MMGR_MSG_PREVIEW_READY:
        if (m.stream_id == 0 && (in->state == MMGR_ST_ARMED || in->state == MMGR_ST_WRITING))
            mmgr_keep_preview(in->pool);
        return MMGR_OK;
    default:
        return MMGR_OK;
    }
}

bool mmgr_movie_index(mw_mmgr_inst_t* in, uint32_t kind)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    const mw_index_ops_t* io = nullptr;
    m.idx_ctx = mw_index_alloc_context();
    if (!m.idx_ctx || mw_index_cmd(MW_INDEX_GET_IMPL, kind, reinterpret_cast<mw_arg_t>(&io)) < 0 || !io) {
        release_index(m);
        return false;
    }
    mv.idx_ops = io;
    mv.idx = m.idx_ctx;
    mv.idx_buf = reinterpret_cast<uintptr_t>(m.work_buf);
    std::memset(m.work_buf, 0, MMGR_WORK_BUF_SIZE);
    return true;
}

mw_mmgr_inst_t* mmgr_init_movie(mw_mmgr_pool_t* pool, const rec_movie_info_t* info,
                                std::span<const rec_av_ext_track_t> ext_tracks)
{
    if (!info)
        return nullptr;
    mw_mmgr_inst_t* in = mw_mmgr_get_movie_context(pool);
    if (!in)
        return nullptr;
    if (!mmgr_movie_index(in, info->index_kind)) {
        printk("mmgr_init_movie: no index implementation %d", int(info->index_kind));
        rel_movie_context(in);
        return nullptr;
    }
    mmgr_fill_movie(in, info);
    mmgr_add_ext_tracks(in, ext_tracks);
    return in;
}

void mmgr_fill_movie(mw_mmgr_inst_t* in, const rec_movie_info_t* info)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    m.format_id = info->format_id;
    m.stream_impl = info->stream_impl;
    m.stream2_impl = info->companion_impl;
    m.stream_id = info->stream_id;
    m.index_kind = info->index_kind;
    for (int i = 0; i < 5; ++i)
        m.ext[i] = char16_t(info->ext[i]);
    m.ext[5] = 0;

    m.audio_option = info->audio_option;
    m.bitrate_mode = info->brate_mode;
    m.avg_bitrate = info->avg_brate;
    m.min_bitrate = info->min_brate;
    m.max_bitrate = info->max_brate;
    mv.brate = info->avg_brate;
    mv.est_brate = info->avg_brate;
    mv.limit = info->size_limit_mb * 1024;
    m.split_mode = info->split_mode;
    m.length_limit_s = info->length_limit_s;
    mv.max_sec = info->length_limit_s;
    m.closed = 0;
    m.split_count = 1;
    m.sensor_info = uint8_t(info->sensor_info);
    m.reset_word = info->passed_word;

    mv.atype = info->audio_tag;
    mv.channels = info->audio_channels;
    mv.srate = info->audio_rate;
    mv.frmsz_a = info->audio_samples;
    m.samples_per_frame = info->audio_samples;
    mv.abits_per_sample = info->audio_tag == FMT_ATYPE_PCM ? 16 : 0;
    if (info->audio_tag == 0) {
        m.audio_to_drop = MMGR_NO_AUDIO_DROP;
        mv.adts = MAX_TIMESTAMP;
        mv.abits = 0;
    } else {
        m.audio_to_drop = 0;
        mv.adts = 0;
        mv.abits = info->audio_obj;
        iavobj_buf_info_t b{};
        if (iavobj_bits_buf_info(int(info->audio_obj), &b) == 0) {
            mv.aring_base = b.bits_start;
            mv.aring_limit = b.bits_limit + 1;
        }
    }

    m.video_present = info->video_codec != 0;
    mv.vtype = m.video_present ? 1 : 0;
    mv.mode = info->mode;
    mv.M = info->M;
    mv.N = info->N;
    mv.idr_interval = info->idr_interval;
    mv.ar_x = info->ar_x;
    mv.ar_y = info->ar_y;
    mv.width = info->width;
    mv.height = info->height;
    mv.pasp_h = info->SAR_width ? info->SAR_width : 1;
    mv.pasp_v = info->SAR_height ? info->SAR_height : 1;
    mv.disp_w = info->disp_w ? info->disp_w : uint16_t(info->width);
    mv.disp_h = info->disp_h ? info->disp_h : uint16_t(info->height);
    m.time_scale = info->time_scale;
    m.ticks = info->tick;
    // The muxer's clock is 90 kHz: the encoder's rate in those units.
    mv.vrate = info->time_scale;
    mv.vscale = info->tick;
    mv.vstream_id = info->stream_id;
    mv.speed = 1.0;
    mv.cut_enable = 1;
    m.storage_reserve_kb = (info->max_brate >> 13) * 5;
    if (m.video_present) {
        mv.vdts = 0;
        mv.vbits = info->video_obj;
        iavobj_buf_info_t b{};
        if (iavobj_bits_buf_info(int(info->video_obj), &b) == 0) {
            mv.vring_base = b.bits_start;
            mv.vring_limit = b.bits_limit + 1;
        }
    } else {
        mv.vdts = MAX_TIMESTAMP;
    }
    m.index_flag = info->firstGOPstartB == 1 ? 0 : 1;

    uint32_t scale = m.time_scale;
    if (info->timing_flag && info->mode == 2)
        scale *= 2;
    m.vdur = scale ? double(m.ticks) * 90000.0 / scale : 0.0;
    m.adur = mv.srate ? double(m.samples_per_frame) * 90000.0 / mv.srate : 1.0;
    m.fps_scale = info->scale_den ? double(info->scale_num) / info->scale_den : 1.0;
}
