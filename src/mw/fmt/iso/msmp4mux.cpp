// The profile MP4 muxer's operations. Open sizes the index file from the free space and writes the
// header cluster; process writes video one GOP per chunk with the audio up to it between the
// chunks, keeps the sample tables in the index pieces and a snapshot at every key frame; close cuts
// the tail back to the snapshot when asked, builds the moov and puts it in front of the media data
// by inserting clusters.
//
// A power cut loses at most the IDR period being written: at every IDR frame, with the group
// before it and its audio written, the movie is flushed to the card, every partial index piece and
// both images are written and the index file synced, so the rebuild finds the tables up to there.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "sim/soc/regs.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_silent.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// A descriptor length with this value marks the end of the stream, not a size. It is not zero, so
// peek_untaken hands such a descriptor to its caller, which has to test for it before using the
// length.
constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint32_t POOL_IAV = 0xffff;
constexpr uint32_t RDBUF_SIZE = 262144;
// Fixed share of the index file, added to the space asked for and taken off the space granted
// before the rest is divided into seconds of tables.
constexpr uint32_t INDEX_BASE = 14336;
// 66 years of 365 days and 17 leap days make 24107 days of 86400 seconds. MP4 times count from
// 1904, the clock's seconds from 1970.
constexpr uint32_t SECONDS_1904_TO_1970 = 2082844800u;
// Bounds the walk over descriptors that are taken or belong to another stream. Past it
// peek_untaken returns null, which its callers treat like an empty descriptor: try again later.
constexpr uint32_t PEEK_MAX = 4096;

// The profile muxer's own records, one beside each context of the ISO muxers' shared pool.
struct module_t {
    msmp4_ctx_t state[2];
};
module_t g_mod;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

fmt_movie_t* movie_of(ctx_format_t* fc) { return fc ? static_cast<fmt_movie_t*>(fc->rec) : nullptr; }
ctx_fmt_isomux_t* core_of(ctx_format_t* fc) { return fc ? static_cast<ctx_fmt_isomux_t*>(fc->inst) : nullptr; }
// The core's slot number ties the two records together. After release the instance pointer is
// null, so this gives null and process and close refuse the movie.
msmp4_ctx_t* ctx_of(ctx_format_t* fc)
{
    const ctx_fmt_isomux_t* core = core_of(fc);
    return core && core->slot < 2 ? &g_mod.state[core->slot] : nullptr;
}

const mw_stream_ops_t* sink_ops(const fmt_movie_t& m) { return m.p_source.ops; }
mw_stream_t* sink_ctx(const fmt_movie_t& m) { return m.p_source.ctx; }
int64_t sink_pos(const fmt_movie_t& m) { return m.p_source.ops->get_pos(m.p_source.ctx); }

// The movie's written bytes made durable: the stream's banks, then the file.
int sync_movie(const fmt_movie_t& m)
{
    const auto* o = sink_ops(m);
    // A sink without a func entry counts as a failed flush, so sync_period stops the recording
    // with an error instead of syncing an index that is ahead of the movie.
    return o->func ? o->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(sink_ctx(m))) : -1;
}

int msmp4mux_init() { return fmt_isomux_init(ISOMUX_MSMP4); }

// The order matters: silent_avail is read before the record is cleared, and the core is looked up
// before fc->inst is dropped. close_index is true only when the index file is open at that point;
// open_index closes the file itself when it fails.
void release(fmt_movie_t& m, msmp4_ctx_t& c, ctx_format_t* fc, bool close_index)
{
    if (close_index)
        msmp4_idx_close(m);
    if (c.silent_avail)
        audio_silent_bs_free();
    c = {};
    // Cleared whole, the context goes back to the shared pool.
    if (ctx_fmt_isomux_t* core = core_of(fc))
        *core = ctx_fmt_isomux_t{};
    fc->inst = nullptr;
}

// The pool gets back the raw pointer, not the aligned one the buffer is used through. Clearing the
// handle makes a second call do nothing.
void release_rdbuf(fmt_movie_t& m)
{
    if (m.rdbuf_h) {
        mw_mpl_rel(POOL_IAV, reinterpret_cast<void*>(m.rdbuf_h));
        m.rdbuf_h = m.rdbuf = 0;
        m.rdbuf_size = 0;
    }
}

// Turns free space into seconds of recording, asks for an index file that holds the tables for
// them, then works back from the size granted. d returns those seconds, and max_vcfno the frame
// count at which write_video stops.
int open_index(fmt_movie_t& m, msmp4_ctx_t& c, uint32_t& d)
{
    int free_kb = 0;
    const int drive = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    if (drive >= 0)
        free_kb = VMP_system_cmd(MW_SYS_FREE_KB, mw_arg_t('A' + drive), 0);
    if (drive < 0 || free_kb <= 0) {
        printk("No card?");
        free_kb = 0;
    }
    // Bits per second over 8192 gives KB per second, at least 1 so the division below holds. For
    // example 16384000 gives 2000 KB/s, so 8000000 KB free under a larger limit is 4000 s, and the
    // index is sized for 4500 s with the added eighth.
    const uint32_t per_kb = m.est_brate / 8192 ? m.est_brate / 8192 : 1;
    const uint32_t d0 = std::min<uint32_t>(uint32_t(free_kb), m.limit) / per_kb;
    const uint32_t per_s = msmp4_index_per_second(m);
    const uint64_t want = uint64_t(d0 + d0 / 8) * per_s + INDEX_BASE;
    const auto* ops = static_cast<const mw_index_ops_t*>(m.idx_ops);
    const int32_t granted = ops && ops->open ? ops->open(static_cast<ctx_index_t*>(m.idx), m.idx_fname,
                                                         int32_t(std::min<uint64_t>(want, 0x7fffffff)))
                                             : -1;
    // A negative grant means there is no file to close. A grant of zero up to the fixed share
    // leaves no room for tables, so the opened file is closed here.
    if (granted <= int32_t(INDEX_BASE)) {
        printk("MSMP4MUX: Index buffer too small: %d", granted);
        if (granted >= 0)
            msmp4_idx_close(m);
        return -1;
    }
    d = per_s ? (uint32_t(granted) - INDEX_BASE) / per_s : 0;
    // Five seconds are held back from the frame limit below, so fewer than five would wrap the
    // unsigned subtraction. Exactly five passes here, gives a limit of 0 frames and is refused by
    // the next check.
    if (d < 5) {
        printk("MSMP4MUX: Duration too small: %d", d);
        msmp4_idx_close(m);
        return -1;
    }
    // With vrate 180000, vscale 6006 and d = 605 this is 29.97 frames per second for 600 seconds,
    // cut down to 17982 frames.
    m.max_vcfno = uint32_t(double(m.vrate) / m.vscale * (d - 5));
    if (m.max_vcfno == 0) {
        printk("MSMP4MUX: max_vcfno=%d", m.max_vcfno);
        msmp4_idx_close(m);
        return -1;
    }
    (void)c;
    return 0;
}

int msmp4mux_open(ctx_format_t* fc)
{
    printk("fmt_msmp4mux_open() ...");
    fmt_movie_t* m = movie_of(fc);
    fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    if (!m || !cfg.inited)
        return -1;
    ctx_fmt_isomux_t* core = nullptr;
    {
        // Search and claim happen under one lock, so two opens cannot take the same context. The
        // bound of 2 matches the records in g_mod, whatever the pool's size.
        fmt_isomux_lock lock;
        for (uint32_t i = 0; i < cfg.n_ctx && i < 2 && !core; ++i) {
            if (!cfg.pool[i].in_use) {
                core = &cfg.pool[i];
                *core = ctx_fmt_isomux_t{};
                core->slot = uint16_t(i);
                core->in_use = 1;
            }
        }
    }
    if (!core) {
        printk("TAVO msmp4mux has too many instances");
        return -1;
    }
    fc->inst = core;
    msmp4_ctx_t* c = &g_mod.state[core->slot];
    *c = {};
    c->slot = core->slot;
    c->in_use = 1;
    c->pano_en = cfg.pano_en;
    c->pano_val = cfg.pano_val;
    if (m->atype != 0 && m->atype != FMT_ATYPE_AAC) {
        // The profile's audio track is AAC only: another codec would be labelled mp4a.
        printk("fmt_msmp4mux_open(): Unsupport audio type: %u", unsigned(m->atype));
        release(*m, *c, fc, false);
        return -1;
    }
    // These values divide or set the group length further on, so a zero is refused before any of
    // them is used. The context is already claimed and has to go back through release.
    if (!m->vrate || !m->vscale || !m->N || (m->atype && !m->srate)) {
        printk("fmt_msmp4mux_open(): bad frame rate");
        release(*m, *c, fc, false);
        return -1;
    }
    // Both steps are in 90 kHz ticks. vrate 180000 with vscale 6006 gives 3003 per video frame; an
    // AAC frame holds 1024 samples, so 48000 Hz gives 92160000 / 48000 = 1920 per audio frame.
    m->vdelta = 90000.0 * m->vscale / m->vrate;
    m->adelta = m->srate ? 92160000.0 / m->srate : 1.0;
    if (!msmp4_layout_pieces(*m, *c)) {
        printk("TAVO msmp4mux does not have enough index buffer");
        release(*m, *c, fc, false);
        return -1;
    }
    fmt_mux_reset_state(m);
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    std::snprintf(m->date_text, sizeof m->date_text, "%.4d-%.2d-%.2d", int(tm.year), int(tm.mon) + 1, int(tm.mday));
    c->ctime = uint32_t(rtc_tm_to_sec(&tm)) + SECONDS_1904_TO_1970;
    const uint32_t t0 = now_ms();
    uint32_t d = 0;
    if (open_index(*m, *c, d) != 0) {
        release(*m, *c, fc, false);
        return -1;
    }
    if (sink_ops(*m)->open(sink_ctx(*m), m->fname, u"w") < 0) {
        printk("fmt_msmp4mux_open() cannot open file %s", "movie");
        release(*m, *c, fc, true);
        return -1;
    }
    printk("fmt_msmp4mux_open(): sizeof p_movie %d, sizeof ctx_fmt_isomux_t %d", int(sizeof(fmt_movie_t)),
           int(sizeof(msmp4_ctx_t)));
    const uint32_t end = msmp4_layout_regions(*m, *c, d);
    // Space to keep free, in KB: five seconds of the stream plus the whole index file.
    m->reserve_kb = (m->brate / 8192) * 5 + end / 1024;
    m->is_msmp4 = 1;
    // Chosen so that a frame lasts a whole 1001 units: 3003 ticks at 30000 per second, or 1501.5
    // ticks at 60000 per second.
    m->vtimescale = m->vscale == 6006 ? 30000 : 60000;
    printk("MSMP4 muxer takes %d ms to open the index file (size=%d duration=%d) %d %d",
           int(now_ms() - t0), int(end), int(d), int(m->limit), int(m->max_vcfno));
    if (m->rdbuf_enable == 1) {
        const int free_iav = mw_mpl_chk(POOL_IAV);
        // The pool must cover the buffer and 32 bytes more. With less free, the rest is rounded
        // down to 2048: 100000 bytes free gives 99968, then 98304. Without a buffer open still
        // goes on.
        uint32_t size = free_iav >= int(RDBUF_SIZE + 32) ? RDBUF_SIZE : (free_iav > 32 ? uint32_t(free_iav - 32) & ~2047u : 0);
        void *aligned = nullptr, *raw = nullptr;
        if (size && mw_mpl_get(POOL_IAV, &aligned, &raw, size) == 0) {
            m->rdbuf = reinterpret_cast<uintptr_t>(aligned);
            m->rdbuf_h = reinterpret_cast<uintptr_t>(raw);
            m->rdbuf_size = size;
        }
    }
    // Stored as a negative number in an unsigned field; write_video casts it back and subtracts
    // it, which moves the times later. M = 3 with 3003 ticks per frame stores -6006, so 6006 is
    // added to every pts.
    if (!m->gop_phase && !m->prerec)
        m->pts_off = uint64_t(-int64_t((m->M ? m->M - 1 : 0) * m->vdelta));
    const uint32_t cluster = msmp4_cluster_size();
    if (const int32_t r = fmt_msmp4mux_put_header(m, cluster); r != 0) {
        printk("fmt_msmp4mux_open(): Detect write error.");
        m->err = 1;
        return r;
    }
    if (m->atype) {
        // A silent AAC frame is kept to carry the audio on when its encoder ends before the video.
        // Failing to get one does not fail the open: silent_avail stays 0 and the track then ends
        // at the encoder's end mark.
        uint8_t layout = 0xff;
        if (m->channels == 2)
            layout = 1;
        else if (m->channels == 6)
            layout = 2;
        else
            printk("msmp4mux_open(): audio cannot generate channel %d silent bs.", int(m->channels));
        audio_silent_req_t req{nullptr, FMT_SND_AAC, layout, m->srate};
        const int size = audio_silent_bs_alloc() == 0 ? audio_silent_bs_load(&req) : -1;
        if (size > 0) {
            printk("msmp4mux_open(): get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x",
                   0x20u, int(m->srate), int(m->channels), unsigned(reinterpret_cast<uintptr_t>(req.buffer)),
                   unsigned(size));
            c->silent_avail = 1;
            c->silent_addr = req.buffer;
            c->silent_size = uint32_t(size);
        } else {
            printk("msmp4mux_open(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", 0x20u, int(m->srate),
                   int(m->channels));
            audio_silent_bs_free();
        }
    }
    return 0;
}

// --- process ---------------------------------------------------------------------------------

void be32_at(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// Only the chunk offsets are kept in this byte order in the pieces. Sizes, composition runs and
// sample-to-chunk entries are big-endian, so whatever reads the tables back has to treat the
// offsets apart.
void le32_at(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Writes a piece's n entries at its running offset; advance moves the offset on (a full piece)
// or leaves it (a partial piece written for a sync, rewritten whole later).
int32_t write_piece(fmt_movie_t& m, msmp4_ctx_t& c, uint32_t t, uint32_t n, bool advance)
{
    if (n == 0)
        return 0;
    const uint32_t bytes = n * MSMP4_ENTRY_SIZE[t];
    // A region ends where the next table's begins; the last one may run 2048 bytes past
    // region_end. The sum is taken in 64 bits so a large offset cannot wrap past the test.
    const uint32_t limit = t + 1 < MSMP4_TABLES ? c.region[t + 1] : c.region_end + 2048;
    if (uint64_t(c.c.off[t]) + bytes > limit)
        return -1; // the region is full: never write over the next one
    const int32_t r = msmp4_idx_write(m, c.c.off[t], bytes, msmp4_piece(m, c, t));
    if (r < 0)
        return r;
    if (advance)
        c.c.off[t] += bytes;
    return 0;
}

// The two size tables keep their fill in the movie record, the others in the context. Code that
// copies, clears or restores the context's counts must therefore handle vno and ano separately, as
// sync_period, take_snapshot and roll_back do.
uint32_t& fill_of(fmt_movie_t& m, msmp4_ctx_t& c, uint32_t t)
{
    if (t == MSMP4_VSIZE)
        return m.vno;
    if (t == MSMP4_ASIZE)
        return m.ano;
    return c.c.fill[t];
}

// Step 3: full pieces to their regions.
int32_t flush_full(fmt_movie_t& m, msmp4_ctx_t& c)
{
    bool wrote = false;
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        uint32_t& fill = fill_of(m, c, t);
        if (c.cap[t] == 0 || fill < c.cap[t])
            continue;
        int32_t r = write_piece(m, c, t, fill, true);
        // The fill goes to zero before the images are written, so they pair the advanced offset
        // with an empty piece and do not count the same entries twice.
        fill = 0;
        if (r == 0 && t == MSMP4_VSIZE) {
            c.snap_written = 1;
            c.idx_flushed = 1;
            r = msmp4_write_images(m, c);
        }
        if (r < 0) {
            printk("fmt_msmp4mux_process(): Detect index write error.");
            m.err = 1;
            return r;
        }
        wrote = true;
    }
    if (wrote) {
        c.idx_flushed = 1;
        msmp4_idx_sync(m);
    }
    return 0;
}

// Once per IDR period: the movie to the card, then every partial piece and the images (whose
// running offsets count the partial entries), then the index file synced. The pieces stay in
// memory; the next flush writes them whole over the same place.
int32_t sync_period(fmt_movie_t& m, msmp4_ctx_t& c)
{
    // The movie goes first: if power fails between the two, the index must not describe samples
    // that never reached the card.
    if (sync_movie(m) < 0) {
        printk("fmt_msmp4mux_process(): Detect write error.");
        m.err = 1;
        return -1;
    }
    // Only this copy gets the moved offsets. With 40 four-byte sizes in the piece at offset 20000
    // the image says 20160, while the live context stays at 20000 so the next write covers the
    // same place.
    msmp4_ctx_t image = c;
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        const uint32_t n = fill_of(m, c, t);
        if (write_piece(m, c, t, n, false) < 0) {
            printk("fmt_msmp4mux_process(): Detect index write error.");
            m.err = 1;
            return -1;
        }
        image.c.off[t] += n * MSMP4_ENTRY_SIZE[t];
        image.c.fill[t] = 0;
    }
    image.snap_written = 1;
    image.idx_flushed = 1;
    // These two fills are not part of the copied context, so they are zeroed in the movie record
    // for the image and put back before the result is looked at. Otherwise a failure would lose
    // the live counts.
    const uint32_t vno = m.vno, ano = m.ano;
    m.vno = m.ano = 0;
    const int32_t r = msmp4_write_images(m, image);
    m.vno = vno;
    m.ano = ano;
    if (r < 0 || msmp4_idx_sync(m) < 0) {
        printk("fmt_msmp4mux_process(): Detect index write error.");
        m.err = 1;
        return -1;
    }
    return 0;
}

// Video goes next when it is due no later than audio, when its frame ends no later than the audio
// frame, or when its chunk is unfinished. With 15 frames of 3003 ticks per group and no lead,
// video reaches 45045, then audio writes 24 frames of 1920 to reach 46080, and video follows.
// Audio that has ended holds the largest time, so video always wins.
bool video_next(const fmt_movie_t& m)
{
    const uint32_t n = m.N ? m.N : 1;
    const bool mid_chunk = (m.vcfno + msmp4_lead(m)) % n != 0;
    // An ended video must be turned away first, because its time equals that of an ended audio
    // track and the open chunk test could still hold.
    if (m.vdts == MAX_TIMESTAMP)
        return false;
    return m.vdts <= m.adts || double(m.vdts) + m.vdelta <= double(m.adts) + m.adelta || mid_chunk;
}

// The next descriptor of an encoder object not yet taken (and of this movie's video stream when
// video is set), from index on. A descriptor of size 0 means nothing more is ready.
bits_info_t* peek_untaken(const fmt_movie_t& m, uint32_t obj, bool video, uint32_t& index)
{
    // index is left on the descriptor returned, so the caller can search on from the next one for
    // the bottom field.
    for (; index <= PEEK_MAX; ++index) {
        bits_info_t* d = iavobj_peek_next_frame(int(obj), index);
        if (!d || bits_info_len(*d) == 0)
            return d;
        if (d->pts == IAVOBJ_TAKEN_PTS || (video && fmt_check_frame_desc(d) != m.vstream_id))
            continue;
        return d;
    }
    return nullptr;
}

// Copies n ring bytes from pos into dst.
void ring_copy(const fmt_movie_t& m, uint32_t pos, uint32_t n, uint8_t* dst)
{
    const auto* ring = static_cast<const uint8_t*>(dram_virt(m.vring_base));
    const uint32_t size = m.vring_limit - m.vring_base;
    // Each byte is wrapped by itself, so a range may cross the ring's end: in a ring of 1000
    // bytes, 6 bytes from offset 998 come from 998, 999 and 0 to 3. pos must not lie below the
    // ring's base.
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = ring[(pos - m.vring_base + i) % size];
}

// One field's NAL units in sample form: start codes become 4-byte lengths; the slice runs to the
// end of the field and carries the fill.
int32_t write_field(fmt_movie_t& m, uint32_t pos, uint32_t size, uint32_t fill)
{
    const mw_stream_ops_t* o = sink_ops(m);
    mw_stream_t* s = sink_ctx(m);
    const uint32_t base = m.vring_base, limit = m.vring_limit;
    uint32_t left = size;
    // The access-unit delimiter: its 2 bytes behind a 4-byte start code.
    if (left >= 6) {
        uint8_t aud[6];
        ring_copy(m, pos, 6, aud);
        // NAL type 9 is the H.264 access unit delimiter. 00 00 00 01 09 xx goes out as 00 00 00 02
        // 09 xx, the same 6 bytes in length.
        if (aud[0] == 0 && aud[1] == 0 && aud[2] == 0 && aud[3] == 1 && (aud[4] & 0x1f) == 9) {
            if (fmt_put_be32(o, s, 2) != 4 || o->write(s, 2, aud + 4) != 2)
                return -1;
            pos = fmt_ring_ptr_advance(6, pos, base, limit);
            left -= 6;
        }
    }
    // An SEI unit of 40 bytes with its start code becomes the length 36 and 36 bytes, again 40.
    // Since nothing grows or shrinks, write_video can work out the sample size from the field
    // sizes. A unit that would use up the field ends the loop, so the slice always has bytes left.
    while (left > 4) {
        const uint32_t sei = fmt_ring_get_sei_size(pos, base, limit);
        if (sei == 0 || sei >= left)
            break;
        if (fmt_put_be32(o, s, sei - 4) != 4 ||
            fmt_write_stream(o, s, sei - 4, fmt_ring_ptr_advance(4, pos, base, limit), base, limit) != 0)
            return -1;
        pos = fmt_ring_ptr_advance(sei, pos, base, limit);
        left -= sei;
    }
    if (left < 4)
        return -1;
    // The fill lies inside the slice's NAL unit, so its length has to include it: 1001 bytes left
    // with a fill of 3 give the length 1000, then 997 bytes and 3 zeros.
    if (fmt_put_be32(o, s, left - 4 + fill) != 4 ||
        fmt_write_stream(o, s, left - 4, fmt_ring_ptr_advance(4, pos, base, limit), base, limit) != 0)
        return -1;
    return fill ? (fmt_put_zeros(o, s, fill) == int32_t(fill) ? 0 : -1) : 0;
}

// Keeps composition offsets as runs of equal values: 1001, 1001, 2002 become (2, 1001) and (1,
// 2002). The entry of the open run is rewritten as it grows, so it is correct at any moment the
// piece is written out.
void add_ctts(fmt_movie_t& m, msmp4_ctx_t& c, int32_t value)
{
    uint8_t* piece = msmp4_piece(m, c, MSMP4_CTTS);
    if (c.c.ctts_cnt > 0 && value == c.c.run_value) {
        ++c.c.run_count;
        uint8_t entry[8];
        be32_at(entry, c.c.run_count);
        be32_at(entry + 4, uint32_t(value));
        if (c.c.fill[MSMP4_CTTS] > 0) {
            std::memcpy(piece + 8 * (c.c.fill[MSMP4_CTTS] - 1), entry, 8);
        } else {
            printk("Oops, dump mem then detect cts->count need ++... read and write again.");
            // The piece was flushed and is empty, so the run's entry is the last one in the index
            // file, 8 bytes before the running offset.
            if (msmp4_idx_write(m, c.c.off[MSMP4_CTTS] - 8, 8, entry) < 0) {
                printk("fmt_msmp4mux_process(): Detect index write error.");
                m.err = 1;
            }
        }
        return;
    }
    c.c.run_count = 1;
    c.c.run_value = value;
    uint8_t* e = piece + 8 * c.c.fill[MSMP4_CTTS]++;
    be32_at(e, 1);
    be32_at(e + 4, uint32_t(value));
    ++c.c.ctts_cnt;
}

// The context's counts are copied as a block, and the four counters kept in the movie record are
// added by hand. roll_back puts them back the same way, so a counter that is new in either place
// has to be handled in both.
void take_snapshot(fmt_movie_t& m, msmp4_ctx_t& c)
{
    c.snap = c.c;
    c.snap.vcfno = m.vcfno;
    c.snap.acfno = m.acfno;
    c.snap.vno = m.vno;
    c.snap.ano = m.ano;
}

// Steps 5 to 12 for one video frame. 1 written, 0 the stream ended, negative a result to return.
int write_video(fmt_movie_t& m, msmp4_ctx_t& c)
{
    uint32_t index = 1;
    bits_info_t* d = peek_untaken(m, m.vbits, true, index);
    if (!d || bits_info_len(*d) == 0)
        return -2;
    if (bits_info_len(*d) == END_OF_STREAM) {
        m.vdts = MAX_TIMESTAMP;
        d->pts = IAVOBJ_TAKEN_PTS;
        return 0;
    }
    const uint32_t type = d->len_type & 0x7;
    bits_info_t* bottom = nullptr;
    if (d->len_type & 0x80) {
        // Both fields have to be ready before anything is written or marked. On -2 the top field
        // is still untaken, so the next call finds it again and nothing is half done.
        uint32_t next = index + 1;
        bottom = peek_untaken(m, m.vbits, true, next);
        if (!bottom || bits_info_len(*bottom) == 0 || bits_info_len(*bottom) == END_OF_STREAM) {
            printk("no my video bottom field");
            return -2;
        }
    }
    if (m.first_pts == 0 && m.vcfno == 0)
        m.first_pts = d->pts;
    const int64_t pos = sink_pos(m);
    if (type == 1) {
        // The limits are tested only at type 1 frames, so a movie stops between periods. The
        // position is compared in KB. Reaching the frame count lifts both limits, reaching the
        // size lifts that one, so a further call after -3 can write this same frame.
        if (m.vcfno >= m.max_vcfno || m.limit <= uint64_t(pos) / 1024) {
            if (m.vcfno >= m.max_vcfno)
                m.max_vcfno = 0xffffffffu;
            m.limit |= 0x80000000u;
            return -3;
        }
        // The snapshot is taken before this frame adds anything, so a cut back to it ends the
        // movie just before the frame, at end_pos. In state 0 every type 1 frame replaces it; in
        // state 1 one more is taken, and state 2 keeps that one for good.
        if (c.cut_state != 2) {
            take_snapshot(m, c);
            m.end_pos = uint32_t(pos);
            if (c.cut_state == 1)
                c.cut_state = 2;
        }
    }
    const int64_t pts = fmt_mux_calc_pts(&m, d->pts) - int64_t(m.pts_off);
    int64_t p = pts;
    // At 59.94 frames per second a frame lasts 1501.5 ticks, so whole-tick stamps jitter. This
    // moves p to the nearest multiple, with halves cut off: 1502 becomes 1501 and 3002 becomes
    // 3003.
    if (m.vscale == 3003 && m.vrate == 180000)
        p = ((p + 751) * 2 / 3003) * 3003 / 2;
    // The bias is added to the distance between display and decode time: one frame in mode 0, M /
    // 2 frames otherwise. In mode 0 with 3003 ticks and a timescale of 30000, a frame shown 6006
    // ticks after its decode time gets 9009 * 30000 / 90000 = 3003.
    const double bias = m.pts_mode == 0 ? std::ceil(m.vdelta) : double(int64_t((m.M / 2) * m.vdelta));
    const auto cto = int32_t((double(p) - double(m.vdts) + bias) * m.vtimescale / 90000.0);
    add_ctts(m, c, cto);

    // The first frame of a chunk gives the chunk's offset, taken before any of its bytes go out.
    // The sync runs here too, since the last group and its audio are written by now; the very
    // first frame has no group before it.
    if (c.c.vchunk_n == 0) {
        le32_at(msmp4_piece(m, c, MSMP4_VCO) + 4 * c.c.fill[MSMP4_VCO], uint32_t(pos));
        ++c.c.fill[MSMP4_VCO];
        if (type == 1 && m.vcfno > 0 && sync_period(m, c) != 0)
            return -1;
    }

    // The parameter sets leave the sample; the first key frame's are kept for avcC.
    uint32_t size = bits_info_len(*d);
    uint32_t pos_top = d->start_addr;
    uint32_t k = 0;
    if (type == 1 || type == 2) {
        uint8_t head[2 * MSMP4_SPS_MAX + 64];
        // The search starts behind the 6-byte delimiter. The inner minimum keeps a field shorter
        // than that from wrapping to a huge length.
        const uint32_t n = std::min<uint32_t>(size - std::min<uint32_t>(size, 6), sizeof head);
        ring_copy(m, fmt_ring_ptr_advance(6, pos_top, m.vring_base, m.vring_limit), n, head);
        uint32_t sps_len = c.sps_len, pps_len = c.pps_len;
        k = fmt_extract_sps_pps(&sps_len, &pps_len, c.sps, c.pps, head, &c.sps_pad, &c.pps_pad, n, MSMP4_SPS_MAX);
        if (c.sps_len == 0) {
            c.sps_len = sps_len;
            c.pps_len = pps_len;
        }
    }
    const uint32_t top_rest = size - k;
    // Pads the sample to a multiple of 4, at its end only. A single field of 1001 bytes gets 3; a
    // top of 1001 with a bottom of 501 makes 1502, so the bottom field gets 2 and the sample is
    // 1504.
    const uint32_t fill = (4 - top_rest % 4) % 4;
    int32_t w = 0;
    if (k) {
        // The delimiter, then the field from behind its parameter sets.
        uint8_t aud[6];
        ring_copy(m, pos_top, 6, aud);
        w = fmt_put_be32(sink_ops(m), sink_ctx(m), 2) == 4 && sink_ops(m)->write(sink_ctx(m), 2, aud + 4) == 2 ? 0 : -1;
        if (w == 0)
            w = write_field(m, fmt_ring_ptr_advance(6 + k, pos_top, m.vring_base, m.vring_limit), top_rest - 6,
                            bottom ? 0 : fill);
    } else {
        w = write_field(m, pos_top, size, bottom ? 0 : fill);
    }
    uint32_t sample = top_rest + (bottom ? 0 : fill);
    uint32_t bottom_size = 0;
    if (w == 0 && bottom) {
        bottom_size = bits_info_len(*bottom);
        const uint32_t bfill = (4 - (top_rest + bottom_size) % 4) % 4;
        w = write_field(m, bottom->start_addr, bottom_size, bfill);
        sample += bottom_size + bfill;
    }
    if (w != 0) {
        printk("fmt_msmp4mux_process(): Detect write error.");
        m.err = 1;
        return -1;
    }
    // The entry fits because flush_full empties a full piece before each pass, and a pass adds at
    // most one entry to a table.
    be32_at(msmp4_piece(m, c, MSMP4_VSIZE) + 4 * m.vno, sample);
    if (m.vcfno == 0)
        m.first_vsize = sample;
    // Marked only once the sample is written and counted in the piece; from here peek_untaken
    // passes over it.
    d->pts = IAVOBJ_TAKEN_PTS;
    if (bottom)
        bottom->pts = IAVOBJ_TAKEN_PTS;

    const uint32_t period = uint32_t(m.N) * m.idr_interval;
    // Looks at the last frame of an IDR period only: with N = 15 and an interval of 4 these are
    // frames 59, 119 and so on. A field ending in an H.264 end of stream unit (type 11) means the
    // encoder has finished, so the next type 1 frame sets the final cut point.
    if (period && m.vcfno % period == period - 1 && c.cut_state == 0 && size >= 5) {
        const uint32_t last = bottom ? bottom->start_addr : pos_top;
        const uint32_t last_size = bottom ? bottom_size : size;
        uint8_t tail[5];
        ring_copy(m, fmt_ring_ptr_advance(last_size - 5, last, m.vring_base, m.vring_limit), 5, tail);
        if (tail[0] == 0 && tail[1] == 0 && tail[2] == 0 && tail[3] == 1 && tail[4] == 0x0B)
            c.cut_state = 1;
    }
    ++c.c.vchunk_n;
    ++m.vno;
    ++m.vcfno;
    ++m.vframes;
    if (type == 1)
        ++c.c.kcfno;
    // Worked out from the frame count each time, so the half ticks do not add up to a drift:
    // 1501.5 per frame gives 1501, 3003, 4504.
    m.vdts = uint64_t(m.vcfno * m.vdelta);
    return 1;
}

// Step 13 for one audio frame. 1 written, 0 the track ended, negative a result to return.
int write_audio(fmt_movie_t& m, msmp4_ctx_t& c)
{
    // Once the video has ended, the audio still runs up to the video's end (the last GOP's audio
    // follows its video chunk), never past it.
    if (m.vdts == MAX_TIMESTAMP && double(m.adts) + m.adelta > m.vcfno * m.vdelta) {
        // With a video end at 45045 and 1920 ticks per audio frame, the frame from 42240 to 44160
        // is still written; the next would end at 46080, so the track ends.
        m.adts = MAX_TIMESTAMP;
        return 0;
    }
    const mw_stream_ops_t* o = sink_ops(m);
    mw_stream_t* s = sink_ctx(m);
    bits_info_t* d = nullptr;
    if (!c.silent_mode) {
        uint32_t index = m.apeek + 1;
        d = peek_untaken(m, m.abits, false, index);
        if (!d || bits_info_len(*d) == 0)
            return -2;
        if (bits_info_len(*d) == END_OF_STREAM) {
            if (!c.silent_avail) {
                d->pts = IAVOBJ_TAKEN_PTS;
                m.adts = MAX_TIMESTAMP;
                return 0;
            }
            d->pts = IAVOBJ_TAKEN_PTS;
            // From now on the stored silent frame stands in for the encoder's, and only the end of
            // the video ends the audio track.
            c.silent_mode = 1;
            d = nullptr;
        }
    }
    const int64_t pos = sink_pos(m);
    if (c.c.achunk_n == 0) {
        le32_at(msmp4_piece(m, c, MSMP4_ACO) + 4 * c.c.fill[MSMP4_ACO], uint32_t(pos));
        ++c.c.fill[MSMP4_ACO];
    }
    uint32_t size = 0;
    if (d) {
        size = bits_info_len(*d);
        if (fmt_write_stream(o, s, size, d->start_addr, m.aring_base, m.aring_limit) != 0) {
            printk("fmt_msmp4mux_process(): Detect write error.");
            m.err = 1;
            return -1;
        }
        d->pts = IAVOBJ_TAKEN_PTS;
    } else {
        size = c.silent_size;
        const int32_t r = o->write(s, int32_t(size), c.silent_addr);
        if (r != int32_t(size)) {
            printk("msmp4mux_process(): detect writing error, size %x, r %x", size, unsigned(r));
            m.err = 1;
            return r < 0 ? r : -1;
        }
    }
    be32_at(msmp4_piece(m, c, MSMP4_ASIZE) + 4 * m.ano, size);
    ++c.c.achunk_n;
    ++m.ano;
    ++m.acfno;
    if (m.srate)
        m.adts = uint64_t(m.acfno * m.adelta) + m.adts_off;
    return 1;
}

// Every video chunk gets its own entry: its number counted from 1, its frames, and sample
// description 1.
void close_video_chunk(fmt_movie_t& m, msmp4_ctx_t& c)
{
    uint8_t* e = msmp4_piece(m, c, MSMP4_VSTSC) + 12 * c.c.fill[MSMP4_VSTSC]++;
    be32_at(e, c.c.cvcfno + 1);
    be32_at(e + 4, c.c.vchunk_n);
    be32_at(e + 8, 1);
    ++c.c.cvcfno;
    c.c.vchunk_n = 0;
}

// An entry is written only when the frame count differs from the last one, since an MP4 entry
// holds until the next. Chunks of 24, 24 and 23 frames give (1, 24, 1) and (3, 23, 1).
void close_audio_chunk(fmt_movie_t& m, msmp4_ctx_t& c)
{
    if (c.c.astsc_cnt == 0 || c.c.achunk_n != c.c.last_spc) {
        uint8_t* e = msmp4_piece(m, c, MSMP4_ASTSC) + 12 * c.c.fill[MSMP4_ASTSC]++;
        be32_at(e, c.c.cacfno + 1);
        be32_at(e + 4, c.c.achunk_n);
        be32_at(e + 8, 1);
        ++c.c.astsc_cnt;
        c.c.last_spc = c.c.achunk_n;
    }
    ++c.c.cacfno;
    c.c.achunk_n = 0;
}

int msmp4mux_process(ctx_format_t* fc, uint32_t mode, mw_arg_t a, mw_arg_t)
{
    fmt_movie_t* m = movie_of(fc);
    msmp4_ctx_t* c = ctx_of(fc);
    if (!m || !c)
        return -1;
    { fmt_isomux_lock lock; }
    if (mode != FMT_OP_FORWARD) {
        printk("fmt_msmp4mux_process(): mode != FMT_OP_FORWARD");
        return -1;
    }
    if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP)
        return -6;
    const auto n = uint32_t(a);
    // A pass handles one frame of either track, so a request for 10 allows 15 passes; 0 runs until
    // both tracks end or a step returns a negative result. The value returned counts video frames
    // only.
    const uint64_t budget = n ? uint64_t(n) * 3 / 2 : ~uint64_t(0);
    const uint32_t start = m->vcfno;
    const uint32_t gop = m->N ? m->N : 1;
    for (uint64_t pass = 0; pass < budget && !(m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP); ++pass) {
        // Flushing comes before the frame, not after it, so every table has a free entry for what
        // this pass adds.
        if (const int32_t r = flush_full(*m, *c); r < 0)
            return r;
        bool wrote_video = false;
        if (video_next(*m)) {
            const int r = write_video(*m, *c);
            if (r < 0)
                return r;
            wrote_video = r == 1;
        } else if (const int r = write_audio(*m, *c); r < 0) {
            return r;
        }
        const bool audio_ended = m->adts == MAX_TIMESTAMP;
        const bool video_ended = m->vdts == MAX_TIMESTAMP;
        const bool audio_next = !video_next(*m) && !audio_ended;
        const bool at_boundary = (m->vcfno + msmp4_lead(*m)) % gop == 0;
        // The video chunk normally closes when the audio's turn comes. Once the audio has ended
        // that turn never comes, so the group boundary closes it and a chunk still holds one
        // group.
        if (c->c.vchunk_n > 0 &&
            ((audio_ended && at_boundary) || video_ended || (wrote_video && audio_next)))
            close_video_chunk(*m, *c);
        // The audio chunk stays open over several passes and closes when video is due next or the
        // track has ended.
        if (c->c.achunk_n > 0 && (audio_ended || (!wrote_video && !audio_next)))
            close_audio_chunk(*m, *c);
    }
    return int(m->vcfno - start);
}

// --- close -----------------------------------------------------------------------------------

void roll_back(fmt_movie_t& m, msmp4_ctx_t& c)
{
    const msmp4_counts_t& s = c.snap;
    printk("acfno %d => %d, vcfno %d => %d, cacfno %d => %d, cvcfno %d => %d, kcfno %d => %d", int(m.acfno),
           int(s.acfno), int(m.vcfno), int(s.vcfno), int(c.c.cacfno), int(s.cacfno), int(c.c.cvcfno), int(s.cvcfno),
           int(c.c.kcfno), int(s.kcfno));
    // The offsets reached so far are saved before the snapshot overwrites them; comparing the two
    // shows which pieces were flushed in between.
    uint32_t off[MSMP4_TABLES];
    std::copy(std::begin(c.c.off), std::end(c.c.off), off);
    c.c = s;
    m.acfno = s.acfno;
    m.vcfno = s.vcfno;
    m.vno = s.vno;
    m.ano = s.ano;
    // A piece flushed since the snapshot already holds the snapshot's entries in the index file
    // (memory holds later ones): it is not written again and its region ends behind them.
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        if (off[t] > s.off[t]) {
            // If the size piece stood at 20000 with 100 entries at the snapshot and was flushed at
            // 512, its offset is now 22048. It goes back to 20000 + 100 * 4 = 20400 with an empty
            // piece. A piece not flushed needs only its smaller fill, as later entries lie behind
            // it.
            c.c.off[t] = s.off[t] + fill_of(m, c, t) * MSMP4_ENTRY_SIZE[t];
            fill_of(m, c, t) = 0;
        }
    }
    // The composition run open at the snapshot may have grown since: its entry takes the count
    // the snapshot's frames give it.
    if (c.c.ctts_cnt > 0) {
        uint8_t entry[8];
        be32_at(entry, c.c.run_count);
        be32_at(entry + 4, uint32_t(c.c.run_value));
        if (c.c.fill[MSMP4_CTTS] > 0)
            std::memcpy(msmp4_piece(m, c, MSMP4_CTTS) + 8 * (c.c.fill[MSMP4_CTTS] - 1), entry, 8);
        else
            msmp4_idx_write(m, c.c.off[MSMP4_CTTS] - 8, 8, entry);
    }
}

int32_t write_all_pieces(fmt_movie_t& m, msmp4_ctx_t& c)
{
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        const bool audio = t == MSMP4_ASIZE || t == MSMP4_ACO || t == MSMP4_ASTSC;
        if (audio && !m.atype)
            continue;
        uint32_t& fill = fill_of(m, c, t);
        if (const int32_t r = write_piece(m, c, t, fill, true); r < 0)
            return r;
        // With every fill at zero, the running offsets alone mark where each table ends in the
        // index file.
        fill = 0;
    }
    return 0;
}

int msmp4mux_close(ctx_format_t* fc)
{
    printk("closing msmp4..");
    fmt_movie_t* m = movie_of(fc);
    msmp4_ctx_t* c = ctx_of(fc);
    if (!m || !c) {
        printk("fmt_msmp4mux_close ctx is NULL");
        return -1;
    }
    fmt_isomux_lock lock;
    const uint32_t t0 = now_ms();
    // A movie is finished only after process has brought both tracks to their end. Otherwise
    // everything is released and no moov is built.
    if (m->vdts != MAX_TIMESTAMP || m->adts != MAX_TIMESTAMP) {
        printk("MSMP4MUX: vdts %llx adts %llx != MAX_TIMESTAMP", static_cast<unsigned long long>(m->vdts),
               static_cast<unsigned long long>(m->adts));
        release(*m, *c, fc, true);
        return -1;
    }
    if (m->cut_enable)
        roll_back(*m, *c);
    const mw_stream_ops_t* o = sink_ops(*m);
    mw_stream_t* s = sink_ctx(*m);
    const int64_t p = sink_pos(*m);
    // Without the cut the tables keep the frames after the last snapshot: the media data box
    // covers them.
    if (!m->cut_enable || m->end_pos == 0 || p < int64_t(m->end_pos))
        m->end_pos = uint32_t(p);
    ff_stat_t st{};
    if (ff_fstat(m->fname, &st) != 0) {
        printk("MSMP4MUX: File didn't exist. Card removed.");
        release_rdbuf(*m);
        release(*m, *c, fc, true);
        return -1;
    }
    const uint32_t cluster = msmp4_cluster_size();
    printk("Before insert, p_movie->end_pos=%u", m->end_pos);
    // Only a real file can have clusters inserted. For other sinks the padding stays 0, the moov
    // is put out without moving the media data, and only the box size is filled in afterwards.
    const bool file_stream = s->kind == MW_STREAM_TAG_FIO || s->kind == MW_STREAM_TAG_AIO;
    const uint32_t size = fmt_msmp4mux_moov_size(m, c);
    // Rounds up to whole clusters with at least 9 bytes over, so the 8-byte header of the filling
    // box always fits. With clusters of 32768, a moov of 32759 takes one cluster and one of 32760
    // takes two.
    c->moov_pad = file_stream && cluster ? (size + 9 + cluster - 1) / cluster * cluster : 0;
    // The tables, the counts and the coming insertion reach the index file first: a cut from here
    // on is rebuilt from them, and the rebuild knows whether the clusters went in.
    int32_t r = write_all_pieces(*m, *c);
    if (r == 0 && file_stream) {
        c->idx_flushed = 1;
        c->snap_written = 1;
        c->inserting = 1;
        c->insert_count = cluster ? c->moov_pad / cluster : 0;
        r = msmp4_write_images(*m, *c);
        if (r >= 0)
            r = msmp4_idx_sync(*m) < 0 ? -1 : 0;
    }
    if (r < 0) {
        printk("fmt_msmp4mux_close(): Detect index write error");
        m->err = 1;
        release_rdbuf(*m);
        release(*m, *c, fc, true);
        return r;
    }
    c->idx_flushed = 1;
    if (!file_stream) {
        if (fmt_msmp4mux_put_moov(m, c) != 0 || o->seek(s, cluster - 4, 0) < 0 ||
            fmt_put_be32(o, s, m->end_pos - (cluster - 4)) != 4) {
            printk("fmt_msmp4mux_close(): Detect write error");
            m->err = 1;
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return -1;
        }
    } else {
        // The frames behind the cut stay in the file. The size and the type "free" written over
        // their start make them a box that players skip.
        if (m->end_pos < p && m->cut_enable) {
            if (o->seek(s, m->end_pos, 0) < 0 || fmt_put_be32(o, s, uint32_t(p - m->end_pos)) != 4 ||
                fmt_put_be32(o, s, 0x66726565) != 4) {
                printk("fmt_msmp4mux_close(): Detect write error");
                m->err = 1;
            }
        }
        // The insertion works on the file by name, so the stream is closed and its pending writes
        // waited for first. It is reopened with r+ because the contents must be kept.
        if (o->close(s) < 0) {
            printk("fmt_msmp4mux_close(): p_sink->close() fail.");
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return -1;
        }
        if (o->func && o->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(m->fname)) < 0) {
            printk("fmt_msmp4mux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail.");
            m->err = 1;
        }
        const int ins = ff_cinsert(m->fname, cluster, c->moov_pad);
        if (ins != 0)
            printk("ERROR pad=%d er=%d free=%d %d", int(c->moov_pad), ins, mw_get_cur_freespace(), fsrpc_errnum());
        if (o->open(s, m->fname, u"r+") < 0) {
            printk("fmt_msmp4mux_close(): Cannot open file %s.", "movie");
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return -1;
        }
        if (o->seek(s, cluster - 4, 0) < 0) {
            printk("fmt_msmp4mux_close(): p_sink->seek() fail.");
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return -1;
        }
        m->end_pos += c->moov_pad;
        r = fmt_msmp4mux_put_moov(m, c);
        if (r == 0) {
            // The moov and a "free" box of this size together fill the inserted length exactly, so
            // the media data box follows without a gap.
            const uint32_t slack = c->moov_pad - size;
            if (fmt_put_be32(o, s, slack) != 4 || fmt_put_be32(o, s, 0x66726565) != 4 ||
                fmt_put_zeros(o, s, slack - 8) != int32_t(slack - 8))
                r = -1;
        }
        // The media data box's size field is the last 4 bytes of the header cluster, and its type
        // starts the next cluster. The insertion moves the type by moov_pad and the moov
        // overwrites the old size, so the size is written again just before the moved type.
        if (r == 0 && (o->seek(s, cluster - 4 + c->moov_pad, 0) < 0 ||
                       fmt_put_be32(o, s, m->end_pos - (cluster - 4 + c->moov_pad)) != 4))
            r = -1;
        if (r != 0) {
            printk("fmt_msmp4mux_close(): Detect write error");
            m->err = 1;
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return r;
        }
        // The moov and the box size reach the card before the index file goes.
        if (sync_movie(*m) < 0) {
            printk("fmt_msmp4mux_close(): Detect write error");
            m->err = 1;
            release_rdbuf(*m);
            release(*m, *c, fc, true);
            return -1;
        }
    }
    msmp4_idx_close(*m);
    printk("MSMP4 muxer takes %d ms to close the MSMP4 file", int(now_ms() - t0));
    release_rdbuf(*m);
    c->moov_pad = 0;
    release(*m, *c, fc, false);
    return 0;
}

int msmp4mux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return 0;
        // The terminator is compared as the fourth character, so a longer extension such as MP4V
        // is refused, and a shorter one stops the loop at its own end.
        const char16_t want[] = u"MP4";
        for (int i = 0; i < 4; ++i) {
            const char16_t a = ext[i] >= u'a' && ext[i] <= u'z' ? char16_t(ext[i] - 32) : ext[i];
            if (a != want[i])
                return 0;
        }
        return 1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    default:
        printk("MSMP4MUX fmt_msmp4mux_func() no such command 0x%x", cmd);
        return -1;
    }
}

} // namespace

// Clears both records but closes and frees nothing, so it belongs where no movie is open.
void fmt_msmp4mux_reset() { g_mod = {}; }

const mw_format_impl_t fmt_msmp4mux = {
    .init = msmp4mux_init,
    .set = fmt_isomux_set,
    .get = fmt_isomux_get,
    .open = msmp4mux_open,
    .close = msmp4mux_close,
    .process = msmp4mux_process,
    .func = msmp4mux_func,
};
