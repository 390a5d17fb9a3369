// The ISO file's boxes as the MP4, MOV and 3GP muxers write them: the file-type headers, the moov
// size computed before anything is written, and the moov in one forward pass. Sample tables are
// copied from the in-memory blocks or, once a block was flushed, from the index temporary file
// piece by piece through the work buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"

namespace {

// Tick counts from the movie's rates as the boxes' 32-bit fields take them: the value itself up
// to 2^63 (what a 64-bit count wraps, the field wraps too), and a product of rates a rebuilt
// movie's record makes larger than that saturated rather than converted out of range.
uint32_t ticks32(double v) { return v >= 0 && v < 9.2e18 ? uint32_t(int64_t(v)) : 0xffffffffu; }

// Packs four characters with the first in the top byte, so be32 puts them in the file in reading
// order: "moov" becomes 0x6d6f6f76. The cast through uint8_t keeps a character above 0x7f from
// spreading its sign bit into the others. The array of 5 counts the closing NUL, so a three-letter
// code needs its space, as in "url ".
constexpr uint32_t fcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

// The names are Pascal strings: \r is 13, the count of the characters that follow, so each name
// takes 14 bytes in the file. put_hdlr writes exactly NAME_LEN bytes, and the fixed sizes below
// count on that; a name of another length needs its first byte, NAME_LEN and those sizes changed
// together.
constexpr char NAME_AVC[] = "\rTavrolinx AVC";
constexpr char NAME_EXT[] = "\rTavrolinx EXT";
constexpr char NAME_AAC[] = "\rTavrolinx AAC";
constexpr uint32_t NAME_LEN = 14;
static_assert(sizeof NAME_AVC - 1 == NAME_LEN && sizeof NAME_EXT - 1 == NAME_LEN);

// A writer that stops at the first failed write and keeps its result.
struct bw {
    // Held by reference, so the sink must outlive the writer.
    const fmt_isomux_out_t& o;
    // 0 while all went well, else the first failure's negative result. It is never reset, so
    // callers may write a run of fields and test it once at the end.
    int r = 0;
    // Every byte goes through here. After a failure the calls do nothing, which keeps later fields
    // from landing at a wrong place. A short write that reports no error of its own counts as -1,
    // because the sizes already written would no longer hold.
    void raw(const void* p, uint32_t n)
    {
        if (r < 0 || n == 0)
            return;
        const int32_t k = o.ops->write(o.ctx, int32_t(n), p);
        if (k != int32_t(n))
            r = k < 0 ? k : -1;
    }
    void u8(uint32_t v)
    {
        const uint8_t b = uint8_t(v);
        raw(&b, 1);
    }
    void be16(uint32_t v)
    {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        raw(b, 2);
    }
    void be32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        raw(b, 4);
    }
    void be64(uint64_t v)
    {
        be32(uint32_t(v >> 32));
        be32(uint32_t(v));
    }
    void le16(uint32_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        raw(b, 2);
    }
    void le32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        raw(b, 4);
    }
    // Goes out in pieces of up to 512 bytes. The loop tests r too, so a long fill ends at the
    // first failed piece.
    void zeros(uint32_t n)
    {
        static constexpr uint8_t Z[512] = {};
        while (n > 0 && r >= 0) {
            const uint32_t k = std::min<uint32_t>(n, sizeof Z);
            raw(Z, k);
            n -= k;
        }
    }
    // The size counts the 8 bytes of this header as well as all that the box contains.
    void box(uint32_t size, uint32_t code)
    {
        be32(size);
        be32(code);
    }
    // The fourth word holds the version in its top byte and the flags in the lower 24 bits:
    // 0x01000007 is version 1 with flags 7. The size counts all 12 bytes.
    void fullbox(uint32_t size, uint32_t code, uint32_t vf = 0)
    {
        box(size, code);
        be32(vf);
    }
    void text(const char* s, uint32_t n) { raw(s, n); }
};

// Prints the writer's message once and marks the movie.
int fail(int r, fmt_movie_t* mv, const char* msg, bool mark = true)
{
    // The result is handed back unchanged, so a writer can end with a return of this call and its
    // caller can test it again. On one failure each enclosing level may add its own message. With
    // mark false the movie's err is left to an outer level or to the caller.
    if (r < 0) {
        printk("%s", msg);
        if (mark && mv)
            mv->err = 1;
    }
    return r;
}

// One late time is enough to turn mvhd and every tkhd and mdhd to version 1. put_tkhd and put_mdhd
// make the same test on the times they are given, so they must get the context's own pair, or the
// sizes counted with v1_extra would not match.
bool v1(const ctx_fmt_isomux_t* c) { return fmt_isomux_needs_v1(c->ctime) || fmt_isomux_needs_v1(c->mtime); }
uint32_t v1_extra(const ctx_fmt_isomux_t* c) { return v1(c) ? ISO_V1_EXTRA : 0; }

uint8_t* idx_buf(const fmt_movie_t* mv) { return reinterpret_cast<uint8_t*>(mv->idx_buf); }

// A table of count entries of e bytes: straight from its memory block while nothing was flushed,
// else from its region of the index temporary file through the work buffer. conv rewrites each
// piece before it is written (stco: the native offset plus inserted, big-endian).
int copy_table(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w, uint32_t buf_off, uint32_t rgn_start, uint32_t count,
               uint32_t e, bool offsets, const char* read_msg)
{
    // Entries are taken as 4 bytes wide, so only offset tables may ask for the conversion. The
    // other tables go out byte for byte and must already be stored in the order the box needs. The
    // memcpy calls avoid an unaligned 32-bit access.
    const auto convert = [&](uint8_t* p, uint32_t n) {
        if (!offsets)
            return;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t v;
            std::memcpy(&v, p + i * 4, 4);
            v += c->inserted;
            const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(p + i * 4, b, 4);
        }
    };
    if (!c->idx_flushed) {
        // The entries are copied out before the conversion, so the movie's block keeps its native
        // offsets and the table can be written again. 512 bytes hold 128 entries of 4 bytes or 64
        // of 8.
        uint8_t piece[512];
        const uint8_t* src = idx_buf(mv) + buf_off;
        for (uint32_t done = 0; done < count && w.r >= 0;) {
            const uint32_t n = std::min<uint32_t>(count - done, sizeof piece / e);
            std::memcpy(piece, src + done * e, n * e);
            convert(piece, n);
            w.raw(piece, n * e);
            done += n;
        }
        return w.r;
    }
    uint8_t local[2048];
    // The movie's work buffer serves if it holds at least one entry, else 2048 bytes of the stack
    // do. Its content is overwritten. The capacity is rounded down to whole entries, so no entry
    // is split between two reads.
    uint8_t* buf = mv->rdbuf && mv->rdbuf_size >= e ? reinterpret_cast<uint8_t*>(mv->rdbuf) : local;
    const uint32_t cap = (buf == local ? sizeof local : mv->rdbuf_size) / e;
    const auto* ops = static_cast<const mw_index_ops_t*>(mv->idx_ops);
    auto* ictx = static_cast<ctx_index_t*>(mv->idx);
    for (uint32_t done = 0; done < count && w.r >= 0;) {
        const uint32_t n = std::min(count - done, cap);
        // A failed index read is put into w.r like a failed write, so nothing more reaches the
        // movie and the callers see it in their usual test. It marks the movie here, whatever mark
        // value the caller's fail uses.
        if (!ops || ops->read(ictx, rgn_start + done * e, n * e, buf) < 0) {
            printk("%s", read_msg);
            mv->err = 1;
            return w.r = -1;
        }
        convert(buf, n);
        w.raw(buf, n * e);
        done += n;
    }
    return w.r;
}

uint32_t next_track_id(uint32_t type, const fmt_movie_t* mv)
{
    // With video, audio and one misc track both forms give 4, the number after the ids 1, 2 and 3
    // that the trak writers use. The MOV form counts the video track without looking at vtype.
    if (type == ISOMUX_MOV)
        return mv->misc_n + (mv->atype ? 3 : 2);
    return mv->misc_n + (mv->vtype ? 1 : 0) + (mv->atype ? 1 : 0) + 1;
}

// The composition bias of the edit list, in vtimescale units.
uint32_t edit_media_time(const fmt_movie_t* mv)
{
    // vdelta is a frame's length in 90000ths of a second. In pts_mode 0 the bias is one frame:
    // 3003 at a vtimescale of 30000 gives 1001. A vdelta with a fraction is first raised by one
    // tick. In the other modes it is M / 2 whole frames, so M = 3 gives one frame and M = 1 none.
    const double ts = mv->vtimescale;
    if (mv->pts_mode == 0) {
        const double d = mv->vdelta;
        return d == std::floor(d) ? ticks32(ts * d / 90000.0) : ticks32(ts * (d + 1.0) / 90000.0);
    }
    return ticks32((mv->M >> 1) * mv->vdelta * ts / 90000.0);
}

// Audio sound-description sizes by type; 0 for a type this container cannot describe.
void audio_sizes(uint32_t type, ctx_fmt_isomux_t* c, const fmt_movie_t* mv)
{
    // Both sizes are cleared first, so nothing of an earlier call remains for a type without a
    // branch. The astsd_size values must equal what put_audio_stsd writes: for AAC 16 bytes of
    // stsd header and count plus an 86-byte entry make 102. The stsz stays at 20 where one size
    // serves for all samples; AAC adds 4 bytes per frame.
    c->astsd_size = c->astsz_size = 0;
    if (mv->atype == FMT_ATYPE_IMA_ADPCM) {
        c->astsd_size = 124;
        c->astsz_size = 20;
    } else if (mv->atype == FMT_ATYPE_AAC) {
        c->astsd_size = 102;
        c->astsz_size = 20 + 4 * mv->acfno;
    } else if (type == ISOMUX_MOV && mv->atype == FMT_ATYPE_PCM) {
        c->astsz_size = 20;
        // The order matters: a rate from 65536 up takes the long sound description whatever the
        // sample width is, and only below that do 24 bits take the one with a wave box.
        // put_audio_stsd tests in the same order.
        c->astsd_size = mv->srate >= 65536 ? 88 : mv->abits_per_sample == 24 ? 106 : 68;
    }
}

// A misc track whose first sample comes after the picture's start (a file a recording opened at
// a split, where the samples keep the phase they were taken at) begins with an empty edit of
// that length, in the movie's time scale; 0 for a track that starts with the picture.
uint32_t misc_lead(const fmt_movie_t* mv, const fmt_misc_track_t& m)
{
    // An mpts_ini of MAX_TIMESTAMP also gives no lead, and neither does a track without samples.
    // Otherwise the 90000 Hz time is scaled: 45000 at a vtimescale of 30000 gives 15000. The cap
    // keeps the result within 31 bits.
    if (m.mpts_ini == 0 || m.mpts_ini == MAX_TIMESTAMP || m.mcfno == 0 || mv->vtimescale == 0)
        return 0;
    return uint32_t(std::min<uint64_t>(m.mpts_ini * mv->vtimescale / 90000, 0x7fffffffu));
}
constexpr uint32_t MISC_EDTS_SIZE = 48; // edts holding an elst of two entries
// Decided by misc_lead itself, not by mpts_ini, so a start too short for one tick of the movie's
// scale adds neither bytes here nor a box in put_misc_trak.
uint32_t misc_edts_size(const fmt_movie_t* mv, const fmt_misc_track_t& m)
{
    return misc_lead(mv, m) ? MISC_EDTS_SIZE : 0;
}

// Must add up to exactly what put_moov will write, as the moov and trak sizes go out before their
// contents. A change in any box writer needs the same change here or in the tag tables. The
// results stay behind in the tags and the context, where the writers take their box sizes from.
uint32_t size_moov(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    const bool mov = type == ISOMUX_MOV;
    const uint32_t x = v1_extra(c);
    const uint32_t b = mv->thm_size + c->udta_size;
    // 116 is the moov header of 8 bytes and the version-0 mvhd of 108. The thumbnail and udta_size
    // are parts of the udta box. With video, 124 adds the 8-byte trak header, for which there is
    // no tag.
    uint32_t m = b + 116 + x;
    if (mv->vtype) {
        m = b + c->maker_size + 124 + x;
        fmt_isomux_tag_t* t = c->tags;
        const uint32_t n = mv->vcfno;
        for (int i = 0; i < ISOMUX_TAGS; ++i)
            t[i].total = 0;
        // The totals are cleared in a loop of their own because a box also adds to its ancestors,
        // and clearing while summing could wipe a sum already made. A disabled box adds nothing.
        for (int i = 0; i < ISOMUX_TAGS; ++i) {
            if (!t[i].enabled)
                continue;
            uint32_t var = 0;
            switch (i) {
            case TAG_TKHD:
            case TAG_MDHD: var = x; break;
            case TAG_AVCC: var = c->sps_len + c->pps_len; break;
            // With stts_alt each frame has its own 8-byte entry, otherwise one entry covers them
            // all; put_stts chooses by the same flag.
            case TAG_STTS: var = c->stts_alt ? 8 * n : 8; break;
            case TAG_CTTS: var = 8 * n; break;
            case TAG_STSZ:
            case TAG_STCO: var = 4 * n; break;
            case TAG_STSS: var = 4 * c->kcfno; break;
            case TAG_SDTP: var = n; break;
            default: break;
            }
            const uint32_t total = t[i].base + var;
            // The box's size goes into its own total and that of each ancestor, but into the moov
            // once. For 100 frames stsz brings 400 bytes above its base, and every box around it
            // grows by the same amount. A container's base must therefore cover its own header
            // only. The parent links must end at ISOMUX_TAG_TOP, or the walk would not stop.
            t[i].total += total;
            m += total;
            for (uint8_t p = t[i].parent; p != ISOMUX_TAG_TOP; p = t[p].parent)
                t[p].total += total;
        }
    }
    if (mv->atype) {
        // Has to come before the sum, which uses the two sizes it sets. The 4 bytes per frame are
        // the stco entries; 322 covers the fixed boxes, 368 adds MOV's second hdlr of 46 bytes,
        // and 2 * x is the growth of tkhd and mdhd.
        audio_sizes(type, c, mv);
        m += c->astsd_size + c->astsz_size + 4 * mv->acfno + (mov ? 368 : 322) + 2 * x;
    }
    // Each sample costs 8 bytes, 4 in stsz and 4 in stco. The constants must match those
    // put_misc_trak uses for its trak box.
    for (uint32_t i = 0; i < mv->misc_n && i < ISOMUX_MISC_MAX; ++i)
        m += 8 * mv->misc[i].mcfno + (c->text_mode == 1 ? 483 : 358) + (mov ? 46 : 0) + 2 * x +
             misc_edts_size(mv, mv->misc[i]);
    return m;
}

// ---- single boxes ----

void put_matrix(bw& w)
{
    // The identity matrix. The first eight values are 16.16 fixed point, where 0x00010000 is 1.0;
    // the last is 2.30, where 0x40000000 is 1.0.
    static constexpr uint32_t UNITY[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : UNITY)
        w.be32(v);
}

void put_times(bw& w, bool version1, uint64_t ctime, uint64_t mtime)
{
    if (version1) {
        w.be64(ctime);
        w.be64(mtime);
    } else {
        w.be32(uint32_t(ctime));
        w.be32(uint32_t(mtime));
    }
}

void put_duration(bw& w, bool version1, uint32_t d)
{
    // The duration is a 32-bit value in both versions; version 1 only widens the field. Times and
    // duration together add the 12 bytes of ISO_V1_EXTRA: two times and one duration, 4 bytes
    // each.
    if (version1)
        w.be64(d);
    else
        w.be32(d);
}

int put_tkhd(bw& w, uint64_t ctime, uint64_t mtime, uint32_t track, uint32_t duration, uint16_t volume,
             uint32_t width, uint32_t height, uint32_t layer)
{
    const bool ver1 = fmt_isomux_needs_v1(ctime) || fmt_isomux_needs_v1(mtime);
    // Flags 7 mark the track as enabled, used in the movie and used in its preview.
    w.fullbox(92 + (ver1 ? ISO_V1_EXTRA : 0), fcc("tkhd"), (ver1 ? 0x01000000u : 0) | 7);
    put_times(w, ver1, ctime, mtime);
    w.be32(track);
    w.be32(0);
    put_duration(w, ver1, duration);
    w.be32(0);
    w.be32(0);
    // One word for two 16-bit fields, the layer in the upper half and the alternate group in the
    // lower: 0xffff0000 is layer -1, group 0.
    w.be32(layer);
    w.be16(volume);
    w.be16(0);
    put_matrix(w);
    // Width and height are 16.16 fixed point, so only values below 65536 fit: 1920 is written as
    // 0x07800000.
    w.be32(width << 16);
    w.be32(height << 16);
    return w.r;
}

int put_mdhd(bw& w, uint64_t ctime, uint64_t mtime, uint32_t timescale, uint32_t duration)
{
    const bool ver1 = fmt_isomux_needs_v1(ctime) || fmt_isomux_needs_v1(mtime);
    w.fullbox(32 + (ver1 ? ISO_V1_EXTRA : 0), fcc("mdhd"), ver1 ? 0x01000000u : 0);
    put_times(w, ver1, ctime, mtime);
    w.be32(timescale);
    put_duration(w, ver1, duration);
    w.be32(0);
    return w.r;
}

void put_hdlr(bw& w, uint32_t handler, const char* name)
{
    // name must have at least NAME_LEN readable bytes and begin with its length byte; no
    // terminating zero is written. The box is 46 bytes, the figure by which the MOV sizes grow for
    // each data handler.
    w.fullbox(32 + NAME_LEN, fcc("hdlr"));
    w.be32(0);
    w.be32(handler);
    w.zeros(12);
    w.text(name, NAME_LEN);
}

void put_dinf(bw& w, uint32_t ref)
{
    w.box(36, fcc("dinf"));
    w.fullbox(28, fcc("dref"));
    w.be32(1);
    // Flag 1 says that the media lie in this same file, so the entry carries no path or address.
    w.fullbox(12, ref, 1);
}

// One chunk per sample (or per audio frame). A track left without samples (a text track cut back
// with its video) says no entry: an entry naming chunk 1 of none is refused by readers. The box
// keeps its size, so the moov size computed beforehand holds.
void put_stsc(bw& w, uint32_t samples, uint32_t per_chunk)
{
    w.fullbox(28, fcc("stsc"));
    w.be32(samples ? 1 : 0);
    w.be32(samples ? 1 : 0);
    w.be32(samples ? per_chunk : 0);
    w.be32(samples ? 1 : 0);
}

uint32_t data_ref(uint32_t type) { return type == ISOMUX_MOV ? fcc("alis") : fcc("url "); }

// ---- video ----

int put_video_stsd(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const fmt_isomux_tag_t* t = c->tags;
    // The total already holds the boxes nested in the sample entry, since they added theirs in
    // size_moov. The entry is 16 bytes shorter: the 12-byte full box header and the entry count
    // come before it.
    w.fullbox(t[TAG_STSD].total, fcc("stsd"));
    w.be32(1);
    w.box(t[TAG_STSD].total - 16, fcc("avc1"));
    w.zeros(6);
    w.be16(1);
    w.zeros(16);
    w.be16(mv->width);
    w.be16(mv->height);
    w.be32(0x00480000);
    w.be32(0x00480000);
    w.be32(0);
    w.be16(1);
    static constexpr char COMPRESSOR[] = "\x15Tavrolinx AVC encoder";
    // The compressor name is a fixed field of 32 bytes: a length byte of 21, the 21 characters and
    // 10 zeros.
    w.text(COMPRESSOR, 22);
    w.zeros(10);
    w.be16(24);
    w.be16(0xffff);
    if (t[TAG_PASP].enabled) {
        w.box(16, fcc("pasp"));
        w.be32(mv->pasp_h);
        w.be32(mv->pasp_v);
    }
    if (t[TAG_CLAP].enabled) {
        w.box(40, fcc("clap"));
        // Four fractions with their denominators: the aperture's width and height, then its two
        // offsets. This is the whole picture, centred.
        for (uint32_t v : {mv->width, 1u, mv->height, 1u, 0u, 1u, 0u, 1u})
            w.be32(v);
    }
    if (t[TAG_AVCC].enabled) {
        // 19 is the 8-byte header plus 11 bytes of fixed fields around the two parameter sets.
        // Bytes 1 to 3 of the SPS, after its NAL header, are the profile, the compatibility flags
        // and the level. 0xff announces 4-byte NAL lengths in the samples, and 0xe1 a single SPS.
        w.box(19 + c->sps_len + c->pps_len, fcc("avcC"));
        w.u8(1);
        w.u8(c->sps[1]);
        w.u8(c->sps[2]);
        w.u8(c->sps[3]);
        w.u8(0xff);
        w.u8(0xe1);
        w.be16(c->sps_len);
        w.raw(c->sps, std::min<uint32_t>(c->sps_len, sizeof c->sps));
        w.u8(1);
        w.be16(c->pps_len);
        w.raw(c->pps, std::min<uint32_t>(c->pps_len, sizeof c->pps));
    }
    if (t[TAG_BTRT].enabled) {
        w.box(20, fcc("btrt"));
        w.zeros(12);
    }
    return fail(w.r, mv, "fmt_isomux_put_video_stsd(): Detect write error", false);
}

int put_stts(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w, uint32_t n)
{
    // The frame length in media ticks, rounded down. The product is made in 64 bits, as 90000 *
    // 60000 would already pass 32. A vrate of 0 divides by 1 instead.
    const auto d = uint32_t((uint64_t(mv->vtimescale) * mv->vscale) / (mv->vrate ? mv->vrate : 1));
    if (!c->stts_alt) {
        w.fullbox(24, fcc("stts"));
        w.be32(1);
        w.be32(n);
        w.be32(d);
        return fail(w.r, mv, "fmt_isomux_put_stts(): Detect write fail.");
    }
    // One entry per frame, alternating between d and d + 1, which makes up for half a tick lost in
    // the rounding. At a vtimescale of 90000, vscale 1001 and vrate 60000 a frame lasts 1501.5
    // ticks: the entries 1501, 1502, 1501 and so on keep the average exact.
    w.fullbox(16 + 8 * n, fcc("stts"));
    w.be32(n);
    uint8_t piece[1024];
    uint32_t k = 0;
    while (k < n && w.r >= 0) {
        uint32_t used = 0;
        for (; k < n && used + 8 <= sizeof piece; ++k, used += 8) {
            const uint32_t v = d + (k % 2);
            const uint8_t e[8] = {0, 0, 0, 1, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(piece + used, e, 8);
        }
        w.raw(piece, used);
    }
    return fail(w.r, mv, "fmt_isomux_put_stts(): Detect write fail.");
}

int put_sdtp(fmt_movie_t* mv, bw& w, uint32_t n)
{
    w.fullbox(12 + n, fcc("sdtp"));
    // The level of frame 0 is the mark for frames no other frame depends on: 0x08 sets that field
    // to 2, meaning disposable. Frame 0 would match its own level, so it is excepted and gets 0.
    const uint32_t deepest = fmt_gop_level(mv, 0);
    uint8_t piece[1024];
    uint32_t t = 0;
    while (t < n && w.r >= 0) {
        uint32_t used = 0;
        for (; t < n && used < sizeof piece; ++t)
            piece[used++] = t == 0 ? 0 : fmt_gop_level(mv, t) == deepest ? 0x08 : 0;
        w.raw(piece, used);
    }
    return fail(w.r, mv, "fmt_isomux_put_sdtp(): Detect write error");
}

int put_video_stbl_impl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const fmt_isomux_tag_t* t = c->tags;
    // The frame count must be the one size_moov saw, as must kcfno: the stbl size below comes from
    // the totals, while the tables compute their own sizes from the counts.
    const uint32_t n = mv->vcfno;
    w.box(t[TAG_STBL].total, fcc("stbl"));
    if (t[TAG_STSD].enabled && put_video_stsd(c, mv, w) < 0)
        return w.r;
    if (t[TAG_STTS].enabled && put_stts(c, mv, w, n) < 0)
        return w.r;
    if (t[TAG_CTTS].enabled) {
        w.fullbox(16 + 8 * n, fcc("ctts"));
        w.be32(n);
        copy_table(c, mv, w, ISO_BUF_CTTS, c->rgn_start[RGN_CTTS], n, 8, false,
                   "fmt_isomux_put_ctts(): Detect index read error.");
        if (fail(w.r, mv, "fmt_isomux_put_ctts(): Detect write fail.") < 0)
            return w.r;
    }
    if (t[TAG_STSC].enabled) {
        put_stsc(w, n, 1);
        if (fail(w.r, mv, "fmt_isomux_put_stsc(): Detect write fail.", false) < 0)
            return w.r;
    }
    if (t[TAG_STSZ].enabled) {
        w.fullbox(20 + 4 * n, fcc("stsz"));
        w.be32(0);
        w.be32(n);
        copy_table(c, mv, w, ISO_BUF_VSIZE, c->rgn_start[RGN_VSIZE], n, 4, false,
                   "fmt_isomux_put_sidx(): Detect index read error.");
        if (fail(w.r, mv, "fmt_isomux_put_stsz(): Detect write error.") < 0)
            return w.r;
    }
    if (t[TAG_STCO].enabled) {
        w.fullbox(16 + 4 * n, fcc("stco"));
        w.be32(n);
        // The one video table that asks for the conversion: its offsets were noted before the
        // clusters were inserted ahead of the media.
        copy_table(c, mv, w, ISO_BUF_VOFF, c->rgn_start[RGN_VOFF], n, 4, true,
                   "fmt_isomux_put_stco(): Detect index read error.");
        if (fail(w.r, mv, "fmt_isomux_put_stco(): Detect write() fail.") < 0)
            return w.r;
    }
    if (t[TAG_STSS].enabled) {
        w.fullbox(16 + 4 * c->kcfno, fcc("stss"));
        w.be32(c->kcfno);
        copy_table(c, mv, w, ISO_BUF_KEY, c->rgn_start[RGN_KEY], c->kcfno, 4, false,
                   "fmt_isomux_put_stss(): detect index read error.");
        if (fail(w.r, mv, "fmt_isomux_put_stss(): detect write fail.", false) < 0)
            return w.r;
    }
    if (t[TAG_SDTP].enabled && put_sdtp(mv, w, n) < 0)
        return w.r;
    return w.r;
}

int put_video_trak(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const fmt_isomux_tag_t* t = c->tags;
    const uint32_t dv = fmt_isomux_video_duration(mv);
    // The trak size is the sum of its four direct children and its own header. A disabled box
    // without enabled children has a total of 0, so it drops out of the sum by itself.
    w.box(t[TAG_TKHD].total + t[TAG_EDTS].total + t[TAG_TAPT].total + t[TAG_MDIA].total + 8, fcc("trak"));
    if (t[TAG_TKHD].enabled)
        put_tkhd(w, c->ctime, c->mtime, 1, dv, 0, mv->disp_w, mv->disp_h, 0);
    if (t[TAG_EDTS].enabled) {
        w.box(36, fcc("edts"));
        w.fullbox(28, fcc("elst"));
        // One edit over the whole track. Its media time skips the composition bias, so that the
        // first picture is shown at time 0. The two halves of the last word are the rate, 1.0.
        w.be32(1);
        w.be32(dv);
        w.be32(edit_media_time(mv));
        w.be16(1);
        w.be16(0);
        fail(w.r, mv, "fmt_isomux_put_video_edts(): Detect write error.");
    }
    if (t[TAG_TAPT].enabled) {
        w.box(68, fcc("tapt"));
        // The clean and production apertures take the display size, the encoded one the coded
        // size. With 8 bytes of header, three boxes of 20 make the 68.
        const uint32_t dims[3][2] = {{mv->disp_w, mv->disp_h}, {mv->disp_w, mv->disp_h}, {mv->width, mv->height}};
        const uint32_t codes[3] = {fcc("clef"), fcc("prof"), fcc("enof")};
        for (int i = 0; i < 3; ++i) {
            w.fullbox(20, codes[i]);
            w.be32(dims[i][0] << 16);
            w.be32(dims[i][1] << 16);
        }
    }
    if (t[TAG_MDIA].enabled) {
        w.box(t[TAG_MDIA].total, fcc("mdia"));
        if (t[TAG_MDHD].enabled)
            put_mdhd(w, c->ctime, c->mtime, mv->vtimescale, dv);
        if (t[TAG_HDLR].enabled)
            put_hdlr(w, fcc("vide"), NAME_AVC);
        if (t[TAG_MINF].enabled) {
            w.box(t[TAG_MINF].total, fcc("minf"));
            if (t[TAG_VMHD].enabled) {
                w.fullbox(20, fcc("vmhd"), 1);
                w.be32(0);
                w.be32(0);
            }
            if (t[TAG_DHLR].enabled)
                put_hdlr(w, data_ref(type), NAME_AVC);
            if (t[TAG_DINF].enabled)
                put_dinf(w, data_ref(type));
            // Skipped after a failed write, so that the index file is not read for tables that
            // can't be written.
            if (t[TAG_STBL].enabled && w.r >= 0)
                put_video_stbl_impl(c, mv, w);
            fail(w.r, mv, "fmt_isomux_put_video_minf(): Detect write error.");
        }
    }
    return fail(w.r, mv,
                type == ISOMUX_MOV ? "fmt_movmux_put_video_trak(): Detect write error."
                                   : "fmt_mp4mux_put_video_trak(): Detect write error.");
}

// ---- audio ----

int put_audio_stsd(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    if (mv->atype == FMT_ATYPE_AAC) {
        w.fullbox(102, fcc("stsd"));
        w.be32(1);
        w.box(86, fcc("mp4a"));
        w.zeros(6);
        w.be16(1);
        w.be32(0);
        w.be32(0);
        w.be16(mv->channels);
        w.be16(16);
        w.be16(0xfffe);
        w.be16(0);
        w.be32(mv->srate << 16);
        w.fullbox(50, fcc("esds"));
        // The same figure goes into both the maximum and the average bit rate: 64000 for mono,
        // 128000 otherwise. It is nominal, not measured from the frames.
        const uint32_t rate = mv->channels == 1 ? 64000 : 128000;
        const uint16_t asc = fmt_aac_asc(mv->srate, mv->channels);
        // Nested descriptors, each a tag and a length spread over three bytes, the first two being
        // 0x80. The lengths are fixed: 0x22 is the 34 bytes after the first descriptor's own 4,
        // and 0x16 the 22 of the decoder configuration. Two bytes of asc and three zeros make the
        // 5 of the innermost one. A changed field needs its enclosing lengths, the esds size and
        // the 102 above changed too.
        const uint8_t es[] = {3, 0x80, 0x80, 0x22, 0, 0, 0, 4, 0x80, 0x80, 0x16, 0x40, 0x15, 0x00, 0x20, 0x00,
                              uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate),
                              uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate),
                              5, 0x80, 0x80, 0x05, uint8_t(asc >> 8), uint8_t(asc), 0, 0, 0,
                              6, 0x80, 0x80, 0x01, 2};
        static_assert(sizeof es == 38);
        w.raw(es, sizeof es);
        return fail(w.r, mv, "fmt_isomux_put_audio_stsd(): Detect write error.");
    }
    // From 65536 Hz up the rate no longer fits the 16 integer bits of the ordinary field, so the
    // version 2 description is used, which stores it as a 64-bit float. This test outranks the
    // others.
    const bool lpcm = mv->srate >= 65536;
    const bool adpcm = mv->atype == FMT_ATYPE_IMA_ADPCM;
    const bool in24 = !lpcm && !adpcm && mv->abits_per_sample == 24;
    const uint32_t s = c->astsd_size;
    const uint32_t f = lpcm ? fcc("lpcm") : adpcm ? 0x6d730011u : in24 ? fcc("in24")
                                                       : mv->frmsz_a == 1024 ? fcc("sowt") : fcc("twos");
    w.fullbox(s, fcc("stsd"));
    w.be32(1);
    w.box(s - 16, f);
    w.zeros(6);
    w.be16(1);
    w.be16(lpcm ? 2 : 1);
    w.be16(0);
    w.be32(0);
    if (lpcm) {
        // Fixed values of the version 2 layout; the real rate, channel count and sample width
        // follow them. 72 is the size of this description, the same as s - 16 for an astsd_size of
        // 88.
        w.be16(3);
        w.be16(16);
        w.be32(0xfffe0000u);
        w.be32(0x00010000u);
        w.be32(72);
        uint64_t bits;
        const double rate = mv->srate;
        std::memcpy(&bits, &rate, 8);
        w.be64(bits);
        w.be32(mv->channels);
        w.be32(0x7f000000u);
        w.be32(mv->abits_per_sample);
        // Flags 12 mean signed integer (4) and packed (8). The next field is the bytes of one
        // sample over all channels: 4 for 16-bit stereo.
        w.be32(12);
        w.be32(mv->channels * mv->abits_per_sample / 8);
        w.be32(1);
        return fail(w.r, mv, "fmt_isomux_put_audio_stsd(): Detect write error.");
    }
    w.be16(mv->channels);
    w.be16(mv->abits_per_sample);
    w.be16(0xffff);
    w.be16(0);
    w.be32(mv->srate << 16);
    if (adpcm) {
        // Bytes of one ADPCM block: each channel has a 4-byte header that also carries its first
        // sample, and 4 bits for each of the others. Mono with frmsz_a 505 gives 504 * 4 / 8 + 4 =
        // 256.
        const uint32_t b = (mv->channels * (mv->frmsz_a - 1u) * 4) / 8 + mv->channels * 4;
        w.be32(mv->frmsz_a);
        w.be32(b);
        w.be32(b);
        w.be32(2);
        w.box(56, fcc("wave"));
        w.box(12, fcc("frma"));
        w.be32(f);
        w.box(28, f);
        // A copy of a WAVE format header, hence little-endian unlike the boxes around it. Its
        // bytes per second are rounded down: 16000 * 256 / 505 gives 8110.
        w.le16(0x0011);
        w.le16(mv->channels);
        w.le32(mv->srate);
        w.le32(uint32_t(uint64_t(mv->srate) * b / (mv->frmsz_a ? mv->frmsz_a : 1)));
        w.le16(b);
        w.le16(4);
        w.le16(2);
        w.le16(mv->frmsz_a);
        // An empty box of type 0 ends the list inside wave; it is counted in the 56.
        w.box(8, 0);
    } else {
        w.be32(1);
        w.be32(mv->abits_per_sample / 8);
        w.be32(mv->channels * mv->abits_per_sample / 8);
        w.be32(2);
        if (in24) {
            w.box(38, fcc("wave"));
            w.box(12, fcc("frma"));
            w.be32(fcc("in24"));
            // enda with the value 1 says that the 24-bit samples are little-endian.
            w.box(10, fcc("enda"));
            w.be16(1);
            w.box(8, 0);
        }
    }
    return fail(w.r, mv, "fmt_isomux_put_audio_stsd(): Detect write error.");
}

int put_audio_stbl_impl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const uint32_t a = mv->acfno;
    // For PCM and ADPCM a sample in the tables is one audio sample and a chunk holds a frame of
    // frmsz_a of them; for AAC a sample is a whole coded frame, alone in its chunk. Ten frames of
    // 1024 are thus 10240 samples of 1 tick or 10 samples of 1024, the same duration either way.
    // The stco has one entry per frame in both cases.
    const bool pcm_like = mv->atype == FMT_ATYPE_PCM || mv->atype == FMT_ATYPE_IMA_ADPCM;
    w.box(c->astsd_size + c->astsz_size + 4 * a + 76, fcc("stbl"));
    if (put_audio_stsd(c, mv, w) < 0)
        return w.r;
    w.fullbox(24, fcc("stts"));
    w.be32(1);
    w.be32(pcm_like ? a * mv->frmsz_a : a);
    w.be32(pcm_like ? 1 : mv->frmsz_a);
    put_stsc(w, a, pcm_like ? mv->frmsz_a : 1);
    w.fullbox(c->astsz_size, fcc("stsz"));
    if (pcm_like) {
        // One size for all samples, so no table follows. Rates up to 65535 carry the value 1 and
        // leave the real size to the sound description; above that the true bytes over all
        // channels are given.
        w.be32(mv->srate > 65535 ? mv->channels * (mv->abits_per_sample / 8u) : 1);
        w.be32(a * mv->frmsz_a);
    } else {
        w.be32(0);
        w.be32(a);
        copy_table(c, mv, w, ISO_BUF_ASIZE, c->rgn_start[RGN_ASIZE], a, 4, false,
                   "fmt_isomux_put_sidx(): Detect index read error.");
    }
    w.fullbox(16 + 4 * a, fcc("stco"));
    w.be32(a);
    copy_table(c, mv, w, ISO_BUF_AOFF, c->rgn_start[RGN_AOFF], a, 4, true,
               "fmt_isomux_put_stco(): Detect index read error.");
    return fail(w.r, mv, "fmt_isomux_put_audio_stbl(): Detect write error.");
}

int put_audio_trak(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const bool mov = type == ISOMUX_MOV;
    // The part that varies with the type and the frame count, carried through the nested sizes.
    // tkhd and mdhd each add e; the mdia size has one e, because tkhd lies outside it.
    const uint32_t x = c->astsd_size + c->astsz_size + 4 * mv->acfno;
    const uint32_t e = v1_extra(c);
    w.box(x + (mov ? 368 : 322) + 2 * e, fcc("trak"));
    put_tkhd(w, c->ctime, c->mtime, 2, fmt_isomux_audio_duration(mv), 0x0100, 0, 0, 0);
    w.box(x + (mov ? 268 : 222) + e, fcc("mdia"));
    // The media duration is in the track's own scale, audio samples per second, while the tkhd
    // above has it in the movie's.
    put_mdhd(w, c->ctime, c->mtime, mv->srate, mv->acfno * mv->frmsz_a);
    put_hdlr(w, fcc("soun"), NAME_AAC);
    w.box(x + (mov ? 182 : 136), fcc("minf"));
    w.fullbox(16, fcc("smhd"));
    w.be32(0);
    if (mov)
        put_hdlr(w, fcc("alis"), NAME_AAC);
    put_dinf(w, data_ref(type));
    if (w.r >= 0)
        put_audio_stbl_impl(c, mv, w);
    return fail(w.r, mv,
                mov ? "fmt_movmux_put_audio_minf(): Detect write error."
                    : "fmt_mp4mux_put_audio_trak(): Detect write error.");
}

// ---- misc (text) tracks ----

int put_misc_stbl_impl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w, uint32_t i)
{
    const fmt_misc_track_t& m = mv->misc[i];
    const uint32_t n = m.mcfno;
    if (c->text_mode == 1) {
        // 177 is the sum of the fixed parts: 8 of header, 81 of stsd, 24 of stts, 28 of stsc and
        // the 20 and 16 bytes heading stsz and stco. The other form differs only in its stsd of
        // 32, which gives 128.
        w.box(8 * n + 177, fcc("stbl"));
        w.fullbox(81, fcc("stsd"));
        w.be32(1);
        w.box(65, fcc("text"));
        w.zeros(6);
        w.be16(1);
        w.be32(0x00006000);
        w.be32(1);
        w.zeros(6);  // background colour
        w.zeros(8);  // default text box
        w.zeros(8);
        w.be16(0);   // font number
        w.be16(0);   // font face
        w.u8(0);
        w.be16(0);
        w.zeros(6);  // foreground colour
        w.text("Geneva", 6);
    } else {
        w.box(8 * n + 128, fcc("stbl"));
        w.fullbox(32, fcc("stsd"));
        w.be32(1);
        w.box(16, m.fourcc);
        w.zeros(6);
        w.be16(1);
    }
    w.fullbox(24, fcc("stts"));
    w.be32(1);
    w.be32(n);
    w.be32(m.mdelta);
    put_stsc(w, n, 1);
    w.fullbox(20 + 4 * n, fcc("stsz"));
    w.be32(0);
    w.be32(n);
    copy_table(c, mv, w, iso_buf_misc_size(i), c->misc_size_start[i], n, 4, false,
               "fmt_isomux_put_sidx(): Detect index read error.");
    w.fullbox(16 + 4 * n, fcc("stco"));
    w.be32(n);
    copy_table(c, mv, w, iso_buf_misc_off(i), c->misc_off_start[i], n, 4, true,
               "fmt_isomux_put_stco(): Detect index read error.");
    return fail(w.r, mv, "fmt_isomux_put_misc_stbl(): Detect write error.");
}

int put_misc_trak(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w, uint32_t duration, uint32_t mov, uint32_t i)
{
    const fmt_misc_track_t& m = mv->misc[i];
    // The two tables and, for MOV, the data handler's hdlr. Each of the three nested sizes below
    // contains q in full.
    const uint32_t q = 8 * m.mcfno + (mov ? 46 : 0);
    const uint32_t e = v1_extra(c);
    const bool text = c->text_mode == 1;
    const uint32_t lead = misc_lead(mv, m);
    w.box(q + (text ? 483 : 358) + 2 * e + misc_edts_size(mv, m), fcc("trak"));
    // Misc tracks are numbered after the audio track if there is one, so the first is 3 or 2.
    // next_track_id counts in the same way.
    put_tkhd(w, c->ctime, c->mtime, i + (mv->atype ? 3 : 2), duration, 0, 0, 0, 0xffff0000u);
    if (lead) {
        w.box(MISC_EDTS_SIZE, fcc("edts"));
        w.fullbox(MISC_EDTS_SIZE - 8, fcc("elst"));
        w.be32(2);
        w.be32(lead); // nothing before the first sample
        // A media time of -1 marks the empty edit. The second entry then plays the samples from
        // their start, its length scaled from 90000 Hz to the movie's scale: 10 samples of 90000
        // at 30000 give 300000.
        w.be32(0xffffffffu);
        w.be16(1);
        w.be16(0);
        w.be32(uint32_t(uint64_t(m.mcfno) * m.mdelta * mv->vtimescale / 90000));
        w.be32(0);
        w.be16(1);
        w.be16(0);
    }
    w.box(q + (text ? 383 : 258) + e, fcc("mdia"));
    put_mdhd(w, c->ctime, c->mtime, 90000, m.mcfno * m.mdelta);
    put_hdlr(w, text ? fcc("text") : m.fourcc, NAME_EXT);
    w.box(q + (text ? 297 : 172), fcc("minf"));
    if (text) {
        w.box(76, fcc("gmhd"));
        w.fullbox(24, fcc("gmin"));
        w.be16(0x0040);
        w.be16(0x8000);
        w.be16(0x8000);
        w.be16(0x8000);
        w.be32(0);
        w.box(44, fcc("text"));
        static constexpr uint8_t TEXT_DATA[36] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0};
        w.raw(TEXT_DATA, sizeof TEXT_DATA);
    }
    if (mov)
        put_hdlr(w, fcc("alis"), NAME_EXT);
    // The alis reference is used here for every container type, unlike the video and audio tracks,
    // which ask data_ref.
    put_dinf(w, fcc("alis"));
    if (w.r >= 0)
        put_misc_stbl_impl(c, mv, w, i);
    return fail(w.r, mv,
                text ? "fmt_movmux_put_text_minf(): Detect write error."
                     : "fmt_movmux_put_misc_trak(): Detect write error.");
}

uint32_t maker_size_of(const ctx_fmt_isomux_t* c) { return c->maker_size; }

int put_udta_impl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w)
{
    const fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    const uint32_t ms = maker_size_of(c);
    // udta_size covers this box's own header, the user's items and the free box; the thumbnail and
    // the maker box come on top.
    w.box(c->udta_size + mv->thm_size + ms, fcc("udta"));
    uint32_t used = 0;
    // The items come from the module-wide settings, not from the context. A block without data
    // still takes its full size in zeros, so the sizes hold.
    for (const fmt_isomux_udta_item_t& it : cfg.items) {
        if (!it.used)
            continue;
        w.box(it.size + 8, it.fourcc);
        if (it.data)
            w.raw(it.data, it.size);
        else
            w.zeros(it.size);
        used += it.size + 8;
    }
    if (mv->thm_size) {
        // thm_size includes the 8-byte header. The payload is written as zeros, which only
        // reserves the room.
        w.box(mv->thm_size, 0xa974686du);
        w.zeros(mv->thm_size - 8);
    }
    w.box(ms, fcc("TAVO"));
    w.be16(mv->ar_x);
    w.be16(mv->ar_y);
    w.u8(mv->mode);
    w.u8(mv->M);
    w.u8(mv->N);
    w.u8(mv->pts_mode);
    w.be32(mv->idr_interval);
    w.be32(mv->vscale);
    w.be32(mv->vrate);
    w.be32(mv->brate);
    w.be32(mv->est_brate);
    // The fields so far and the header make 36 bytes. A maker_size of 40 adds the colour space,
    // and 128 adds 86 zeros and the two version bytes to that. Other sizes would not match the
    // fields written.
    if (ms >= 40)
        w.be32(mv->color_space);
    if (ms == 128) {
        w.zeros(86);
        w.u8(c->maker_ver_major);
        w.u8(c->maker_ver_minor);
    }
    // What the items leave of udta_size becomes a free box, so the moov size does not depend on
    // them. With 256 reserved and one item of 20 bytes, used is 28 and the free box 220: 8 + 28 +
    // 220 = 256. The difference is signed so that a full or overfull area is not taken for a huge
    // one.
    const int64_t free_size = int64_t(c->udta_size) - 8 - used;
    if (free_size >= 8) {
        w.box(uint32_t(free_size), fcc("free"));
        w.zeros(uint32_t(free_size) - 8);
    }
    return fail(w.r, mv, "fmt_isomux_put_udta(); detect write error.", false);
}

int put_mvhd_impl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, bw& w, uint32_t duration, uint32_t next_track)
{
    const bool ver1 = v1(c);
    // After the durations come a rate of 1.0 in 16.16 and a volume of 1.0 in 8.8 fixed point.
    w.fullbox(108 + (ver1 ? ISO_V1_EXTRA : 0), fcc("mvhd"), ver1 ? 0x01000000u : 0);
    put_times(w, ver1, c->ctime, c->mtime);
    w.be32(mv->vtimescale);
    put_duration(w, ver1, duration);
    w.be32(0x00010000);
    w.be16(0x0100);
    w.be16(0);
    w.be32(0);
    w.be32(0);
    put_matrix(w);
    w.zeros(24);
    w.be32(next_track);
    return fail(w.r, mv, "fmt_isomux_put_mvhd(): write fail", false);
}

// moov_size must come from size_moov for the same type, context and movie, with no change to the
// counts in between, because that call also leaves the box sizes used here. Nothing is patched
// afterwards: each size is written ahead of its contents.
int put_moov(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t moov_size)
{
    bw w{out};
    const bool mov = type == ISOMUX_MOV;
    const char* msg = mov ? "fmt_movmux_put_moov(): Detect write error." : "fmt_mp4mux_put_moov(): Detect write error.";
    const uint32_t dv = fmt_isomux_video_duration(mv);
    const uint32_t da = fmt_isomux_audio_duration(mv);
    w.box(moov_size, fcc("moov"));
    // The movie lasts as long as the longer of its video and audio tracks. The misc tracks get the
    // audio duration in their tkhd.
    if (put_mvhd_impl(c, mv, w, std::max(dv, da), next_track_id(type, mv)) < 0 || put_udta_impl(c, mv, w) < 0)
        return fail(w.r, mv, msg);
    if (mv->vtype && put_video_trak(type, c, mv, w) < 0)
        return fail(w.r, mv, msg);
    if (mv->atype && put_audio_trak(type, c, mv, w) < 0)
        return fail(w.r, mv, msg);
    for (uint32_t i = 0; i < mv->misc_n && i < ISOMUX_MISC_MAX; ++i) {
        if (put_misc_trak(c, mv, w, da, mov ? 1 : 0, i) < 0)
            return fail(w.r, mv, msg);
    }
    return fail(w.r, mv, msg);
}

int put_ftyp(const fmt_isomux_out_t& out, int rewrite, uint32_t size, std::initializer_list<uint32_t> words,
             const char* msg)
{
    bw w{out};
    // size must be 8 plus 4 per word: four words for 24, six for 32. The words are the major
    // brand, its minor version and the compatible brands, with zeros filling up the rest.
    w.box(size, fcc("ftyp"));
    for (uint32_t v : words)
        w.be32(v);
    if (!rewrite && w.r >= 0) {
        const int drive = mw_get_active_drive_idx();
        const int cs = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
        // Turns away a failed drive lookup, which gives -1, and a cluster too small for ftyp, the
        // free box's header and at least one byte of filling. Without the test the unsigned
        // subtractions below could wrap.
        if (cs <= int(size) + 12) {
            w.r = -1;
        } else {
            // With clusters of 32768 and an ftyp of 32 the free box is 32732 bytes and ends at
            // 32764. The mdat size word takes the cluster's last 4 bytes, its type opens the next
            // cluster, and the media begin at 32772. A size of 0 lets the mdat reach to the end of
            // the file.
            w.box(uint32_t(cs) - size - 4, fcc("free"));
            w.zeros(uint32_t(cs) - size - 12);
            w.box(0, fcc("mdat"));
        }
    }
    if (w.r < 0)
        printk("%s", msg);
    return w.r < 0 ? w.r : 0;
}

} // namespace

uint32_t fmt_isomux_video_duration(const fmt_movie_t* mv)
{
    if (!mv->vrate)
        return 0;
    // In the movie's time scale: 300 frames at vrate 30000 and vscale 1001 give 300300 for a scale
    // of 30000. Computed in floating point, since the product of the four values can pass 64 bits.
    return ticks32(double(mv->vcfno) * mv->vtimescale * mv->vscale / mv->vrate);
}

uint32_t fmt_isomux_audio_duration(const fmt_movie_t* mv)
{
    if (!mv->atype || !mv->srate)
        return 0;
    // Scaled from the sampling rate to the movie's scale, so it can be compared with the video's:
    // 470 frames of 1024 at 48000 Hz give 300800 for a scale of 30000.
    return ticks32(double(mv->acfno) * mv->vtimescale * mv->frmsz_a / mv->srate);
}

// Must agree with the sizes the three put_header functions pass to put_ftyp.
uint32_t fmt_isomux_header_size(uint32_t type) { return type == ISOMUX_MOV ? 24 : 32; }

int fmt_movmux_put_header(const fmt_isomux_out_t& out, int rewrite)
{
    return put_ftyp(out, rewrite, 24, {fcc("qt  "), 0, fcc("qt  "), 0}, "fmt_movmux_put_header(): Detect write error.");
}

int fmt_mp4mux_put_header(const fmt_isomux_out_t& out, int rewrite)
{
    return put_ftyp(out, rewrite, 32, {fcc("avc1"), 0, fcc("avc1"), fcc("isom"), 0, 0},
                    "fmt_mp4mux_put_header(): Detect write error.");
}

int fmt_3gpmux_put_header(const fmt_isomux_out_t& out, int rewrite)
{
    return put_ftyp(out, rewrite, 32, {fcc("3gp6"), 0, fcc("3gp6"), fcc("3gp5"), fcc("3gp4"), fcc("avc1")},
                    "fmt_3gpmux_put_header(): Detect write error");
}

int fmt_isomux_put_header(uint32_t type, const fmt_isomux_out_t& out, int rewrite)
{
    switch (type) {
    case ISOMUX_MOV: return fmt_movmux_put_header(out, rewrite);
    case ISOMUX_MP4: return fmt_mp4mux_put_header(out, rewrite);
    case ISOMUX_3GP: return fmt_3gpmux_put_header(out, rewrite);
    // An unknown type writes nothing and still returns 0.
    default: return 0;
    }
}

uint32_t fmt_mp4mux_size_moov(ctx_fmt_isomux_t* c, fmt_movie_t* mv) { return size_moov(ISOMUX_MP4, c, mv); }
uint32_t fmt_movmux_size_moov(ctx_fmt_isomux_t* c, fmt_movie_t* mv) { return size_moov(ISOMUX_MOV, c, mv); }
int fmt_mp4mux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t moov_size)
{
    return put_moov(ISOMUX_MP4, c, mv, out, moov_size);
}
int fmt_movmux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t moov_size)
{
    return put_moov(ISOMUX_MOV, c, mv, out, moov_size);
}
uint32_t fmt_isomux_size_moov(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    // Must map the types as fmt_isomux_put_moov does, or the size would be that of the other
    // layout: MOV's audio and misc tracks are each 46 bytes longer.
    return size_moov(type == ISOMUX_MOV ? ISOMUX_MOV : ISOMUX_MP4, c, mv);
}
int fmt_isomux_put_moov(uint32_t type, ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out,
                        uint32_t moov_size)
{
    return put_moov(type == ISOMUX_MOV ? ISOMUX_MOV : ISOMUX_MP4, c, mv, out, moov_size);
}

int fmt_isomux_put_matrix(const fmt_isomux_out_t& out)
{
    bw w{out};
    put_matrix(w);
    // No movie is passed in, so a failure only shows in the message and the result; the caller has
    // to mark its movie itself.
    return fail(w.r, nullptr, "fmt_isomux_put_matrix(): put_be32 fail");
}
int fmt_isomux_put_mvhd(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t duration,
                        uint32_t next_track)
{
    bw w{out};
    return put_mvhd_impl(c, mv, w, duration, next_track);
}
int fmt_isomux_put_tkhd(const fmt_isomux_out_t& out, uint64_t ctime, uint64_t mtime, uint32_t track,
                        uint32_t duration, uint16_t volume, uint32_t width, uint32_t height, uint32_t layer)
{
    bw w{out};
    return fail(put_tkhd(w, ctime, mtime, track, duration, volume, width, height, layer), nullptr,
                "fmt_isomux_put_tkhd(): write stream fail.");
}
int fmt_isomux_put_mdhd(const fmt_isomux_out_t& out, uint64_t ctime, uint64_t mtime, uint32_t timescale,
                        uint32_t duration)
{
    bw w{out};
    return fail(put_mdhd(w, ctime, mtime, timescale, duration), nullptr, "fmt_isomux_put_mdhd(): detect write error");
}
int fmt_isomux_put_hdlr(const fmt_isomux_out_t& out, uint32_t handler, const char* name)
{
    bw w{out};
    put_hdlr(w, handler, name);
    return fail(w.r, nullptr, "fmt_isomux_put_hdlr() detect write error.");
}
int fmt_isomux_put_dinf(const fmt_isomux_out_t& out, uint32_t ref_type)
{
    bw w{out};
    put_dinf(w, ref_type);
    return fail(w.r, nullptr, "fmt_isomux_put_dinf(): Detect write error");
}
int fmt_isomux_put_udta(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out)
{
    bw w{out};
    return put_udta_impl(c, mv, w);
}
int fmt_isomux_put_video_stbl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out)
{
    bw w{out};
    // Needs the tag totals of a preceding size_moov call, since the stbl and stsd sizes are taken
    // from them.
    return fail(put_video_stbl_impl(c, mv, w), mv, "fmt_isomux_put_video_stbl(): detect write error");
}
int fmt_isomux_put_audio_stbl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out)
{
    bw w{out};
    // Needs astsd_size and astsz_size as size_moov left them for this movie.
    return put_audio_stbl_impl(c, mv, w);
}
int fmt_isomux_put_misc_stbl(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t i)
{
    bw w{out};
    // i selects the movie's track and also its blocks and regions in the index, so it must be
    // below ISOMUX_MISC_MAX.
    return put_misc_stbl_impl(c, mv, w, i);
}
int fmt_movmux_put_misc_trak(ctx_fmt_isomux_t* c, fmt_movie_t* mv, const fmt_isomux_out_t& out, uint32_t duration,
                             uint32_t mov, uint32_t i)
{
    bw w{out};
    // duration goes unchanged into the tkhd, so it has to be in the movie's time scale. A nonzero
    // mov adds the data handler and its 46 bytes.
    return put_misc_trak(c, mv, w, duration, mov, i);
}
