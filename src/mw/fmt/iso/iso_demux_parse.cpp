// The parse of an ISO file's box tree into the movie record: where each sample table lies, the
// video's parameter sets, rate and GOP description (from the maker box, or from the GOP table when
// a file of another writer lacks it), the audio coding and the text tracks.
//
// Every size comes from the file: a box lies inside its parent, a sample entry inside its stsd, a
// parameter set inside its avcC and the context's 64 bytes, a count inside its box. A box that
// breaks one of these ends the parse with the file invalid.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_demux_io.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// The parse compares movie fields with this mark but does not store it, so the record must already
// carry it in fields that have no value yet.
constexpr uint16_t NOT_SET = 0xff;
// Box times count from 1904-01-01. The gap is 66 years with 17 leap days: 24107 days x 86400 s =
// 2082844800.
constexpr uint32_t SECS_1904_TO_1970 = 2082844800u;
constexpr uint32_t ENTRY_MAX = 1024; // bytes of a video sample entry kept for its scan

// State carried from box to box during one walk. Later boxes lean on earlier ones: stbl is parsed
// by the handler type, scale and edit list that stand here when it is reached, so their order in
// the file matters.
struct walk_t {
    fmt_isodemux_ctx_t* c;
    fmt_movie_t* m;
    iso_rd rd;
    bool moov = false, mdat = false, mvhd = false, mdhd = false, hdlr = false, maker = false;
    bool video_ok = false, audio_ok = false;
    // stop unwinds every level of the walk as a success once moov and then mdat were seen; broken
    // marks a box larger than its parent, which makes the file invalid rather than unreadable.
    bool stop = false, broken = false;
    // Handler type from the latest hdlr; it picks the parser for the stbl that follows.
    uint32_t track = 0;
    uint32_t mdhd_scale = 0, mdhd_dur = 0;
    int64_t elst_start = 0; // the track's edit list: where in its media the movie's start lies
    uint32_t tkhd_w = 0, tkhd_h = 0;
    // Stays 0 when the length is unknown or does not fit 32 bits.
    uint32_t flen = 0;
};

// Splits seconds since 1970 into a date and a time of day. The date part counts years from 1
// March, so a leap day falls at the end of the year and needs no special case.
void civil(uint32_t secs, uint32_t& y, uint32_t& mo, uint32_t& d, uint32_t& h, uint32_t& mi, uint32_t& s)
{
    const int64_t days = secs / 86400;
    const uint32_t rem = secs % 86400;
    h = rem / 3600;
    mi = rem % 3600 / 60;
    s = rem % 60;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    // 400 Gregorian years are 146097 days. For day 0, z is 719468, era is 4 and doe is 135080.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days so that a division by 365 gives the year: (135080 - 92 + 3 - 0) /
    // 365 = 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months run from March, five of them to 153 days. Day 0 has doy 306, so mp is 10, the day is
    // 306 - 306 + 1 = 1 and the month is 10 - 9 = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    d = uint32_t(doy - (153 * mp + 2) / 5 + 1);
    mo = uint32_t(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year: 369 + 1600 + 1 = 1970.
    y = uint32_t(yoe + era * 400 + (mo <= 2 ? 1 : 0));
}

// Returns false so that a bool parser can return it directly. The err it sets makes a walk that
// was cut short end as a stream failure in fmt_isodemux_parse, not as a malformed file.
bool seek_fail(walk_t& w, const char* who)
{
    printk("%s p_source->seek fail %d", who, w.rd.last());
    w.m->err = 1;
    return false;
}

// The media time of an edit list's first edit that shows media (empty edits, -1, stepped over);
// 0 when there is none or the box is short of its entries.
int64_t parse_elst(walk_t& w, uint32_t size)
{
    const uint32_t head = w.rd.be32(), count = w.rd.be32();
    // The version is the top byte. Version 1 has 64-bit duration and media time, 8 + 8 + 4 bytes
    // with the rate; otherwise an entry is 4 + 4 + 4 bytes.
    const uint32_t entry = head >> 24 == 1 ? 20 : 12;
    // The size is tested before the subtraction, which would wrap below 16. A version 0 box of 40
    // bytes has room for (40 - 16) / 12 = 2 entries.
    if (w.rd.failed() || size < 16 || count > (size - 16) / entry)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        int64_t media;
        if (entry == 20) {
            w.rd.be32();
            w.rd.be32();
            media = int64_t(uint64_t(w.rd.be32()) << 32 | w.rd.be32());
        } else {
            w.rd.be32();
            // The signed cast turns 0xffffffff into -1, so the empty-edit test below works for
            // both versions.
            media = int32_t(w.rd.be32());
        }
        w.rd.be32(); // rate
        if (w.rd.failed())
            return 0;
        if (media != -1)
            return media;
    }
    return 0;
}

// The sound's edit list start in 90 kHz ticks. Only a priming lead is taken (up to a second of
// the track's media): a later start is an edit this player does not make, played as the media is.
uint32_t audio_skip(const walk_t& w)
{
    // The zero scale is turned away here because it divides below.
    if (w.elst_start <= 0 || w.mdhd_scale == 0)
        return 0;
    if (w.elst_start > int64_t(w.mdhd_scale)) {
        printk("ISODEMUX: audio edit list starts %lld into the media, ignored", (long long)w.elst_start);
        return 0;
    }
    // The start is in the track's own scale: 1024 at 48000 Hz becomes 1024 x 90000 / 48000 = 1920.
    // The product is 64-bit, as a full second at 48000 would already pass 32 bits.
    return uint32_t(uint64_t(w.elst_start) * 90000 / w.mdhd_scale);
}

// Takes the creation and modification times and formats the latter for display. The mvhd flag is
// set last, so a failed read or skip leaves it false and the file is refused at the end of the
// parse.
void parse_mvhd(walk_t& w)
{
    w.rd.be32();
    w.c->ctime = w.rd.be32();
    w.c->mtime = w.rd.be32();
    w.rd.be32();
    w.rd.be32();
    // 20 bytes are read by now; the 80 skipped complete the 100-byte payload of a version 0 box.
    if (!w.rd.skip(80)) {
        seek_fail(w, "fmt_isodemux_parse_mvhd()");
        return;
    }
    uint32_t y, mo, d, h, mi, s;
    // A time before 1970, 0 included, is shown as 1970-01-01 00:00:00 instead of wrapping around.
    civil(w.c->mtime >= SECS_1904_TO_1970 ? w.c->mtime - SECS_1904_TO_1970 : 0, y, mo, d, h, mi, s);
    std::snprintf(w.m->date_text, sizeof w.m->date_text, "%.4d-%.2d-%.2d ", int(y), int(mo), int(d));
    std::snprintf(w.m->time_text, sizeof w.m->time_text, "%.2d:%.2d:%.2d ", int(h), int(mi), int(s));
    // Both lengths count the trailing blank and the terminator: 10 + 1 + 1 and 8 + 1 + 1. They
    // hold because 32-bit seconds end in 2106, so the year keeps four digits.
    w.m->date_len = 12;
    w.m->time_len = 10;
    w.mvhd = !w.rd.failed();
}

// A first guess from the track header's display size, made at the video hdlr when no maker box was
// read. The SPS may replace it later through fmt_isodemux_get_aspect_ratio.
void default_aspect(fmt_movie_t* m)
{
    const uint32_t wd = m->disp_w, ht = m->disp_h;
    const bool four_three = (wd == 1440 && ht == 1080) || (wd == 640 && ht == 480) || (wd == 320 && ht == 240);
    m->ar_x = four_three ? 4 : 16;
    m->ar_y = four_three ? 3 : 9;
}

// ---- video sample description ----

// The first SPS and PPS of an avcC payload into the context; false when they do not fit it.
bool take_avcc(walk_t& w, const uint8_t* p, uint32_t n)
{
    // Six bytes come before the first SPS length: version, profile, compatibility, level, NAL
    // length size and SPS count.
    if (n < 6 + 2)
        return false;
    uint32_t at = 6;
    const uint32_t sps = uint32_t(p[at]) << 8 | p[at + 1];
    at += 2;
    // The length is held both to the destination and to the bytes left before the copy. at is 8
    // here and n at least 8, so n - at cannot wrap.
    if (sps == 0 || sps > ISODEMUX_PS_MAX || sps > n - at)
        return false;
    std::memcpy(w.c->sps, p + at, sps);
    at += sps;
    // The PPS count and the PPS length need three more bytes.
    if (n - at < 3)
        return false;
    at += 1; // PPS count
    const uint32_t pps = uint32_t(p[at]) << 8 | p[at + 1];
    at += 2;
    if (pps == 0 || pps > ISODEMUX_PS_MAX || pps > n - at)
        return false;
    std::memcpy(w.c->pps, p + at, pps);
    // Lengths are stored after both sets have fitted, so a refused avcC leaves them as they were.
    // The movie's copies feed first_vsize in parse_stbl_v.
    w.c->sps_len = sps;
    w.c->pps_len = pps;
    w.m->sps_len = sps;
    w.m->pps_len = pps;
    return true;
}

// Loads the first sample entry into memory, finds the picture size and the avcC in it, then parses
// the SPS and PPS. The caller passes the whole box size as payload; next_child has held it to at
// least 8, so payload - 8 cannot wrap.
bool parse_stsd_v(walk_t& w, uint32_t payload)
{
    fmt_movie_t* m = w.m;
    // Version and flags, then the entry count; just the first entry is looked at.
    w.rd.be32();
    w.rd.be32();
    const uint32_t esize = w.rd.be32();
    const uint32_t etype = w.rd.be32();
    if (w.rd.failed()) {
        printk("fmt_isodemux_parse_stsd_v() p_source->read fail %d", w.rd.last());
        m->err = 1;
        return false;
    }
    if (etype != iso_fcc("avc1") || esize < 8 || esize > payload - 8)
        return false;
    m->vtype = 1;
    // One buffer serves all calls, so two parses must not run at the same time.
    static uint8_t e[ENTRY_MAX];
    // An avcC that lies beyond the kept bytes is not found and the track is refused. The stream
    // need not end on the entry's end, since parse_stbl_v seeks past the box.
    const uint32_t have = std::min(esize - 8, ENTRY_MAX);
    if (!w.rd.read(e, have)) {
        printk("fmt_isodemux_parse_stsd_v() p_source->read fail %d", w.rd.last());
        m->err = 1;
        return false;
    }
    // The coded size is the word before the resolution pair that a zero word follows.
    uint32_t at = 0;
    bool found = false;
    // Finds the size by its neighbours: 0x00480000 is 72 dpi in 16.16 fixed point, 0x00600000 is
    // 96 dpi. In a standard avc1 entry the match comes at offset 24 of the buffer.
    for (; at + 16 <= have; at += 4) {
        const uint32_t a = iso_get_be32(e + at + 4), b = iso_get_be32(e + at + 8), z = iso_get_be32(e + at + 12);
        if (a == 0x00480000u && (b == 0x00480000u || b == 0x00600000u) && z == 0) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    // Width is the upper half, height the lower: 0x07800438 is 1920 x 1080.
    const uint32_t wh = iso_get_be32(e + at);
    m->width = wh >> 16;
    m->height = wh & 0xffff;
    // After the four matched words come 38 bytes (frame count, compressor name, depth, a reserved
    // field), then the child boxes. With at = 24 the first child is at 78.
    uint32_t pos = at + 16 + 38;
    bool avcc = false;
    while (pos + 8 <= have) {
        const uint32_t bs = iso_get_be32(e + pos), bt = iso_get_be32(e + pos + 4);
        // A size below 8 would not carry the loop past the header, and one beyond the kept bytes
        // would read outside the buffer.
        if (bs < 8 || bs > have - pos)
            break;
        if (bt == iso_fcc("avcC")) {
            avcc = take_avcc(w, e + pos + 8, bs - 8);
            break;
        }
        pos += bs;
    }
    if (!avcc)
        return false;
    h264_sps_t sps{};
    h264_pps_t pps{};
    // The SPS is parsed from a copy, so the stored bytes stay as the file gave them. It fits, as
    // take_avcc admits no length over ISODEMUX_PS_MAX.
    uint8_t unit[ISODEMUX_PS_MAX];
    std::memcpy(unit, w.c->sps, w.c->sps_len);
    // The + 1 steps over the NAL header byte; a set of one byte would leave nothing to parse.
    if (w.c->sps_len < 2 || h264_parse_sps(unit + 1, w.c->sps_len - 1, &sps) != 0)
        return false;
    // The SPS has to be parsed first, because the PPS parser takes its chroma format.
    if (w.c->pps_len < 2 || h264_parse_pps(w.c->pps + 1, w.c->pps_len - 1, &pps, sps.chroma_format_idc) != 0)
        return false;
    m->cabac = pps.entropy_coding_mode_flag;
    // Aspect and mode come from the SPS here; with a maker box the values it gave are kept.
    if (!w.maker) {
        // The aspect field counts when both flags announce it. Otherwise 0 is passed, which is
        // handled as square samples.
        const uint32_t idc = sps.vui_parameters_present_flag && sps.aspect_ratio_info_present_flag
                                 ? sps.aspect_ratio_idc
                                 : 0;
        if (fmt_isodemux_get_aspect_ratio(m, idc) != 0) {
            printk("fmt_isodemux_parse_stsd_v() getting aspect ratio failed");
            return false;
        }
        // Mode 1 is for streams coded in frames alone, mode 2 for those that may hold fields.
        if (sps.frame_mbs_only_flag == 1)
            m->mode = 1;
        else if (sps.frame_mbs_only_flag == 0)
            m->mode = 2;
        else {
            printk("fmt_isodemux_parse_stsd_v() getting p_movie->mode failed");
            return false;
        }
    }
    return true;
}

// ---- sample tables ----

struct child_t {
    // size includes the 8 header bytes, and start is where the header begins, so start + size is
    // the next sibling.
    uint32_t size, type;
    int64_t start;
};

// The next child of a table box; false at its end or on a size that breaks the bounds.
enum class child_result { ok, end, bad };
// Reads one header and leaves the stream on the payload. The caller must seek to ch.start +
// ch.size before the next call, because the child is expected at the current position.
child_result next_child(walk_t& w, int64_t end, uint32_t flen, child_t& ch, const char* msg)
{
    const int64_t pos = w.rd.pos();
    // A tail shorter than a header is the end of the table, not an error.
    if (pos < 0 || pos + 8 > end)
        return child_result::end;
    ch.start = pos;
    ch.size = w.rd.be32();
    ch.type = w.rd.be32();
    if (w.rd.failed())
        return child_result::bad;
    // A file size of 0 fails the second test for any child, so an unknown size ends the table
    // here.
    if (ch.size < 8 || ch.size > flen || int64_t(ch.size) > end - pos) {
        printk(msg, unsigned(ch.size), unsigned(flen));
        w.m->err = 1;
        return child_result::bad;
    }
    return child_result::ok;
}

// A full box's entry count: it must fit the box with entries of the given width.
bool count_fits(uint32_t count, uint32_t box, uint32_t head, uint32_t width)
{
    // head is the bytes before the first entry, box header included: 16 for stco, so 416 bytes
    // hold (416 - 16) / 4 = 100 offsets. The 64-bit product matters, since 0x40000000 entries of 4
    // bytes would wrap to 0 in 32.
    return box >= head && uint64_t(count) * width <= box - head;
}

// Fills M, N, pts_mode and idr_interval from the configured table. The first row that fits wins,
// so a row for one picture size must stand before a row that takes any size. It compares width and
// height, hence stsd has to be parsed before stts.
void gop_lookup(fmt_movie_t* m, uint32_t delta)
{
    const fmt_isodemux_cfg_t& cfg = fmt_isodemux_cfg();
    // A null table gives no rows, which ends like a table without a match.
    for (uint32_t i = 0; cfg.gop_table && i < ISODEMUX_GOP_ENTRIES; ++i) {
        const fmt_isodemux_gop_param_t& g = cfg.gop_table[i];
        if (!g.used || g.sample_delta != delta || g.timescale != m->vtimescale)
            continue;
        // A row of 0xffff x 0xffff matches whatever the picture size.
        if (!(g.width == 0xffff && g.height == 0xffff) && !(g.width == m->width && g.height == m->height))
            continue;
        m->M = g.M;
        m->N = g.N;
        m->pts_mode = g.pts_mode;
        m->idr_interval = g.idr_interval;
        return;
    }
    // With no match the unset marks become 0, which parse_stbl_v refuses as M == 0. If even one of
    // the four had a value before, they are left alone.
    if (m->M == NOT_SET && m->N == NOT_SET && m->pts_mode == NOT_SET && m->idr_interval == NOT_SET)
        m->M = m->N = m->pts_mode = 0, m->idr_interval = 0;
}

// The first slice type of the sample of size bytes at the stream's position: 0 P, 1 B, 2 I; -1
// when it has none. The NAL units before it (delimiter, SEI) are stepped over, not read.
int first_slice_type(iso_rd& rd, uint32_t size, const h264_sps_t& sps)
{
    uint32_t left = size;
    // Units carry a 4-byte length in front; at 4 bytes or fewer there is no room for a unit after
    // it.
    while (left > 4) {
        const uint32_t len = rd.be32();
        left -= 4;
        // A unit longer than the rest of the sample would lead into the next sample's data.
        if (rd.failed() || len == 0 || len > left)
            return -1;
        uint8_t head[64];
        // The slice header starts the unit, so at most 64 bytes of it are fetched.
        const uint32_t have = std::min<uint32_t>(len, sizeof head);
        if (!rd.read(head, 1))
            return -1;
        // The low five bits are the NAL unit type: 1 is a slice of a non-IDR picture, 5 of an IDR
        // picture.
        const uint8_t t = head[0] & 0x1f;
        if (t == 1 || t == 5) {
            if (!rd.read(head + 1, have - 1))
                return -1;
            h264_nal_info_t nal{};
            nal.nal_unit_type = t;
            h264_slice_info_t sl{};
            h264_parse_slice_header(head + 1, have - 1, &sl, &sps, &nal);
            // Other values come back as 100 plus the type, so the caller can print them, tell them
            // from -1 and leave them uncounted.
            return sl.slice_type <= 2 ? int(sl.slice_type) : 100 + int(sl.slice_type);
        }
        // One byte of the unit has been read. For a unit of one byte the skip is 0 and does not
        // touch the stream.
        if (!rd.skip(int64_t(len) - 1))
            return -1;
        left -= len;
    }
    return -1;
}

bool chk_gop_match(walk_t& w, const uint32_t* sizes, const uint32_t* offs)
{
    fmt_movie_t* m = w.m;
    // The check jumps into the sample data, so the place in the tables is kept and restored.
    const int64_t back = w.rd.pos();
    h264_sps_t sps{};
    uint8_t unit[ISODEMUX_PS_MAX];
    std::memcpy(unit, w.c->sps, w.c->sps_len);
    // The result is not needed: parse_stsd_v has already parsed these bytes with success, which
    // also proves a length of at least 2.
    h264_parse_sps(unit + 1, w.c->sps_len - 1, &sps);
    uint32_t cnt[3] = {0, 0, 0};
    bool ok = true;
    for (uint32_t i = 0; i < m->M && ok; ++i) {
        if (!w.rd.seek(offs[i])) {
            printk("fmt_isodemux_chk_gop_match() p_source->seek fail %d", w.rd.last());
            m->err = 1;
            ok = false;
            break;
        }
        const int t = first_slice_type(w.rd, sizes[i], sps);
        // A sample of unknown type does not stop the loop, but it leaves the counts short, so the
        // match below fails.
        if (t >= 0 && t <= 2)
            ++cnt[t];
        else
            printk("Unkown slice type %d", t);
    }
    // A failed read in a sample must not stay set, or walk_boxes would take it for its own at the
    // next box.
    w.rd.clear();
    if (back >= 0)
        w.rd.seek(back);
    if (!ok)
        return false;
    if (cnt[2] != 1 || cnt[1] != uint32_t(m->M) - 1) {
        printk("Detect non match gop structure (M = %d). p: %d, i: %d, b: %d", int(m->M), int(cnt[0]), int(cnt[2]),
               int(cnt[1]));
        printk("real gop does not match assigned gop");
        return false;
    }
    return true;
}

// Owns one block of memory pool 1 and gives it back on leaving scope, so the many early returns of
// parse_stbl_v need no release of their own.
struct pool_block {
    uint32_t* p = nullptr;
    pool_block() = default;
    // Drops the block held before, which covers a table that appears twice. False means zero words
    // were asked for or the pool had no room; p is then null.
    bool take(uint32_t words)
    {
        if (p)
            mw_mpl_rel(1, p);
        p = nullptr;
        void* b = nullptr;
        if (words && mw_mpl_get(1, &b, nullptr, words * 4) == 0)
            p = static_cast<uint32_t*>(b);
        return p != nullptr;
    }
    ~pool_block()
    {
        if (p)
            mw_mpl_rel(1, p);
    }
    // A copy would release the same block twice.
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
};

// 1 for a usable video table, 0 otherwise; -1 when its scratch memory could not be had.
int parse_stbl_v(walk_t& w, int64_t end)
{
    fmt_isodemux_ctx_t* c = w.c;
    fmt_movie_t* m = w.m;
    // The size is looked up by file name, not taken from the stream. An error or 0 becomes 0, and
    // then next_child refuses the first box.
    const int fs = mw_get_file_size(m->fname);
    const uint32_t flen = fs > 0 ? uint32_t(fs) : 0;
    printk("isodemux file size %x", unsigned(flen));
    bool stsd = false, stsz = false, stco = false, stss = false, stts = false, ctts = false;
    uint32_t stco_n = 0, first_ctts = 0;
    // The first two sync sample numbers; their distance is the real key interval used in the
    // checks after the loop.
    uint32_t sync1 = 0, sync2 = 0;
    pool_block sizes, offs;
    uint32_t sizes_read = 0, offs_read = 0;
    child_t ch{};
    for (;;) {
        const child_result r = next_child(w, end, flen, ch, "Detect size == 0 || size 0x%x > file size 0x%x");
        if (r == child_result::end)
            break;
        if (r == child_result::bad)
            return 0;
        // Read again for each child because M may change on the way. Without a maker box it
        // becomes known in stts, so stsz and stco must come after stts to have their first M
        // entries kept.
        const uint32_t M = m->M != NOT_SET ? m->M : 0;
        switch (ch.type) {
        case iso_fcc("stsd"): stsd = parse_stsd_v(w, ch.size); break;
        case iso_fcc("stts"): {
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            w.rd.be32();
            const uint32_t delta = w.rd.be32();
            // A break leaves the box's flag false and the loop goes on; the flags are judged
            // together after the last child.
            if (w.rd.failed() || n == 0 || !count_fits(n, ch.size, 16, 8) || delta == 0)
                break;
            stts = true;
            if (!w.maker) {
                // The scale divides below; it was copied from mdhd when the video hdlr was met.
                if (m->vtimescale == 0) {
                    stts = false;
                    break;
                }
                // Frame time in 1/180000 s: a delta of 1001 at scale 30000 gives 180000 x 1001 /
                // 30000 = 6006. fmt_isodemux_parse later expects this vrate when there is no maker
                // box.
                m->vscale = uint32_t(uint64_t(180000) * delta / m->vtimescale);
                m->vrate = 180000;
                gop_lookup(m, delta);
            }
            break;
        }
        case iso_fcc("ctts"): {
            // The position doubles as a mark that the box exists: it is tested against 0 after the
            // loop.
            c->ctts = uint32_t(ch.start);
            w.rd.be32();
            c->ctts_cnt = w.rd.be32();
            w.rd.be32();
            first_ctts = w.rd.be32();
            ctts = !w.rd.failed() && c->ctts_cnt > 0 && count_fits(c->ctts_cnt, ch.size, 16, 8);
            break;
        }
        case iso_fcc("sdtp"): c->sdtp = 1; break;
        case iso_fcc("stss"): {
            c->stss = uint32_t(ch.start);
            w.rd.be32();
            c->stss_cnt = w.rd.be32();
            if (w.rd.failed() || c->stss_cnt == 0 || !count_fits(c->stss_cnt, ch.size, 16, 4))
                break;
            sync1 = w.rd.be32();
            if (c->stss_cnt == 1)
                c->last_sync = 1;
            else {
                sync2 = w.rd.be32();
                // Jumps to the last entry: with 10 entries that is start + 16 + 36.
                if (!w.rd.seek(ch.start + 16 + 4 * int64_t(c->stss_cnt - 1)))
                    break;
                c->last_sync = w.rd.be32();
            }
            m->last_idr = c->last_sync;
            // Sync samples count up from 1: a table that does not would send the key-interval
            // walk past its ends.
            stss = !w.rd.failed() && sync1 >= 1 && (c->stss_cnt == 1 || (sync2 > sync1 && c->last_sync >= sync2));
            break;
        }
        case iso_fcc("stsc"): {
            c->v_stsc = uint32_t(ch.start);
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            if (w.rd.failed() || n == 0 || !count_fits(n, ch.size, 16, 12))
                break;
            c->v_stsc_cnt = n;
            w.rd.be32();
            uint32_t spc = w.rd.be32();
            // With several runs the second one's samples per chunk is used. The reads pass the
            // first run's description index and the second run's first chunk to get there.
            if (n > 1) {
                w.rd.be32();
                w.rd.be32();
                spc = w.rd.be32();
            }
            // The field has 16 bits, so a larger count is held at 0xffff instead of losing its
            // upper bits.
            c->v_spc = uint16_t(std::min<uint32_t>(spc, 0xffff));
            break;
        }
        case iso_fcc("stsz"): {
            // At least one word is asked for, as take(0) reports failure and would look like a
            // lack of memory.
            if (!sizes.take(std::max<uint32_t>(M, 1))) {
                printk("ISODEMUX: allocating context for frm_sz failed");
                return -1;
            }
            c->v_stsz = uint32_t(ch.start);
            w.rd.be32();
            const uint32_t fixed = w.rd.be32();
            m->vcfno = w.rd.be32();
            // A nonzero fixed size means there is no size table, which is not accepted for video.
            if (w.rd.failed() || fixed != 0 || m->vcfno == 0 || !count_fits(m->vcfno, ch.size, 20, 4))
                break;
            c->first_vsize = w.rd.be32();
            // Uses the parameter set lengths, so stsd must come before stsz. A sample of 50000
            // bytes with sets of 20 and 4 gives 50032.
            m->first_vsize = c->first_vsize + m->sps_len + m->pps_len + 8;
            if (c->first_vsize >= flen) {
                printk("ISODEMUX: Detect stsz_v err when parsing. idr_size %x > file_size %x", unsigned(c->first_vsize),
                       unsigned(flen));
                break;
            }
            // The block was taken for M words and the table is known to have that many, so the
            // loop stays inside both.
            if (M && m->vcfno >= M) {
                sizes.p[0] = c->first_vsize;
                for (uint32_t i = 1; i < M; ++i)
                    sizes.p[i] = w.rd.be32();
                sizes_read = M;
            }
            stsz = !w.rd.failed();
            break;
        }
        case iso_fcc("stco"): {
            if (!offs.take(std::max<uint32_t>(M, 1))) {
                printk("ISODEMUX: allocating context for frm_pos failed");
                return -1;
            }
            c->v_stco = uint32_t(ch.start);
            w.rd.be32();
            stco_n = w.rd.be32();
            c->v_chunks = stco_n;
            if (w.rd.failed() || stco_n == 0 || !count_fits(stco_n, ch.size, 16, 4))
                break;
            c->first_voff = w.rd.be32();
            if (M && stco_n >= M) {
                offs.p[0] = c->first_voff;
                for (uint32_t i = 1; i < M; ++i)
                    offs.p[i] = w.rd.be32();
                offs_read = M;
            }
            // The last offset alone is compared with the file size; the entries between are not
            // read here.
            if (!w.rd.seek(ch.start + 16 + 4 * int64_t(stco_n - 1)))
                break;
            const uint32_t last = w.rd.be32();
            if (last >= flen) {
                printk("ISODEMUX: Detect stco_v err when parsing. last_pos %x > file_size %x", unsigned(last),
                       unsigned(flen));
                break;
            }
            stco = !w.rd.failed();
            break;
        }
        default: break;
        }
        // Puts the stream on the next child however much the case read. A failed read is not
        // cleared, so next_child reports it as bad on the following child.
        if (!w.rd.seek(ch.start + ch.size)) {
            seek_fail(w, "fmt_isodemux_parse_stbl_v()");
            return 0;
        }
    }
    // Must stay ahead of the arithmetic below, which takes remainders by M.
    if (m->M == 0 || m->M == NOT_SET) {
        printk("fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid.");
        return 0;
    }
    // vrate divides below, and a zero in the others would make the frame time or the key interval
    // 0.
    if (m->N == 0 || m->idr_interval == 0 || m->vrate == 0 || m->vscale == 0 || m->vtimescale == 0) {
        printk("fmt_isodemux_parse_stbl_v(): Detected a zero rate or GOP length, invalid.");
        return 0;
    }
    const uint32_t M = m->M;
    // Frame time in the track's own scale: 6006 x 30000 / 180000 = 1001.
    const double d = double(m->vscale) * m->vtimescale / m->vrate;
    // Tests whether the key interval is a whole number of M groups: sync samples 1 and 16 with M =
    // 3 give 15 % 3 = 0. With at most one sync sample the whole movie counts as the interval.
    const uint32_t phase = c->stss_cnt <= 1 ? m->vcfno % M : (sync2 - sync1) % M;
    m->gop_phase = phase == 0 ? 0 : 1;
    // With phase 0 the first picture should be shown M - 1 frames after it is decoded: 2 x 1001 =
    // 2002 for M = 3.
    const int64_t expect = phase == 0 ? int64_t((M - 1) * d) : 0;
    int64_t diff = int64_t(int32_t(first_ctts)) - expect;
    // An excess below half a frame is taken as rounding: an offset of 2100 leaves 98, which
    // becomes 0. An offset of 3003 leaves 1001, which is kept as the correction.
    if (diff > 0 && double(diff) < d / 2)
        diff = 0;
    c->ctts_corr = int32_t(diff);
    // The camera's muxer ends a clip on the key frame that closes its last GOP without listing it
    // as a sync sample, so that GOP counts one frame more than N x idr_interval behind the last one
    // listed.
    const bool last_gop = m->vcfno >= c->last_sync &&
                          uint64_t(m->vcfno - c->last_sync) <= uint64_t(m->idr_interval) * m->N;
    if (!last_gop)
        printk("The last GOP's frame number exceeds N * idr_interval, invalid");
    // A movie without B pictures may leave the composition offsets out: they are all 0.
    if (c->ctts == 0)
        ctts = true;
    if (!(stsd && stsz && stco && stss && stts && ctts && last_gop)) {
        printk("ISODEMUX: Detect stbl_v err when parsing. stsz_vcfno %x, stco_vcfno %x, ctts_vcfno %x, last_gop_chk %d",
               unsigned(m->vcfno), unsigned(stco_n), unsigned(c->ctts_cnt), int(last_gop));
        return 0;
    }
    // The checks below test a GOP description that came from the table; one from the maker box is
    // not compared with the pictures.
    if (w.maker)
        return 1;
    // One IDR must follow the other after N x idr_interval frames: N = 15 with an interval of 1
    // needs sync samples 1 and 16.
    if (c->stss_cnt > 1 && uint64_t(m->N) * m->idr_interval != uint64_t(sync2 - sync1)) {
        printk("ISODEMUX: Detected real idr gap %d does not match user assigned idr gap %d", int(sync2 - sync1),
               int(m->N * m->idr_interval));
        return 0;
    }
    if (sizes_read < M || offs_read < 1)
        return 0;
    // With more than M samples to a chunk, the first M are taken to lie back to back: offset 1000
    // with sizes 500 and 80 gives 1000, 1500, 1580.
    if (c->v_spc > M || offs_read < M) {
        for (uint32_t i = 1; i < M; ++i)
            offs.p[i] = offs.p[i - 1] + sizes.p[i - 1];
    }
    return chk_gop_match(w, sizes.p, offs.p) ? 1 : 0;
}

// Reads the first sound entry. It must come before the other tables of the track, because
// parse_stbl_a chooses by atype and multiplies by channels and sample width.
bool parse_stsd_a(walk_t& w, uint32_t payload)
{
    fmt_movie_t* m = w.m;
    fmt_isodemux_ctx_t* c = w.c;
    w.rd.be32();
    w.rd.be32();
    const uint32_t esize = w.rd.be32();
    const uint32_t etype = w.rd.be32();
    if (w.rd.failed() || esize < 8 || esize > payload - 8)
        return false;
    // The stream is 8 bytes into the entry here, past its size and type.
    const int64_t entry_end = w.rd.pos() - 8 + esize;
    uint32_t atype = 0;
    bool lpcm = false;
    switch (etype) {
    case iso_fcc("mp4a"): atype = FMT_ATYPE_AAC; break;
    case iso_fcc("twos"):
    case iso_fcc("sowt"):
    case iso_fcc("in24"): atype = FMT_ATYPE_PCM; break;
    case 0x6d730011u: atype = FMT_ATYPE_IMA_ADPCM; break;
    case iso_fcc("lpcm"): atype = FMT_ATYPE_PCM, lpcm = true; break;
    default: return false;
    }
    if (!lpcm) {
        // The plain layout has 28 bytes after the header. The 16 skipped are reserved bytes, the
        // data reference index, version, revision and vendor.
        if (esize < 8 + 28 || !w.rd.skip(16)) {
            // The message and err are for a skip that failed; a short entry just makes the track
            // unusable.
            if (w.rd.seek_failed())
                seek_fail(w, "fmt_isodemux_parse_stsd_a()");
            return false;
        }
        m->channels = w.rd.be16();
        m->abits_per_sample = uint8_t(w.rd.be16());
        w.rd.be32();
        // The rate is 16.16 fixed point: 0xbb800000 is 48000.
        m->srate = w.rd.be32() >> 16;
        if (atype == FMT_ATYPE_IMA_ADPCM) {
            // This coding needs 8 more bytes: samples per packet, then bytes per packet.
            if (esize < 8 + 36)
                return false;
            m->frmsz_a = uint16_t(w.rd.be32());
            c->a_chunk_bytes = w.rd.be32();
        }
    } else {
        if (esize < 8 + 56 || !w.rd.skip(8)) {
            if (w.rd.seek_failed())
                seek_fail(w, "fmt_isodemux_parse_stsd_a()");
            return false;
        }
        const uint32_t ver = w.rd.be32();
        // The upper half is the version. Version 2 has the rate as a double, which is the layout
        // read below.
        if (ver >> 16 != 2) {
            printk("fmt_isodemux_parse_stsd_a(): unsupported audio type!");
            return false;
        }
        // Passes the vendor and the fixed fields up to the sample rate.
        if (!w.rd.skip(20))
            return seek_fail(w, "fmt_isodemux_parse_stsd_a()");
        const uint64_t bits = w.rd.be64();
        double rate;
        // The bytes are an IEEE 754 double; copying the bits reads it without a conversion.
        std::memcpy(&rate, &bits, sizeof rate);
        // Converting a double that does not fit uint32_t is undefined, so it is held to a range
        // first. NaN fails the comparison too and gives 0, which refuses the track at the end.
        m->srate = rate > 0 && rate < 1e7 ? uint32_t(rate) : 0;
        m->channels = w.rd.be32();
        w.rd.be32();
        m->abits_per_sample = uint8_t(w.rd.be32());
    }
    // Catches an entry whose fields run past its stated size.
    if (w.rd.failed() || w.rd.pos() > entry_end)
        return false;
    m->atype = atype;
    if (atype == FMT_ATYPE_PCM)
        m->abits_rate = m->srate * m->abits_per_sample;
    return m->srate != 0 && m->channels != 0;
}

// Collects the sound tables. A false result does not spoil the movie: fmt_isodemux_parse then goes
// on without sound.
bool parse_stbl_a(walk_t& w, int64_t end)
{
    fmt_isodemux_ctx_t* c = w.c;
    fmt_movie_t* m = w.m;
    const int fs = mw_get_file_size(m->fname);
    const uint32_t flen = fs > 0 ? uint32_t(fs) : 0;
    bool stsd = false, stsz = false, stco = false, stts = false;
    child_t ch{};
    for (;;) {
        const child_result r = next_child(w, end, flen, ch, "Detect size == 0 || size 0x%x > filesize 0x%x");
        if (r == child_result::end)
            break;
        if (r == child_result::bad)
            return false;
        switch (ch.type) {
        case iso_fcc("stsd"): stsd = parse_stsd_a(w, ch.size); break;
        case iso_fcc("stts"): {
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            w.rd.be32();
            const uint32_t delta = w.rd.be32();
            if (w.rd.failed() || n == 0 || !count_fits(n, ch.size, 16, 8))
                break;
            // For AAC the time step of a sample is its length, commonly 1024. One that does not
            // fit 16 bits leaves frmsz_a as it was.
            if (m->atype == FMT_ATYPE_AAC) {
                if (delta == 0 || delta > 0xffff)
                    printk("fmt_isodemux_parse_stbl_a() p_movie->frmsz_a==0");
                else
                    m->frmsz_a = uint16_t(delta);
            }
            stts = true;
            break;
        }
        case iso_fcc("stsc"): {
            c->a_stsc = uint32_t(ch.start);
            w.rd.be32();
            c->a_stsc_cnt = w.rd.be32();
            // A count that does not fit is set to 0, so the table reads as empty instead of
            // failing the track.
            if (w.rd.failed() || !count_fits(c->a_stsc_cnt, ch.size, 16, 12))
                c->a_stsc_cnt = 0;
            // For PCM a whole chunk is one frame. 1600 samples of 2 channels at 16 bits make 1600
            // x 2 x 2 = 6400 bytes.
            if (m->atype == FMT_ATYPE_PCM && c->a_stsc_cnt) {
                w.rd.be32();
                const uint32_t spc = w.rd.be32();
                m->frmsz_a = uint16_t(std::min<uint32_t>(spc, 0xffff));
                c->a_chunk_bytes = spc * m->channels * (m->abits_per_sample / 8u);
            }
            break;
        }
        case iso_fcc("stsz"): {
            c->a_stsz = uint32_t(ch.start);
            w.rd.be32();
            const uint32_t fixed = w.rd.be32();
            const uint32_t n = w.rd.be32();
            // With a fixed size there is no table behind the count, so just a per-sample table is
            // held to the box.
            if (w.rd.failed() || (fixed == 0 && !count_fits(n, ch.size, 20, 4)))
                break;
            m->acfno = n;
            stsz = true;
            break;
        }
        case iso_fcc("stco"): {
            c->a_stco = uint32_t(ch.start);
            w.rd.be32();
            c->a_chunks = w.rd.be32();
            if (w.rd.failed() || !count_fits(c->a_chunks, ch.size, 16, 4))
                break;
            // Here a frame is a chunk, so the chunk count replaces the sample count from stsz.
            // This counts on stco coming after stsz.
            if (m->atype == FMT_ATYPE_PCM || m->atype == FMT_ATYPE_IMA_ADPCM)
                m->acfno = c->a_chunks;
            stco = true;
            break;
        }
        default: break;
        }
        if (!w.rd.seek(ch.start + ch.size)) {
            seek_fail(w, "fmt_isodemux_parse_stbl_a()");
            return false;
        }
    }
    const bool ok = stsd && stsz && stco && stts && m->frmsz_a != 0;
    if (!ok)
        printk("ISODEMUX: Detect stbl_a err when parsing. stsz_acfno %x, stco_acfno %x", unsigned(m->acfno),
               unsigned(c->a_chunks));
    return ok;
}

// Fills the slot at misc_n, in both the movie and the context. The slot is claimed at the end when
// the four needed tables were good, so a track that fails is overwritten by the next one.
void parse_stbl_misc(walk_t& w, int64_t end)
{
    fmt_isodemux_ctx_t* c = w.c;
    fmt_movie_t* m = w.m;
    const uint32_t i = m->misc_n;
    if (i >= ISODEMUX_MISC_MAX)
        return; // room for two text tracks: a third one is not played
    const int fs = mw_get_file_size(m->fname);
    const uint32_t flen = fs > 0 ? uint32_t(fs) : 0;
    bool stsd = false, stsz = false, stco = false, stts = false;
    fmt_misc_track_t& t = m->misc[i];
    for (;;) {
        const int64_t pos = w.rd.pos();
        if (pos < 0 || pos + 8 > end)
            break;
        const uint32_t size = w.rd.be32(), tag = w.rd.be32();
        if (w.rd.failed())
            return;
        // Sets err but does not end the parse: walk_boxes moves on to the end of this stbl.
        if (size < 8 || int64_t(size) > end - pos) {
            printk("Detect size error: tag 0x%x, size %u, left %d", unsigned(tag), unsigned(size), int(end - pos));
            m->err = 1;
            return;
        }
        switch (tag) {
        case iso_fcc("stco"): {
            c->misc[i].stco_pos = uint32_t(pos);
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            // The count is tested first, because n - 1 places the seek to the last offset.
            if (w.rd.failed() || n == 0 || !count_fits(n, size, 16, 4) || !w.rd.seek(pos + 16 + 4 * int64_t(n - 1)))
                break;
            const uint32_t last = w.rd.be32();
            if (last >= flen) {
                printk("ISODEMUX: Detect stco_misc err when parsing. last_pos %x > file_size %x", unsigned(last),
                       unsigned(flen));
                break;
            }
            c->misc[i].last_off = last;
            stco = !w.rd.failed();
            break;
        }
        case iso_fcc("stsd"): {
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            // Passes the entry's size; its type follows. The two end at byte 24 of the box, hence
            // the size test below.
            w.rd.be32();
            t.fourcc = w.rd.be32();
            stsd = !w.rd.failed() && n > 0 && size >= 24;
            break;
        }
        case iso_fcc("stsz"): {
            c->misc[i].stsz_pos = uint32_t(pos);
            w.rd.be32();
            const uint32_t fixed = w.rd.be32();
            const uint32_t n = w.rd.be32();
            if (w.rd.failed() || fixed != 0 || n == 0 || !count_fits(n, size, 20, 4) ||
                !w.rd.seek(pos + 20 + 4 * int64_t(n - 1)))
                break;
            c->misc[i].last_size = w.rd.be32();
            stsz = !w.rd.failed();
            break;
        }
        case iso_fcc("stts"): {
            w.rd.be32();
            const uint32_t n = w.rd.be32();
            // Takes the first run alone: its sample count and time step.
            t.mcfno = w.rd.be32();
            t.mdelta = w.rd.be32();
            stts = !w.rd.failed() && n > 0 && count_fits(n, size, 16, 8) && t.mdelta != 0;
            break;
        }
        default: break;
        }
        if (!w.rd.seek(pos + size)) {
            seek_fail(w, "fmt_isodemux_parse_stbl_misc()");
            return;
        }
    }
    if (stsd && stsz && stco && stts)
        ++m->misc_n;
}

// Reads the maker box, with start at its header and the stream just past it. What it gives
// replaces what would otherwise come from the GOP table and the SPS, so it must be met before the
// video track.
void parse_maker(walk_t& w, int64_t start, uint32_t size)
{
    fmt_movie_t* m = w.m;
    fmt_isodemux_ctx_t* c = w.c;
    // The fixed fields take 2 x 2 + 4 x 1 + 5 x 4 = 28 bytes after the 8 of the header.
    if (size < 36) {
        printk("fmt_isodemux_parse_udta(): maker box of %u bytes is too short", unsigned(size));
        return;
    }
    // Sizes 36 and 40 end with their fields. In others the last two bytes are a version, read
    // first; the second seek then returns to the fields.
    if (size != 36 && size != 40) {
        if (!w.rd.seek(start + size - 2))
            return;
        c->maker_ver[0] = uint8_t(w.rd.u8());
        c->maker_ver[1] = uint8_t(w.rd.u8());
        if (!w.rd.seek(start + 8))
            return;
    }
    m->ar_x = uint16_t(w.rd.be16());
    m->ar_y = uint16_t(w.rd.be16());
    m->mode = uint16_t(w.rd.u8());
    m->M = uint16_t(w.rd.u8());
    m->N = uint16_t(w.rd.u8());
    m->pts_mode = uint16_t(w.rd.u8());
    m->idr_interval = w.rd.be32();
    // parse_stbl_v refuses an interval of 0, so it is replaced here.
    if (m->idr_interval == 0)
        m->idr_interval = 4;
    m->vscale = w.rd.be32();
    m->vrate = w.rd.be32();
    m->brate = w.rd.be32();
    m->est_brate = w.rd.be32();
    // This word exists from 40 bytes on.
    m->color_space = size >= 40 ? uint8_t(w.rd.be32() & 0xff) : 0;
    // Set last, so that a box read in part does not count as a maker box.
    if (!w.rd.failed())
        w.maker = true;
}

// Steps through the user-data items by absolute position, so an item's parser may leave the stream
// where it likes. Items are optional: a bad one ends this list, not the walk.
void parse_udta(walk_t& w, int64_t start, uint32_t size)
{
    fmt_movie_t* m = w.m;
    w.c->udta_size = size;
    const int64_t end = start + size;
    int64_t pos = start + 8;
    while (end - pos >= 8) {
        if (!w.rd.seek(pos))
            break;
        const uint32_t isz = w.rd.be32(), type = w.rd.be32();
        // A zero word ends a QuickTime user-data list; an item that does not fit ends the walk.
        if (w.rd.failed() || isz < 8 || int64_t(isz) > end - pos)
            break;
        const uint32_t payload = isz - 8;
        if (type == 0xa9696e66u) { // '©inf'
            w.c->inf_pos = uint32_t(pos + 8);
            w.c->inf_size = payload;
        } else if (type == iso_fcc("TAVO")) {
            parse_maker(w, pos, isz);
        } else if (type == 0xa974686du) { // '©thm'
            m->thm_pos = uint32_t(pos + 8);
            m->thm_size = payload;
            // The first word of the item is its length; an item too short for one counts as empty.
            m->thm_len = payload >= 4 ? w.rd.be32() : 0;
            // The size word is at byte 167 of the payload, so 167 + 4 = 171 bytes are needed. Its
            // upper half is the height.
            if (m->thm_len && payload >= 171 && w.rd.seek(pos + 8 + 167)) {
                const uint32_t wh = w.rd.be32();
                m->thm_h = uint16_t(wh >> 16);
                m->thm_w = uint16_t(wh & 0xffff);
            }
        } else if (type == fmt_isodemux_cfg().uitem_type) {
            m->uitem_pos = uint32_t(pos + 8);
            m->uitem_size = payload;
        }
        // After a failed seek the maker values no longer count, and the movie is treated as one
        // without them.
        if (w.rd.seek_failed()) {
            printk("fmt_isodemux_parse_udta() p_source->seek fail %d", w.rd.last());
            m->err = 1;
            w.maker = false;
            break;
        }
        pos += isz;
    }
    // Failures in here must not stay set, or walk_boxes would stop at the box after udta.
    w.rd.clear();
}

// Walks the boxes of [pos, end); false when the walk must stop (a broken box or a failed seek).
bool walk_boxes(walk_t& w, int64_t end, int depth)
{
    fmt_movie_t* m = w.m;
    for (;;) {
        if (w.stop)
            return true;
        const int64_t pos = w.rd.pos();
        if (pos < 0 || end - pos < 8)
            return true;
        const uint32_t size = w.rd.be32(), type = w.rd.be32();
        // The flag stays set, so the levels above stop at their next header too. Whether the file
        // is valid then depends on what was found so far.
        if (w.rd.failed())
            return true;
        // Size 0 (to the end of the file) and size 1 (a 64-bit size follows) are refused as well.
        if (size == 0 || size == 0xffffffffu || size == 1 || size < 8 || int64_t(size) > end - pos) {
            printk("fmt_isodemux_parse(): box 0x%x of size 0x%x does not fit its parent, invalid", unsigned(type),
                   unsigned(size));
            w.broken = true;
            return false;
        }
        const int64_t box_end = pos + size;
        switch (type) {
        case iso_fcc("moov"):
            w.moov = true;
            [[fallthrough]];
        case iso_fcc("trak"):
            // Cleared per track, so that one track's edit list is not applied to the next that has
            // none. moov falls through to here and is walked like the other containers.
            w.elst_start = 0;
            [[fallthrough]];
        case iso_fcc("edts"):
        case iso_fcc("mdia"):
        case iso_fcc("minf"):
            // The depth limit bounds the recursion, which a file could otherwise nest as deep as
            // it likes.
            if (depth > 8 || !walk_boxes(w, box_end, depth + 1))
                return false;
            break;
        case iso_fcc("mdat"):
            w.mdat = true;
            // Once moov has been read nothing more is needed. An mdat that comes first is stepped
            // over and the walk goes on to find moov.
            if (w.moov)
                w.stop = true;
            break;
        case iso_fcc("ftyp"):
            // The profile variant names itself by its major brand.
            m->is_msmp4 = size >= 12 && w.rd.be32() == iso_fcc("MSNV") ? 1 : 0;
            break;
        case iso_fcc("mvhd"): parse_mvhd(w); break;
        case iso_fcc("elst"): w.elst_start = parse_elst(w, size); break;
        case iso_fcc("tkhd"):
            // Width and height are the last 8 bytes of the box, so reading from its end works for
            // both versions. They are 16.16 fixed point.
            if (size >= 8 + 8 && w.rd.seek(box_end - 8)) {
                w.tkhd_w = w.rd.be32() >> 16;
                w.tkhd_h = w.rd.be32() >> 16;
                if (fmt_isodemux_cfg().map_1440 && w.tkhd_w == 1440)
                    w.tkhd_w = 1920;
            }
            break;
        case iso_fcc("mdhd"):
            // Passes version and flags and the two times; scale and duration follow.
            w.rd.be32();
            w.rd.be32();
            w.rd.be32();
            w.mdhd_scale = w.rd.be32();
            w.mdhd_dur = w.rd.be32();
            w.rd.be32();
            w.mdhd = !w.rd.failed();
            break;
        case iso_fcc("hdlr"): {
            w.rd.be32();
            const uint32_t component = w.rd.be32();
            const uint32_t h = w.rd.be32();
            if (w.rd.failed())
                break;
            // A QuickTime data handler names how the media is reached ('alis', 'url '), not
            // what it is.
            if (component == iso_fcc("dhlr")) {
                w.hdlr = true;
                break;
            }
            if (h == iso_fcc("vide")) {
                // Relies on tkhd and mdhd having come earlier in the same track.
                m->vtimescale = w.mdhd_scale;
                // Duration in milliseconds: 900900 at scale 30000 is 30030. The product is 64-bit
                // because the multiplication by 1000 could wrap.
                m->limit = w.mdhd_scale ? uint32_t(uint64_t(w.mdhd_dur) * 1000 / w.mdhd_scale) : 0;
                m->disp_w = uint16_t(w.tkhd_w);
                m->disp_h = uint16_t(w.tkhd_h);
                if (!w.maker)
                    default_aspect(m);
            }
            // A handler of this type leaves the track type found before, which the coming stbl
            // needs.
            if (h != iso_fcc("alis"))
                w.track = h;
            w.hdlr = true;
            break;
        }
        case iso_fcc("stbl"):
            if (w.track == iso_fcc("vide")) {
                const int r = parse_stbl_v(w, box_end);
                // Without scratch memory the whole walk ends, and the file is reported as not
                // valid.
                if (r < 0)
                    return false;
                w.video_ok = r == 1;
            } else if (w.track == iso_fcc("soun")) {
                w.audio_ok = parse_stbl_a(w, box_end);
                // Uses the scale and the edit list of this same track, so both must have come
                // before its stbl.
                w.c->a_skip = audio_skip(w);
            } else {
                // A track that is neither video nor sound is tried as a text track.
                parse_stbl_misc(w, box_end);
            }
            break;
        case iso_fcc("udta"): parse_udta(w, pos, size); break;
        default: break;
        }
        // Whatever the case read or left, the next header is looked for at the end of this box.
        if (!w.rd.seek(box_end)) {
            printk("fmt_isodemux_parse() p_source->seek fail %d", w.rd.last());
            m->err = 1;
            return false;
        }
        if (w.rd.eos())
            return true;
    }
}

} // namespace

// Sets ar_x and ar_y to 4:3 or 16:9 and returns 0, or returns -1 when the pair of idc and size is
// unknown. m->width and m->height must already hold the coded size.
int fmt_isodemux_get_aspect_ratio(fmt_movie_t* m, uint32_t idc)
{
    struct row {
        uint8_t idc;
        uint16_t w, h;
        bool wide;
    };
    // The idc is part of the key, since one size can have two shapes: 720 x 576 is 4:3 with idc 2
    // and 16:9 with idc 4.
    static constexpr row ROWS[] = {
        {1, 640, 480, false},  {1, 1280, 720, true},  {1, 1920, 1080, true}, {2, 720, 576, false},
        {2, 352, 288, false},  {3, 720, 480, false},  {3, 352, 240, false},  {4, 528, 576, false},
        {4, 720, 576, true},   {5, 528, 480, false},  {5, 720, 480, true},   {6, 352, 576, false},
        {6, 480, 576, true},   {7, 352, 480, false},  {7, 480, 480, true},   {8, 352, 576, true},
        {9, 352, 480, true},   {10, 480, 576, false}, {11, 480, 480, false}, {12, 528, 576, true},
        {13, 528, 480, true},  {14, 1440, 1080, true}, {15, 1280, 1080, true}, {16, 960, 1080, true},
    };
    // 255 means the sample ratio is written out in the stream. It is not used here, and the ratio
    // set before stays.
    if (idc == 255)
        return 0;
    // Square samples (idc 1), or none said (0, no aspect in the VUI, which players take as
    // square): the picture's own shape gives the ratio, the nearer of the two the outputs know.
    // Only the table's sizes for idc 1 refused every other square-pixel movie (320 x 240 from a PC
    // among them), though the track header's default already calls 320 x 240 4:3.
    const auto square = [m] {
        // 320 x 240 gives 2880 <= 3360, so 4:3; 1280 x 720 gives 11520 > 10080, so 16:9.
        const bool four_three = uint32_t(m->width) * 9 <= uint32_t(m->height) * 14; // below 14:9
        m->ar_x = four_three ? 4 : 16;
        m->ar_y = four_three ? 3 : 9;
        return 0;
    };
    if (idc == 0 && m->width && m->height)
        return square();
    if (idc == 0 || idc > 16) {
        printk("fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc %d", int(idc));
        return -1;
    }
    // The table is asked before the shape, so for idc 1 its sizes decide first.
    for (const row& r : ROWS) {
        if (r.idc == idc && r.w == m->width && r.h == m->height) {
            m->ar_x = r.wide ? 16 : 4;
            m->ar_y = r.wide ? 9 : 3;
            return 0;
        }
    }
    if (idc == 1 && m->width && m->height)
        return square();
    printk("fmt_isodemux_get_aspect_ratio() undefined width %d and height %d, aspect_ratio_idc %d", int(m->width),
           int(m->height), int(idc));
    return -1;
}

// Walks the file, then decides from what was found whether it can be played, and fills in defaults
// where it cannot. Returns -1 for a file that is not valid. A walk cut short by the stream returns
// 0 with valid at 0, so a caller must look at valid too.
int fmt_isodemux_parse(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s)
{
    walk_t w{c, m, iso_rd(ops, s)};
    m->misc_n = 0;
    c->a_skip = 0;
    const int64_t len = ops->get_length ? ops->get_length(s) : -1;
    // The walk below uses the full length; just the stored 32-bit size falls back to 0.
    w.flen = len > 0 && len <= 0xffffffff ? uint32_t(len) : 0;
    const bool walked = walk_boxes(w, len > 0 ? len : 0, 0);
    // Reached when a seek failed and no box was broken. This says nothing about the file's format,
    // so the fallback values below are not set.
    if (!walked && m->err && !w.broken) {
        m->valid = 0;
        if (ops->func && ops->func(MW_STREAM_FN_GET_ERROR, reinterpret_cast<mw_arg_t>(s)) != 0)
            m->parsed = 0;
        return 0;
    }
    // Sound is not among the conditions; a movie needs its video alone.
    bool valid = !w.broken && w.moov && w.mdat && w.mvhd && w.mdhd && w.hdlr && w.video_ok;
    // Without a maker box the GOP table and the SPS had to supply these fields, so a mark still in
    // place means nothing did. The vrate test shows that stts was used.
    if (valid && !w.maker) {
        valid = m->ar_x != NOT_SET && m->ar_y != NOT_SET && m->mode != NOT_SET && m->M != NOT_SET &&
                m->N != NOT_SET && m->pts_mode != NOT_SET && m->idr_interval != NOT_SET && m->vrate == 180000;
    }
    if (valid) {
        m->parsed = m->valid = 1;
        c->parsed = 1;
        m->fsize = m->end_pos = w.flen;
        c->flen = w.flen;
        if (!w.audio_ok) {
            m->atype = 0;
            m->srate = 48000;
            m->frmsz_a = 1;
        }
    } else {
        char name[FMT_NAME_CHARS + 1];
        int i = 0;
        // Stops one short of the array, so the terminator has room. The characters are narrowed to
        // char for the log.
        for (; i < FMT_NAME_CHARS && m->fname[i]; ++i)
            name[i] = char(m->fname[i]);
        name[i] = 0;
        printk("ISO demuxer: %s is not valid", name);
        m->srate = 48000;
        m->frmsz_a = 1;
        // parsed without valid means the file was examined and refused; the stream's own error,
        // asked for below, takes parsed back.
        m->parsed = 1;
        m->valid = 0;
    }
    // Frame times in 90 kHz ticks: 6006 at 180000 gives 3003, and 1024 samples at 48000 give 1920.
    // A zero rate gives 0 instead of a division by zero.
    m->vdelta = m->vrate ? double(m->vscale) * 90000.0 / m->vrate : 0;
    m->adelta = m->srate ? double(m->frmsz_a) * 90000.0 / m->srate : 0;
    if (!valid && ops->func && ops->func(MW_STREAM_FN_GET_ERROR, reinterpret_cast<mw_arg_t>(s)) != 0)
        m->parsed = 0;
    return valid ? 0 : -1;
}
