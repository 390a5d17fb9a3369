// The TS muxer: a movie as a plain MPEG-2 transport stream of 188-byte packets (H.264, AAC, AC-3
// or LPCM, up to four GPS data tracks), idle slots optionally filled with null packets, split at an
// IDR picture by the frame and size limits, the arrival clock carried across the files of a split.
// A transport stream survives a power cut packet by packet: it has no index to rebuild.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_sys.h"

namespace {

// The arrival clock of the last closed TS file, for the next file of a split recording.
uint64_t g_carried = 0;
// The sound's next time stamp at that split, and the pictures' PTS offset.
uint64_t g_carried_adts = 0;
// Set in close along with the two above and cleared with them, so the three describe the same
// split.
uint64_t g_carried_vdts_ini = 0;

// Handed to tsmux_setup when a file opens. The GPS writer is missing because setup_gps adds it per
// track, in the slots left free behind these.
constexpr tsmux_writer_t WRITERS[6] = {tsmux_put_video, tsmux_put_audio, tsmux_put_pat,
                                       tsmux_put_pmt,   tsmux_put_pcr,   tsmux_put_sit};

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }
ctx_fmt_tsmux_t* inst_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_tsmux_t*>(ctx->inst); }

// Cuts a UTF-16 name down to chars for printk's %s. Each unit keeps its low byte, and a null
// pointer gives an empty string. Used as a temporary, it lives until the printk call has ended.
struct narrow {
    explicit narrow(const char16_t* s)
    {
        int i = 0;
        // Stops at FMT_NAME_CHARS; the array has one element more, for the terminator.
        for (; s && s[i] && i < FMT_NAME_CHARS; ++i)
            text[i] = char(s[i]);
        text[i] = 0;
    }
    char text[FMT_NAME_CHARS + 1];
};

// The frame limit and the reserve of a file: the card's room or the size limit, whichever is less,
// at the recording's bit rate, and the time limit.
void set_limits(fmt_movie_t* mv)
{
    // Rounded to the nearest whole rate: 90000/3003 gives (90000 + 1501) / 3003 = 30.
    const uint32_t fps = mv->vscale ? (mv->vrate + mv->vscale / 2) / mv->vscale : 0;
    const int drive = mw_get_active_drive_idx();
    // No active drive, or a negative answer for the free space, counts as no room.
    const int free_kb = drive < 0 ? 0 : std::max(0, mw_get_free_space('A' + drive));
    uint64_t budget = uint32_t(free_kb);
    // The top bit is not part of the size; if the other bits are 0 there is no size limit and the
    // card's room alone counts.
    if (mv->limit & 0x7fffffffu)
        budget = std::min<uint64_t>(budget, mv->limit & 0x7fffffffu);
    const uint32_t brate = mv->est_brate ? mv->est_brate : mv->brate;
    // Bits per second to KB per second: 1000000 gives 122. The floor of 1 keeps the division below
    // from dividing by 0.
    const uint32_t per_s = std::max<uint32_t>(1, brate / 8192);
    uint64_t seconds = budget / per_s;
    // An eighth is added to the estimate, then two seconds are held back and the rest is cut to
    // whole groups of N pictures. With 97600 KB at 122 KB/s: 800 s become 900, and 30 x 898 / 15 =
    // 1796 groups, 26940 frames.
    seconds += seconds / 8;
    const uint32_t n = std::max<uint32_t>(1, mv->N);
    uint64_t g = uint64_t(fps) * (seconds > 2 ? seconds - 2 : 0) / n;
    uint64_t frames = g * n;
    if (mv->max_sec && mv->vscale) {
        // The time limit takes the exact rate, not the rounded one: 1 s at 90000/3003 is 29 whole
        // frames, which with N = 15 leaves one group, 15 frames.
        const auto g2 = uint64_t(int32_t(mv->max_sec * (double(mv->vrate) / mv->vscale))) / n;
        frames = std::min(frames, g2 * n);
        g = g2;
    }
    mv->max_vcfno = uint32_t(std::min<uint64_t>(frames, 0xffffffffu));
    // Five seconds of data, plus 12 bytes a group and 2048 bytes, in KB: 122 x 5 + (1796 x 12 +
    // 2048) / 1024 = 633.
    mv->reserve_kb = uint32_t(std::min<uint64_t>(uint64_t(per_s) * 5 + (g * 12 + 2048) / 1024, 0xffffffffu));
}

// The GPS tracks of the movie: a record and a writer slot each, due one packet time after the
// first sound or picture packet.
void setup_gps(fmt_movie_t* mv, ctx_fmt_tsmux_t* c)
{
    // The GPS tracks take consecutive slots from the first one that tsmux_setup left empty.
    uint32_t slot = 0;
    while (slot < TS_SLOTS && c->slots[slot])
        ++slot;
    // A missing stream counts as TS_NEVER, so the minimum picks the other one.
    const uint64_t v = c->video_pes ? c->video_pes->next_send : TS_NEVER;
    const uint64_t a = c->audio_pes ? c->audio_pes->next_send : TS_NEVER;
    const uint64_t first = std::min(v, a) + c->packet_period_int;
    uint32_t used = 0;
    for (uint32_t i = 0; i < mv->misc_n && i < FMT_MISC_MAX; ++i) {
        const fmt_misc_track_t& m = mv->misc[i];
        if (m.fourcc != TS_FOURCC_GPS) {
            printk("nuknown misc format ID");
            continue;
        }
        // Ends the loop instead of skipping the track, since no later track would find room
        // either.
        if (used == TS_GPS_MAX || slot >= TS_SLOTS) {
            printk("out of supporting amount for misc");
            break;
        }
        tsmux_gps_t& t = c->misc[used++];
        t = tsmux_gps_t{};
        t.in_use = 1;
        t.kind = TS_KIND_GPS;
        // The index in the movie's list, which differs from the index in c->misc once an unknown
        // track has been skipped.
        t.track = uint8_t(i);
        t.period90 = m.mdelta;
        // The same period on the 27 MHz clock, 300 ticks to each 90 kHz tick: an mdelta of 9000
        // becomes 2700000, or 100 ms.
        t.period = m.mdelta * 300;
        t.bits = uint16_t(m.bits);
        t.frames[0] = t.frames[1] = m.mcfno;
        t.pes_start = 1;
        t.next_pcr = first;
        // Starts on the picture's time line, or on the sound's in a movie without picture.
        t.pts = c->video_pes ? mv->vdts : mv->adts;
        t.slot = uint8_t(slot);
        c->slots[slot++] = tsmux_put_gps;
    }
}

// Writes the packet buffer out once it has reached TS_TEMP_BUF_SIZE; below that it answers 0 and
// the packets wait. A failure is marked in mv->err, which makes the close answer -1 later.
int flush_or_fail(fmt_movie_t* mv)
{
    if (G_tavo_fmt_ts.temp_buf_pos < TS_TEMP_BUF_SIZE)
        return 0;
    const int r = fmt_ts_flush(mv);
    if (r < 0)
        mv->err = 1;
    return r;
}

// False for a missing stream, so process can ask about v and a without checking them first.
bool is_slot(const tsmux_stream_t* s, int slot) { return s && s->slot == slot; }

} // namespace

// Clears the carried values as well, so that a file opened next starts its clock from 0 even if
// its time line does not.
void fmt_tsmux_forget()
{
    fmt_ts_forget();
    g_carried = g_carried_adts = g_carried_vdts_ini = 0;
}

int fmt_tsmux_init()
{
    return fmt_ts_module_init(TSMUX_TS_PARAM, "TAVO tsmux was inited before, maybe avchd already init",
                              "TAVO Tsmux can't create mutex", "Tsmux: allocate context fail");
}

int fmt_tsmux_set(ctx_format_t* ctx, uint32_t cmd, mw_arg_t value)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    if (!g.inited)
        return -1;
    fmt_mux_lock lock(g.mtx);
    // Without a context or an instance, the rates below go to the module's defaults instead of to
    // one file.
    ctx_fmt_tsmux_t* c = ctx ? inst_of(ctx) : nullptr;
    switch (cmd) {
    case MW_FMT_SET_TS_PARAM: {
        const auto* w = reinterpret_cast<const uint32_t*>(value);
        if (!w)
            return -1;
        // The caller's value is the address of nine 32-bit words in this order; they are copied,
        // so the array need not outlive the call.
        tsmux_param_t p{w[0], w[1], w[2], w[3], w[4], w[5], w[6], {w[7], w[8]}};
        // A rate of 0 would leave no packet time at all.
        if (p.ts_rate == 0 || p.video_rate == 0 || p.audio_rate == 0)
            return -1;
        (c ? c->param : g.mux_param) = p;
        return 0;
    }
    case MW_FMT_SET_TS_STUFFING:
        if (!c)
            return -1;
        c->stuffing_on = uint8_t(value);
        return 0;
    // A type outside 0x80 to 0xff, the user private range, is reported and the old one stays, yet
    // the answer is still 0.
    case MW_FMT_TS_GPS_TAGID:
        if (value >= 0x80 && value <= 0xff)
            g.gps_stream_type = uint16_t(value);
        else
            printk("MW_FMT_TS_GPS_TAGID set out od spec");
        return 0;
    // 0x1fff is the PID of null packets, so the range ends below it. As above, a refused value
    // leaves the old one and answers 0.
    case MW_FMT_TS_GPS_PID:
        if (value < 0x1fff)
            g.gps_pid = uint16_t(value);
        else
            printk("MW_FMT_TS_GPS_TAGID set out od spec");
        return 0;
    default: return -1;
    }
}

int fmt_tsmux_get(ctx_format_t* ctx, uint32_t cmd, mw_arg_t)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    if (!g.inited || cmd != MW_FMT_GET_TS_INIT_DTS)
        return -1;
    fmt_mux_lock lock(g.mtx);
    // With no open file the answer comes from the first instance.
    const ctx_fmt_tsmux_t* c = ctx && ctx->inst ? inst_of(ctx) : &g.instances[0];
    return int(c->init_dts);
}

int fmt_tsmux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = tsmux_take_instance();
    if (!c) {
        printk("TAVO Tsmux has too many instances");
        return -1;
    }
    // The instance is already taken here, so a refusal has to give it back.
    if (!mv->p_source.ops || !mv->vrate || !mv->vscale || (mv->atype && !mv->srate)) {
        printk("fmt_tsmux_open(): bad movie record");
        tsmux_release_instance(c);
        return -1;
    }
    // Set before the table writers run, as they are passed ctx and not c.
    ctx->inst = c;
    // The buffer belongs to the module, not to the file: whatever an earlier file left in it must
    // not reach this one.
    G_tavo_fmt_ts.temp_buf_pos = 0;
    mv->pktcnt = 0;
    c->null_flag = 0;
    // A file whose time line starts at 0 starts a recording; one that goes on from the previous
    // file's end continues its arrival clock.
    c->new_rec = mv->vdts_off == 0;
    if (c->new_rec)
        g_carried = g_carried_adts = g_carried_vdts_ini = 0;
    c->carried_adts = g_carried_adts;
    c->carried_vdts_ini = g_carried_vdts_ini;
    // Has to precede setup_gps, which reads the filled slots, the packet period and the first send
    // times.
    tsmux_setup(mv, c, false, WRITERS, g_carried);
    const int o = mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w");
    if (o < 0) {
        printk("tsmux : %s open fail", narrow(mv->fname).text);
        tsmux_release_instance(c);
        // With no instance in the context, a later process answers 0 and a later close -1 without
        // touching the movie.
        ctx->inst = nullptr;
        return o;
    }
    set_limits(mv);
    setup_gps(mv, c);
    // The first tables, each one packet time apart.
    for (tsmux_writer_t w : {tsmux_put_pat, tsmux_put_pmt, tsmux_put_sit}) {
        w(mv, ctx);
        // The clock is moved by hand here, because these packets do not pass through the loop in
        // process.
        c->pcr += c->packet_period_int;
    }
    c->vstatus = c->astatus = 0;
    mv->err = 0;
    const uint32_t brate = mv->est_brate ? mv->est_brate : mv->brate;
    printk("Bitrate=%d Estimated duration: %d video rate = %d brate=%d", int(c->param.ts_rate),
           int(mv->max_vcfno), int(c->param.video_rate), int(brate));
    printk("Packet period: %d video = %d audio = %d  ", int(c->packet_period_int),
           c->video_pes ? int(c->video_pes->min_interval) : 0, c->audio_pes ? int(c->audio_pes->min_interval) : 0);
    printk("Start DTS: video = %lld audio = %lld p_temp->packet_period_int=%d", (long long)mv->vdts,
           (long long)mv->adts, int(c->packet_period_int));
    printk("TS muxer open %s  p_movie->vdts_ini %d", narrow(mv->fname).text, int(c->vdts_ini));
    printk("VIDEO first packet time =%lld: Audio first packet time =%lld",
           c->video_pes ? (long long)c->video_pes->next_send : -1LL,
           c->audio_pes ? (long long)c->audio_pes->next_send : -1LL);
    printk(" fmt_tsmux_open %d", 0);
    return o > 0 ? 0 : o;
}

// Writes packets slot by slot until something stops it. The answer is -2 when picture or sound has
// no frame yet (call again), -3 at the frame limit, -6 at the end of the streams, another negative
// value for a failed write, or the number reached when count_arg asks for a quota.
int fmt_tsmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count_arg, mw_arg_t)
{
    if (mode != FMT_OP_FORWARD) {
        printk("Ts MUX doesn't support other modes");
        return 0;
    }
    if (!ctx || !ctx->rec) {
        printk("ctx_format_t is NULL");
        return 0;
    }
    ctx_fmt_tsmux_t* c;
    {
        // The mutex covers just this read, not the loop, so set and get are not held up while
        // packets are written.
        fmt_mux_lock lock(G_tavo_fmt_ts.mtx);
        c = inst_of(ctx);
    }
    if (!c) {
        printk("format ctx is NULL");
        return 0;
    }
    fmt_movie_t* mv = movie_of(ctx);
    uint32_t count = 0;
    if (tsmux_begin_process(mv, c, count_arg, count) < 0)
        return -6;
    tsmux_stream_t* v = c->video_pes;
    tsmux_stream_t* a = c->audio_pes;
    const uint32_t start = mv->vcfno;
    for (;;) {
        const int slot = tsmux_schedule(c);
        int r = -1;
        bool idle = slot < 0;
        if (!idle) {
            c->cur_slot = uint32_t(slot);
            r = c->slots[slot](mv, ctx);
            // A GPS track with no sample yet does not hold the movie back: it is asked again in
            // the next slot that nothing else takes.
            if (r == -3 && !is_slot(v, slot) && !is_slot(a, slot)) {
                // Moves the track's due time one packet on; otherwise the scheduler would meet the
                // same empty track at the same time again.
                for (tsmux_gps_t& t : c->misc)
                    if (t.in_use && t.slot == slot)
                        t.next_pcr = c->pcr + c->packet_period_int;
                idle = true;
            }
        }
        if (idle) {
            if (c->stuffing_on) {
                tsmux_put_null(c->null_cc);
                ++mv->pktcnt;
            }
            // The clock runs on through an idle slot even when no null packet fills it, which is
            // how the next packet's time is reached.
            tsmux_advance_clock(mv, c);
        } else if (r == -3) {
            // Returns before the clock moves, so the next call resumes at the same time. Packets
            // still in the buffer stay there until a later flush.
            return -2;
        } else if (r == -4) {
            printk("TS REACH LIMIT");
            // Kept for the next file of the split: close copies it to g_carried_adts.
            c->carried_adts = mv->adts;
            return -3;
        } else if (r == -1) {
            // The stream has ended and gave no packet, so the clock stays. The loop goes on with
            // the other stream until one of the end conditions below holds.
            if (is_slot(v, slot))
                c->vstatus = -1;
            else if (is_slot(a, slot))
                c->astatus = -1;
        } else {
            tsmux_advance_clock(mv, c);
            if (is_slot(a, slot)) {
                // The whole packet is counted before the stream's next send time is worked out.
                a->tb_fill += TS_PACKET;
                tsmux_next_send_time(mv, a, c);
            } else if (is_slot(v, slot)) {
                v->tb_fill += TS_PACKET;
                tsmux_next_send_time(mv, v, c);
            }
        }
        if (const int f = flush_or_fail(mv); f < 0)
            return f;
        uint32_t n = mv->vcfno - start;
        if (c->field_coded)
            n *= 2;
        // A count of 0 sets no quota. Once the sound has ended the quota no longer applies, so the
        // loop runs on to an end condition.
        if (count && n >= 2 * count && c->astatus != -1)
            return int(n);
        // Writes out what is left in the buffer before reporting the end; if that fails, the write
        // error is answered in place of -6.
        const auto end = [&](const char* why) {
            const int f = fmt_ts_flush(mv);
            if (f < 0) {
                mv->err = 1;
                return f;
            }
            printk("%s", why);
            return -6;
        };
        // MAX_TIMESTAMP in both time stamps is what close takes as proof that the streams ran to
        // their end.
        if (c->vstatus == -1 && c->astatus == -1) {
            mv->vdts = mv->adts = MAX_TIMESTAMP;
            return end("No more video && audio, break loop");
        }
        // When the sound ends first, the picture is cut where a new PES packet would start and no
        // second field is pending, so the last picture in the file is whole.
        if (c->astatus == -1 && c->vstatus != -1 && mv->atype && v->pes_start && !v->second_field) {
            mv->vdts = MAX_TIMESTAMP;
            v->next_send = TS_NEVER;
            c->vstatus = -1;
            return end("No more audio, break loop");
        }
        // The reverse case: the sound stops at its next PES start, after a whole packet.
        if (c->vstatus == -1 && c->astatus != -1 && v && a && a->pes_start) {
            mv->adts = MAX_TIMESTAMP;
            a->next_send = TS_NEVER;
            c->astatus = -1;
            return end("No more video,  break loop");
        }
    }
}

// Flushes, checks how the recording ended, hands the clock to the next file and gives the instance
// back. An answer of -1 for running streams or an earlier write error does not cut this short.
int fmt_tsmux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->inst || !ctx->rec) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    fmt_mux_lock lock(g.mtx);
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    fmt_set_sps_parse_opt(0, 0);
    // Even when the last flush fails the instance is released, or later opens would run out of
    // them.
    if (const int f = fmt_ts_flush(mv); f < 0) {
        mv->err = 1;
        tsmux_release_instance(c);
        ctx->inst = nullptr;
        printk("error fmt_tsmux_close %d", 0);
        return f;
    }
    int result = 0;
    // After -3 process leaves both time stamps as they were, so the caller sets them to
    // MAX_TIMESTAMP itself if the close is to answer 0.
    if (mv->vdts != MAX_TIMESTAMP || mv->adts != MAX_TIMESTAMP) {
        printk("!!!");
        result = -1;
    }
    // A write that failed in process left packets out of the file: the close says so too.
    if (mv->err) {
        printk("error fmt_tsmux_close %d", 0);
        result = -1;
    }
    // Must be read before the instance is released. The next open goes on from here, or clears it
    // if that file's time line starts at 0.
    g_carried = c->pcr;
    g_carried_adts = c->carried_adts;
    g_carried_vdts_ini = c->vdts_ini;
    for (const tsmux_gps_t& t : c->misc) {
        if (t.in_use)
            printk("%d next pcr %lld %d %d pcr=%lld", int(t.track), (long long)t.next_pcr, int(t.pkts),
                   int(t.frames[0]), (long long)c->pcr);
    }
    tsmux_release_instance(c);
    ctx->inst = nullptr;
    printk(" fmt_tsmux_close %d", 0);
    return result;
}

// Answers questions about the format itself; it needs neither a context nor a prior init.
int fmt_tsmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return tsmux_accepts_name(arg, u"M2TS", u"TS");
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 0x400;
    case FMT_FUNC_IDX_FILES:
    case FMT_FUNC_COMPANION:
    case FMT_FUNC_AUDIO_OFFSET: return -1;
    default: return fmt_func_unknown("TSMUX", "fmt_tsmux_func", cmd);
    }
}

// The order of calls is init, open, process until it answers the limit, the end or an error, then
// close. MW_FMT_SET_TS_STUFFING goes between open and close, as it needs an instance.
const mw_format_impl_t fmt_tsmux = {
    .init = fmt_tsmux_init, .set = fmt_tsmux_set, .get = fmt_tsmux_get, .open = fmt_tsmux_open,
    .close = fmt_tsmux_close, .process = fmt_tsmux_process, .func = fmt_tsmux_func,
};
