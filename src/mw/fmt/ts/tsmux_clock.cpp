// The multiplex clock and scheduler of the TS and AVCHD muxers: the shared module record and its
// pool, the open-time derivation of the packet time, the decoder buffer model and the repetition
// intervals, the slot decision, the end of a slot and the time stamps of finished frames.
//
// Per slot the work is integer only; rates and intervals are computed once per open.
#include <algorithm>
#include <cstring>
#include <span>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_stream.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_services.h"

// The record is filled by fmt_ts_module_init, which must succeed before tsmux_take_instance hands
// out anything but null. An open then runs tsmux_setup. After that each slot asks tsmux_schedule
// who sends, and tsmux_advance_clock moves the arrival clock and the buffer model on.
fmt_ts_state_t G_tavo_fmt_ts;

namespace {

// Indexes into tables[]; interval[] and KIND[] in tsmux_setup are laid out in this same order.
constexpr uint32_t TABLE_PAT = 0, TABLE_PMT = 1, TABLE_PCR = 2, TABLE_SIT = 3;

// Wipes the ring, buffer fills and counters left by an earlier use. TS_NO_SLOT (17) lies outside
// slots[], so the record matches no writer until setup installs one.
void stream_start(tsmux_stream_t& s, uint8_t video, uint32_t bits)
{
    s = tsmux_stream_t{};
    s.in_use = 1;
    s.is_video = video;
    s.bits = uint16_t(bits);
    s.pes_start = 1;
    s.slot = TS_NO_SLOT;
}

// The audio frame's duration in 90 kHz ticks, by the movie's sound type.
double audio_frame_ticks(const fmt_movie_t* mv)
{
    const uint32_t r = mv->srate;
    if (r == 0)
        return 0.0;
    switch (mv->atype) {
    // 92160000 is 1024 samples x 90000, so 48000 Hz gives 1920 ticks. The AC-3 constant is 1536 x
    // 90000, which gives 2880.
    case FMT_ATYPE_AAC: return double(92160000u / r);
    case FMT_ATYPE_AC3: return double(138240000u / r);
    case FMT_ATYPE_PCM:
        // The encoder's own frame length where it gives one: a fixed 240 would run the sound's
        // stamps away from the picture for any other frame size.
        if (mv->frmsz_a && mv->frmsz_a != 240)
            return mv->frmsz_a * 90000.0 / r;
        // Frames of 240 samples: 48000 Hz is 200 frames a second, so 450 ticks. Below 240 Hz the
        // inner quotient would be zero, hence the test.
        return r >= 240 ? double(90000u / (r / 240)) : 0.0;
    // 51840000 is 576 samples x 90000, taken once per channel: two channels at 48000 Hz give 2160
    // ticks.
    default: return double(uint64_t(mv->channels) * 51840000u / r);
    }
}

} // namespace

void fmt_ts_forget() { G_tavo_fmt_ts = fmt_ts_state_t{}; }

// Everything is gathered in locals first and the record is filled only when all the allocations
// have succeeded, with inited set last. A repeated call answers 0 and ignores its inst_param: the
// instances keep the words they have.
int fmt_ts_module_init(const tsmux_param_t& inst_param, const char* again, const char* no_mutex, const char* no_ctx)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    if (g.inited) {
        printk("%s", again);
        return 0;
    }
    T_CMTX cmtx{TA_TPRI, 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("%s", no_mutex);
        return -1;
    }
    const uint32_t bytes = uint32_t(sizeof(ctx_fmt_tsmux_t)) * g.max_instances;
    void* pool = nullptr;
    void* raw = nullptr;
    void* stuffing = nullptr;
    void* temp = nullptr;
    if (mw_mpl_get(1, &pool, &raw, bytes) != 0) {
        printk("%s", no_ctx);
        del_mtx(mtx);
        return -1;
    }
    // The assembly buffer lives in DRAM, where the card's DMA reads it in place.
    if (mw_mpl_get(1, &stuffing, nullptr, TS_PAYLOAD) != 0 || mw_mpl_get(1, &temp, nullptr, TS_TEMP_BUF_SIZE) != 0) {
        printk("FMT_AVCHD: allocate temp_buf fail");
        mw_mpl_rel(1, raw);
        del_mtx(mtx);
        return -1;
    }
    std::memset(pool, 0, bytes);
    g.instances = static_cast<ctx_fmt_tsmux_t*>(pool);
    g.instances_raw = raw;
    for (uint32_t i = 0; i < g.max_instances; ++i) {
        g.instances[i] = ctx_fmt_tsmux_t{};
        g.instances[i].slot = uint16_t(i);
        g.instances[i].param = inst_param;
    }
    g.stuffing = static_cast<uint8_t*>(stuffing);
    // The block holds one full payload of 0xff, so a writer can copy stuffing of up to 184 bytes
    // from it.
    std::memset(g.stuffing, 0xff, TS_PAYLOAD);
    g.temp_buf = static_cast<uint8_t*>(temp);
    g.temp_buf_pos = 0;
    g.mtx = int16_t(mtx);
    g.inited = 1;
    return 0;
}

ctx_fmt_tsmux_t* tsmux_take_instance()
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    if (!g.inited)
        return nullptr;
    // The search and the setting of in_use happen under one lock, so two openers cannot get the
    // same record.
    fmt_mux_lock lock(g.mtx);
    for (uint32_t i = 0; i < g.max_instances; ++i) {
        ctx_fmt_tsmux_t& c = g.instances[i];
        if (!c.in_use) {
            // Only the rate and buffer words survive a take. The carried stamps, the clip and
            // new_rec are cleared, so a caller has to fill them in after this and before
            // tsmux_setup.
            const tsmux_param_t p = c.param;
            c = ctx_fmt_tsmux_t{};
            c.param = p;
            c.slot = uint16_t(i);
            c.in_use = 1;
            return &c;
        }
    }
    return nullptr;
}

void tsmux_release_instance(ctx_fmt_tsmux_t* c)
{
    const uint16_t slot = c->slot;
    // The stream context must be freed before the wipe below, which drops the only reference the
    // instance holds to it.
    if (c->clip.own_clpi)
        mw_stream_ctx_free(c->clip.clpi.ctx);
    *c = ctx_fmt_tsmux_t{};
    c->slot = slot;
    // Setup may have overwritten audio_rate and audio_eb_size for AC-3 or PCM; reloading the words
    // keeps that from reaching the next user of the slot.
    c->param = G_tavo_fmt_ts.mux_param;
}

int tsmux_accepts_name(mw_arg_t name, const char16_t* ext, const char16_t* other)
{
    const auto* n = reinterpret_cast<const char16_t*>(name);
    if (!n)
        return -1;
    return fmt_snd_ext_is(n, ext) == 0 || fmt_snd_ext_is(n, other) == 0 ? 1 : -1;
}

// Expects param, new_rec and, for a continuation, the carried stamps to be in place. The order
// inside matters: rates and time stamps feed the first send times, which in turn fix when a
// continuation's tables fall due.
void tsmux_setup(fmt_movie_t* mv, ctx_fmt_tsmux_t* c, bool avchd, const tsmux_writer_t (&writers)[6],
                 uint64_t carried)
{
    tsmux_param_t& p = c->param;
    c->pkt_size = avchd ? 192 : 188;
    // The highest fill at which a 512-byte transport buffer still takes a whole packet: 324 bytes
    // for 188, 320 for 192.
    c->tb_threshold = 512 - c->pkt_size;
    // Streams: the records of the streams the movie has.
    c->video_pes = c->audio_pes = nullptr;
    if (mv->vtype) {
        stream_start(c->par[0], 1, mv->vbits);
        c->video_pes = &c->par[0];
    }
    if (mv->atype) {
        stream_start(c->par[1], 0, mv->abits);
        c->audio_pes = &c->par[1];
    }
    if (mv->atype == FMT_ATYPE_AC3) {
        p.audio_rate = 2000000;
        p.audio_eb_size = 18640;
    } else if (mv->atype == FMT_ATYPE_PCM) {
        p.audio_rate = 18000000;
        p.audio_eb_size = mv->srate == 192000 ? 1073664 : 536832;
    }
    // The picture's frame time and the decoder's start delay.
    mv->vdelta = mv->vrate ? mv->vscale * 90000.0 / mv->vrate : 0.0;
    const uint32_t fields = mv->mode > 1 ? 2 : 1;
    c->field_coded = fields == 2;
    // 90000 is one second of 90 kHz ticks. With three delay frames and a vdelta of 3003 this gives
    // 99009, or 94504 when mode counts two fields.
    c->init_dts = uint32_t(p.start_delay_frames * mv->vdelta / fields) + 90000;
    c->vdts_ini = uint32_t(mv->M * mv->vdelta + c->init_dts);
    // A continuation finds the sound's distance from the picture in adts (the recorder's).
    const int32_t av = (mv->atype && mv->adts != MAX_TIMESTAMP) ? int32_t(mv->adts) : 0;
    c->av_offset = c->new_rec ? 0 : av;
    if (c->new_rec) {
        mv->vdts = c->init_dts;
        mv->adts = uint64_t(c->init_dts + mv->vdelta);
        c->aorigin = 0;
        c->pcr = 0;
    } else {
        // Zeroed only after vdts_ini was derived from it. tsmux_frame_done adds init_dts to every
        // picture's time, and a continuation's vdts_off already holds the whole offset.
        c->init_dts = 0;
        if (c->carried_vdts_ini)
            c->vdts_ini = c->carried_vdts_ini;
        mv->vdts = mv->vdts_off;
        c->aorigin = mv->vdts_off + int64_t(c->av_offset);
        // The sound goes on where it stopped, whichever stream was ahead at the split.
        if (c->carried_adts && c->carried_adts != MAX_TIMESTAMP) {
            c->aorigin = c->carried_adts;
            // Recomputed so that av_offset still agrees with the origin just replaced.
            c->av_offset = int32_t(int64_t(c->carried_adts) - int64_t(mv->vdts_off));
        }
        mv->adts = c->aorigin;
        c->pcr = carried;
    }
    // The packet time: 1504 bits at the transport rate.
    c->packet_period_int = uint32_t(27000000.0 / p.ts_rate * 1504);
    // These formats use a slightly longer packet time with a fraction: 2256 becomes 2257 plus 504
    // thousandths, which tsmux_advance_clock spreads over the slots.
    if ((mv->vscale == 6006 && (mv->height == 1080 || mv->height == 1088)) || (mv->vscale == 3003 && mv->height == 720)) {
        c->rate_flag = 1;
        ++c->packet_period_int;
        c->frac_step = 504;
    }
    if (tsmux_stream_t* v = c->video_pes) {
        v->eb_cap = p.video_eb_size;
        // Below 720 lines the leak is a fixed 12 Mbit/s (18048000000 / 1504), whatever video_rate
        // says. Otherwise 16 Mbit/s in an 18 Mbit/s stream leaks 1336 bits a slot, and the
        // transport buffer 1.2 times that, 1603.
        v->mb_leak = mv->height < 720 ? int32_t(18048000000.0 / p.ts_rate) : int32_t(p.video_rate * 1504.0 / p.ts_rate);
        v->tb_leak = uint32_t(v->mb_leak * 12 / 10);
        v->frame_dur = uint32_t(mv->vdelta * 300);
        v->min_interval = uint32_t(1504.0 * 27000000 / (p.video_rate * 188.0 / 184));
    } else {
        // MAX_TIMESTAMP stands for an absent stream as well as an ended one; tsmux_begin_process
        // and tsmux_next_send_time both test for it.
        mv->vdts = MAX_TIMESTAMP;
    }
    mv->adelta = audio_frame_ticks(mv);
    if (tsmux_stream_t* a = c->audio_pes) {
        a->eb_cap = p.audio_eb_size;
        a->tb_leak = uint32_t(p.audio_rate * (avchd ? 1536.0 : 1504.0) / p.ts_rate);
        a->frame_dur = uint32_t(mv->adelta * 300);
        a->min_interval = uint32_t(1504.0 * 27000000 / (p.audio_rate * 188.0 / 184));
    } else {
        mv->adts = MAX_TIMESTAMP;
    }
    fmt_mux_reset_state(mv);
    if (c->video_pes)
        c->video_pes->dts[0] = mv->vdts * 300;
    if (c->audio_pes)
        c->audio_pes->dts[0] = mv->adts * 300;
    if (c->audio_pes)
        tsmux_next_send_time(mv, c->audio_pes, c);
    if (c->video_pes)
        tsmux_next_send_time(mv, c->video_pes, c);
    // The tables and their repetition.
    const uint32_t ppi = c->packet_period_int;
    // 2700000 ticks are 100 ms. The few packet times taken off leave room for a table that waits
    // behind others due in the same slot; at 2256 ticks the TS interval is 2695488.
    const uint32_t psi = avchd ? 2700000 - 4 * ppi : 2700000 - 2 * ppi;
    const uint32_t interval[4] = {psi, psi, avchd ? 2430000u : 2700000 - 2 * ppi,
                                  avchd ? 27000000 - 32 * ppi : 27000000 - 2 * ppi};
    constexpr uint8_t KIND[4] = {TS_KIND_PAT, TS_KIND_PMT, TS_KIND_PCR, TS_KIND_SIT};
    uint64_t due = 0;
    // A new recording starts with clock and due time both 0, so its tables go first. A
    // continuation makes them due one packet time before its earliest frame; the test keeps the
    // subtraction from wrapping.
    if (!c->new_rec) {
        const uint64_t v = c->video_pes ? c->video_pes->next_send : TS_NEVER;
        const uint64_t a = c->audio_pes ? c->audio_pes->next_send : TS_NEVER;
        const uint64_t first = std::min(v, a);
        due = first > ppi ? first - ppi : 0;
    }
    for (uint32_t i = 0; i < 4; ++i)
        c->tables[i] = {1, KIND[i], TS_NO_SLOT, interval[i], due, 0, 0};
    c->pat_pes = &c->tables[TABLE_PAT];
    c->pmt_pes = &c->tables[TABLE_PMT];
    c->pcr_pes = &c->tables[TABLE_PCR];
    c->sit_pes = &c->tables[TABLE_SIT];
    // Writer slots: video, audio, PAT, PMT, SIT, PCR (the GPS tracks follow, by the TS muxer).
    uint32_t n = 0;
    // Slots are numbered without gaps, so an absent stream moves the rest down: with no sound PAT
    // is slot 1, not 2.
    const auto install = [&](uint8_t& slot, tsmux_writer_t w) {
        slot = uint8_t(n);
        c->slots[n++] = w;
    };
    if (c->video_pes)
        install(c->video_pes->slot, writers[0]);
    if (c->audio_pes)
        install(c->audio_pes->slot, writers[1]);
    install(c->pat_pes->slot, writers[2]);
    install(c->pmt_pes->slot, writers[3]);
    // The indexes cross here on purpose: writers[] lists PCR before SIT, while the slots put SIT
    // first.
    install(c->sit_pes->slot, writers[5]);
    install(c->pcr_pes->slot, writers[4]);
}

int tsmux_begin_process(fmt_movie_t* mv, ctx_fmt_tsmux_t* c, mw_arg_t count_arg, uint32_t& count)
{
    if (mv->vdts == MAX_TIMESTAMP && mv->adts == MAX_TIMESTAMP) {
        printk("vdts and adts is MAX_TIMESTAMP");
        return -6;
    }
    // A count of 0x80000005 becomes 5, and look_ahead 10.
    count = uint32_t(count_arg) & 0x7fffffffu;
    c->look_ahead = count ? 2 * count : 0;
    c->vscan = 1;
    // An ended stream stays at -1 for good, while a waiting one (-3) goes back to 0 and is tried
    // again in this call.
    c->vstatus = (c->vstatus == -1 || !c->video_pes) ? -1 : 0;
    c->astatus = (c->astatus == -1 || !c->audio_pes) ? -1 : 0;
    return 0;
}

// Answers the slot number of the one writer that gets this packet, or -1 when nothing is due. PCR
// outranks PAT, PMT and SIT in that order, then come the frames, and GPS takes what is left.
int tsmux_schedule(ctx_fmt_tsmux_t* c)
{
    const uint64_t now = c->pcr;
    if (now >= c->pcr_pes->next_pcr)
        return c->pcr_pes->slot;
    for (const tsmux_table_t* t : {c->pat_pes, c->pmt_pes, c->sit_pes}) {
        if (now >= t->next_pcr)
            return t->slot;
    }
    const tsmux_stream_t* v = c->video_pes;
    const tsmux_stream_t* a = c->audio_pes;
    // Sound wins a tie. The comparison of send times ignores the statuses, so a waiting stream
    // with the earlier time holds the other back; an ended one lets go only once its next_send is
    // TS_NEVER.
    if (a && now >= a->next_send && (!v || a->next_send <= v->next_send) && c->astatus != -1 && c->astatus != -3)
        return a->slot;
    if (v && now >= v->next_send && (!a || v->next_send <= a->next_send) && c->vstatus != -1 && c->vstatus != -3)
        return v->slot;
    for (const tsmux_gps_t& g : c->misc) {
        if (g.in_use && g.next_pcr <= now)
            return g.slot;
    }
    return -1;
}

namespace {

// The oldest queued frame leaves the elementary buffer once its decode time has come (the sound's
// only strictly after it).
void decode_step(tsmux_stream_t* s, uint64_t now, bool strictly)
{
    if (s->rd == s->wr)
        return;
    const uint64_t t = s->dts[s->rd % TS_RING];
    if (now > t || (!strictly && now == t)) {
        s->eb_full -= int32_t(s->fsize[s->rd % TS_RING]);
        s->rd = uint16_t((s->rd + 1) % TS_RING);
    }
}

void drain(int32_t& fill, int64_t leak)
{
    // The leak is in bits and the fill in bytes, rounded up: 167 bits drain 21 bytes. The fill
    // stops at zero.
    fill = int32_t(std::max<int64_t>(0, fill - (leak + 7) / 8));
}

} // namespace

// Run once per slot. The clock moves first, so the buffers are judged at the new time. The
// messages only report: the model's fills are not corrected.
void tsmux_advance_clock(fmt_movie_t* mv, ctx_fmt_tsmux_t* c)
{
    c->pcr += c->packet_period_int;
    c->frac += int32_t(c->frac_step);
    // Rounds to the nearest tick and carries the remainder, which may be negative. With a step of
    // 504 frac runs 504 (one tick added, -496 left), 8, then 512 (added again).
    if (c->frac > 499) {
        c->pcr += 1;
        c->frac -= 1000;
    }
    if (tsmux_stream_t* v = c->video_pes) {
        if (mv->vdts != MAX_TIMESTAMP)
            decode_step(v, c->pcr, false);
        if (v->eb_full < 0)
            printk("Video buffer underflow, %x > %x", unsigned(v->eb_full), unsigned(v->eb_cap));
        else if (uint32_t(v->eb_full) > v->eb_cap)
            printk("Video buffer overflow, %x > %x", unsigned(v->eb_full), unsigned(v->eb_cap));
        drain(v->tb_fill, v->tb_leak);
        if (v->tb_fill > 512)
            printk("!!!");
        drain(v->mb_fill, v->mb_leak);
    }
    if (tsmux_stream_t* a = c->audio_pes) {
        if (mv->adts != MAX_TIMESTAMP)
            decode_step(a, c->pcr, true);
        if (a->eb_full < 0)
            printk("Audio buffer underflow, %x > %x", unsigned(a->eb_full), unsigned(a->eb_cap));
        else if (uint32_t(a->eb_full) > a->eb_cap)
            printk("Audio buffer overflow, %x > %x", unsigned(a->eb_full), unsigned(a->eb_cap));
        drain(a->tb_fill, a->tb_leak);
    }
}

// The send time is the latest of three limits: decode time less send_ahead, room in the elementary
// buffer, and room in the transport buffer. It reads vdts or adts, so tsmux_frame_done must have
// moved them on first.
void tsmux_next_send_time(fmt_movie_t* mv, tsmux_stream_t* s, ctx_fmt_tsmux_t* c)
{
    const uint64_t ts = s->is_video ? mv->vdts : mv->adts;
    if (ts == MAX_TIMESTAMP) {
        s->next_send = TS_NEVER;
        return;
    }
    uint64_t d = ts * 300;
    // A first stamp of 99009 is 29702700 ticks and may leave at 16702700. The test keeps the
    // unsigned difference from wrapping.
    if (d > c->param.send_ahead)
        d -= c->param.send_ahead;
    // No room in the decoder's elementary buffer for a full payload: wait for its oldest frame.
    uint64_t e = c->pcr;
    if (int64_t(s->eb_full) + 184 > int64_t(s->eb_cap) && s->rd != s->wr)
        e = s->dts[s->rd % TS_RING];
    // The transport buffer must take a whole packet.
    uint64_t b = c->pcr;
    if (s->tb_fill >= int32_t(c->tb_threshold) && s->tb_leak)
        b += uint64_t((s->tb_fill - int32_t(c->tb_threshold)) * 8.0 / s->tb_leak *
                      double(c->packet_period_int * 1001 / 1000));
    uint64_t next = std::max(d, e);
    if (b > next)
        next = b;
    s->next_send = next;
}

// Writes a fresh stamp into vdts or adts, so a MAX_TIMESTAMP end mark set before the call would be
// lost.
void tsmux_frame_done(fmt_movie_t* mv, tsmux_stream_t* s, ctx_fmt_tsmux_t* c)
{
    if (s->is_video) {
        ++mv->vcfno;
        ++mv->vframes;
        // Computed from the frame count rather than by adding vdelta each time, so cut fractions
        // do not pile up: 1501.5 ticks a frame gives 1501, then 3003.
        mv->vdts = mv->vdts_off + c->init_dts + uint32_t(mv->vcfno * mv->vdelta);
        // An AVCHD clip's entry points: each IDR and I picture, at its first source packet.
        const uint32_t type = s->pic_info >> 16;
        if (c->pkt_size == 192 && c->clip.ep.buf && (type == 1 || type == 2) &&
            avchd_ep_add(&c->clip, mv, s->pts, s->spn, mv->pktcnt - 1) < 0)
            mv->err = 1;
        c->last_vpts = s->pts;
        // Follows sending order, so with reordered pictures this end can step backwards.
        c->vend = s->pts + uint64_t(mv->vdelta);
        return;
    }
    ++mv->acfno;
    ++mv->apeek;
    mv->adts = c->aorigin + uint64_t(mv->acfno * mv->adelta);
    // A new recording has aorigin 0 and gets its start added here, to match the first stamp from
    // setup: with init_dts 99009 and vdelta 3003, sound begins at 102012 and one 1920-tick frame
    // later stands at 103932. A continuation's aorigin is already absolute.
    if (c->new_rec) {
        if (c->av_offset == 0)
            mv->adts = uint64_t(double(mv->adts) + c->init_dts + mv->vdelta);
        else
            mv->adts += uint64_t(int64_t(c->init_dts) + c->av_offset);
    }
}
