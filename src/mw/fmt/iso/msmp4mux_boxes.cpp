// The profile MP4 file: the header cluster (ftyp, the profile box, a free box up to the media data
// box's size field in the cluster's last word) and the movie box with the metadata boxes and the
// sample tables. Every size is computed before writing, so the moov goes out in one forward pass;
// the tables come from the in-memory pieces, or from the index file once a piece was flushed.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/mw_sys.h"

namespace {

// Takes exactly four characters plus the terminator, so a tag of another length does not compile.
// The first character lands in the top byte, and be32 then writes the tag in reading order: "moov"
// becomes 0x6D6F6F76.
constexpr uint32_t fourcc(const char (&s)[5])
{
    // The uint8_t casts keep a character above 0x7F from sign-extending over the other bytes.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

constexpr uint8_t PROF_UUID[16] = {0x50, 0x52, 0x4F, 0x46, 0x21, 0xD2, 0x4F, 0xCE,
                                   0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};
constexpr uint8_t USMT_UUID[16] = {0x55, 0x53, 0x4D, 0x54, 0x21, 0xD2, 0x4F, 0xCE,
                                   0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};
constexpr uint32_t LANGUAGE = 0x55C4;
// Full sizes of the fixed boxes, 8-byte headers included. They go into the parents' sizes before
// the content is written, so each must equal what its writer emits: EDTS is 8 + 28, HDLR is 8 + 24
// + 20.
constexpr uint32_t MVHD = 108, TKHD = 92, EDTS = 36, MDHD = 32, HDLR = 52, VMHD = 20, SMHD = 16, DINF = 36;
// USMT is 8 + 16 + 28, PANO is 8 + 16 + 46 + 25, ASTSD is 16 + 75, and STTS1 is a 16-byte head
// with one 8-byte entry.
constexpr uint32_t USMT = 52, PANO = 95, ASTSD = 91, STTS1 = 24;

// A stream with one sticky result: the first failing write ends every later one.
struct out_t {
    const mw_stream_ops_t* o;
    mw_stream_t* c;
    // Belongs to this object alone. Code that hands over to another writer must collect it with
    // done() first, because the next sink starts again at 0.
    int32_t err = 0;

    void be32(uint32_t v) { step(fmt_put_be32(o, c, v), 4); }
    void be16(uint32_t v) { step(fmt_put_be16(o, c, v), 2); }
    void byte(uint32_t v) { step(fmt_put_byte(o, c, v), 1); }
    // With n 0 nothing is called and 0 is compared with 0, so an empty run counts as a success.
    // bytes() does the same.
    void zeros(uint32_t n) { step(n ? fmt_put_zeros(o, c, n) : 0, int32_t(n)); }
    void bytes(const void* p, uint32_t n) { step(n ? o->write(c, int32_t(n), p) : 0, int32_t(n)); }
    // size covers the whole box, these 8 header bytes included.
    void box(uint32_t size, const char (&type)[5])
    {
        be32(size);
        be32(fourcc(type));
    }
    // want is the byte count the write must report. A negative result is kept as the error, a
    // short write becomes -1, and a later failure does not replace the first.
    void step(int32_t r, int32_t want)
    {
        if (err == 0 && r != want)
            err = r < 0 ? r : -1;
    }
    // The writer's message when this part failed; the error goes up.
    int32_t done(fmt_movie_t* m, const char* what)
    {
        if (err != 0) {
            printk("%s(): Detect write error.", what);
            m->err = 1;
        }
        return err;
    }
};

// Copies just the stream pointers, so successive sinks carry on at the stream's current position,
// each with a clean error state.
out_t sink(fmt_movie_t* m) { return {m->p_source.ops, m->p_source.ctx}; }
fmt_isomux_out_t shared_out(const fmt_movie_t* m) { return {m->p_source.ops, m->p_source.ctx}; }

// Time values of the movie box.
struct times_t {
    uint64_t dv, da;   // track durations in vtimescale units
    uint32_t scale;    // the movie time scale
    uint32_t factor;   // movie units per track unit
};
// Example with vrate 180000, vscale 6006 and vtimescale 30000: 300 frames give dv = 300300 track
// units, and factor 3 makes that 900900 units of the 90000 movie scale, 10.01 s. The pair 90000
// and 3 fits a vtimescale of 30000. With other vscale values both scales are the same.
times_t times_of(const fmt_movie_t& m)
{
    times_t t{};
    // Widened to 64 bits before multiplying, since frames times both scales soon exceeds 32 bits.
    // A zero rate gives a zero duration instead of a division by zero.
    t.dv = m.vrate ? uint64_t(m.vcfno) * m.vtimescale * m.vscale / m.vrate : 0;
    // An AAC frame is 1024 samples. The result is in vtimescale units, not audio samples, so that
    // it can be compared with dv: 100 frames at 48000 Hz with vtimescale 30000 give 64000.
    t.da = m.atype && m.srate ? uint64_t(m.acfno) * m.vtimescale * 1024 / m.srate : 0;
    t.factor = m.vscale == 6006 ? 3 : 1;
    t.scale = m.vscale == 6006 ? 90000 : m.vtimescale;
    return t;
}

bool has_audio(const fmt_movie_t& m) { return m.atype != 0; }

// The padding is left out of both the box sizes and the bytes written. The pad must not exceed the
// length, as the subtraction is unsigned.
uint32_t sps_bytes(const msmp4_ctx_t& c) { return c.sps_len - c.sps_pad; }
uint32_t pps_bytes(const msmp4_ctx_t& c) { return c.pps_len - c.pps_pad; }

// The video sample-to-chunk entries: the first chunk holds N - lead frames, the others N, the
// last what is left; runs of equal chunks share one entry.
struct stsc_entry_t {
    // Chunk numbers count from 1.
    uint32_t first, samples;
};
// Example with N 15, lead 2 and 40 frames: the first chunk takes 13, one full chunk takes 15 and
// the last 12, giving the entries {1,13}, {2,15}, {3,12}. Three add() calls bound the array. With
// no frames the count is 0.
uint32_t video_stsc(const fmt_movie_t& m, stsc_entry_t (&e)[3])
{
    // An N of 0 would divide by zero below.
    const uint32_t n = m.N ? m.N : 1;
    // Capped so that the first chunk keeps at least one frame.
    const uint32_t lead = std::min(msmp4_lead(m), n - 1);
    uint32_t count = 0;
    const auto add = [&](uint32_t first, uint32_t samples) {
        if (samples == 0)
            return;
        // An entry holds until the next entry's first chunk, so a chunk group of the same size
        // needs none of its own. With lead 0 and 45 frames of N 15, one entry {1,15} describes all
        // three chunks.
        if (count && e[count - 1].samples == samples)
            return;
        e[count++] = {first, samples};
    };
    const uint32_t s1 = std::min(m.vcfno, n - lead);
    add(1, s1);
    const uint32_t rest = m.vcfno - s1;
    add(2, rest / n ? n : 0);
    // The chunk after the first one and the rest / n full ones; skipped when nothing is left over.
    add(2 + rest / n, rest % n);
    return count;
}

// The sizes of the two tracks' boxes.
struct sizes_t {
    uint32_t vstbl, vminf, vmdia, vtrak;
    uint32_t astbl, aminf, amdia, atrak;
    uint32_t moov;
};
// Adds up bottom-up what the put_ functions will write. A field added to a writer must be added
// here too, or the enclosing boxes end at the wrong byte and a reader loses its place.
sizes_t sizes_of(const fmt_movie_t& m, const msmp4_ctx_t& c)
{
    sizes_t s{};
    // 121 is 16 for the stsd head plus the 105 fixed bytes of avc1, of which 19 are the avcC part
    // without its parameter sets.
    s.vstbl = 8 + (121 + sps_bytes(c) + pps_bytes(c)) + STTS1 + (16 + 8 * c.c.ctts_cnt) +
              fmt_msmp4mux_stsc_v_size(&m) + (20 + 4 * m.vcfno) + (16 + 4 * c.c.cvcfno) + (16 + 4 * c.c.kcfno);
    s.vminf = 8 + VMHD + DINF + s.vstbl;
    s.vmdia = 8 + MDHD + HDLR + s.vminf;
    s.vtrak = 8 + TKHD + EDTS + s.vmdia + USMT;
    if (has_audio(m)) {
        s.astbl = 8 + ASTSD + STTS1 + (16 + 12 * c.c.astsc_cnt) + (20 + 4 * m.acfno) + (16 + 4 * c.c.cacfno);
        s.aminf = 8 + SMHD + DINF + s.astbl;
        s.amdia = 8 + MDHD + HDLR + s.aminf;
        s.atrak = 8 + TKHD + EDTS + s.amdia + USMT;
    }
    // atrak is still 0 from the initialisation when there is no audio.
    s.moov = 8 + MVHD + s.vtrak + s.atrak + (c.pano_en ? PANO : 0);
    return s;
}

// The version 0 box has 32-bit times, so the duration is cut to its low 32 bits.
int32_t put_mvhd(fmt_movie_t* m, uint32_t scale, uint32_t ctime, uint64_t duration, uint32_t next_track)
{
    out_t w = sink(m);
    w.box(MVHD, "mvhd");
    w.be32(0);
    w.be32(ctime);
    w.be32(ctime);
    w.be32(scale);
    w.be32(uint32_t(duration));
    w.be32(0x00010000);
    w.be16(0x0100);
    w.be16(0);
    w.zeros(8);
    // The matrix is written by the shared helper to the same stream; its result is taken into w so
    // that the closing check covers it as well.
    if (w.err == 0)
        w.err = fmt_isomux_put_matrix(shared_out(m));
    w.zeros(24);
    w.be32(next_track);
    return w.done(m, "fmt_msmp4mux_put_moov");
}

// Leaves the error in w for the caller, which goes on writing with the same sink. duration is in
// movie units, while media_time is in the track's own time scale.
void put_edts(out_t& w, uint64_t duration, uint32_t media_time)
{
    w.box(EDTS, "edts");
    w.box(28, "elst");
    w.be32(0);
    w.be32(1);
    w.be32(uint32_t(duration));
    w.be32(media_time);
    w.be16(1);
    w.be16(0);
}

void put_hdlr(out_t& w, const char (&type)[5], const char* name)
{
    w.box(HDLR, "hdlr");
    w.be32(0);
    w.be32(0);
    w.be32(fourcc(type));
    w.zeros(12);
    // The name field always takes 20 bytes. Copying at most 19 keeps a terminating zero, and both
    // handler names used here are exactly 19 long.
    uint8_t text[20] = {};
    std::memcpy(text, name, std::min<size_t>(std::strlen(name), sizeof text - 1));
    w.bytes(text, sizeof text);
}

// scale and duration must be in the same unit: vtimescale for video, the sample rate for audio.
int32_t put_mdhd(fmt_movie_t* m, const msmp4_ctx_t& c, uint32_t scale, uint64_t duration)
{
    out_t w = sink(m);
    w.box(MDHD, "mdhd");
    w.be32(0);
    w.be32(c.ctime);
    w.be32(c.ctime);
    w.be32(scale);
    w.be32(uint32_t(duration));
    w.be16(LANGUAGE);
    w.be16(0);
    return w.done(m, "fmt_msmp4mux_put_mdhd");
}

int32_t put_uuid_usmt(fmt_movie_t* m)
{
    out_t w = sink(m);
    w.box(USMT, "uuid");
    w.bytes(USMT_UUID, 16);
    w.box(28, "MTDT");
    w.be16(1);
    // The length of the single entry, this field included: 2 + 4 + 2 + 2 + 4 + 4 = 18.
    w.be16(18);
    w.be32(10);
    w.be16(LANGUAGE);
    w.be16(0);
    w.be32(1);
    w.be32(0);
    return w.done(m, "fmt_msmp4mux_put_uuid_USMT");
}

int32_t put_uuid_360adapter(fmt_movie_t* m, const msmp4_ctx_t& c)
{
    out_t w = sink(m);
    w.box(PANO, "uuid");
    w.bytes(USMT_UUID, 16);
    w.box(46, "MTDF");
    w.be16(1);
    // The entry length with this field: 10 bytes of fields, 12 characters of two bytes each and a
    // two-byte terminator. Changing the text changes this, the 46 above and PANO.
    w.be16(36);
    w.be32(0x10010001);
    w.be16(0x15C7);
    w.be16(1);
    for (char ch : std::string_view("360-panorama"))
        w.be16(uint32_t(ch));
    w.be16(0);
    w.box(25, "MTDT");
    w.be16(1);
    w.be16(15);
    w.be32(0x10010001);
    w.be16(0xD5C4);
    w.be16(0);
    w.be16(0x0100);
    w.byte(1);
    w.be16(c.pano_val);
    return w.done(m, "fmt_msmp4mux_put_uuid_360adapter");
}

// Copies count entries of a table to the file: from its in-memory piece while nothing was flushed,
// else from its region of the index file through the close-time buffer. Chunk offsets are turned
// big-endian with the inserted bytes added.
int32_t put_table(fmt_movie_t* m, const msmp4_ctx_t& c, uint32_t table, uint32_t count, const char* what)
{
    const uint32_t es = MSMP4_ENTRY_SIZE[table];
    // Entries of the other tables go out unchanged, so their pieces must already hold the file's
    // byte order.
    const bool offsets = table == MSMP4_ACO || table == MSMP4_VCO;
    uint8_t local[2400];
    uint8_t* buf = local;
    uint32_t cap = sizeof local / es;
    // The movie's read buffer is used only when it is at least as large as the local one, so cap
    // stays above zero and the loop below advances.
    if (m->rdbuf && m->rdbuf_size >= sizeof local) {
        buf = reinterpret_cast<uint8_t*>(m->rdbuf);
        cap = m->rdbuf_size / es;
    }
    out_t w = sink(m);
    // A rebuild reads every table from the index file and has no in-memory pieces to point into.
    const uint8_t* piece = c.idx_flushed ? nullptr : msmp4_piece(*m, c, table);
    // In memory the whole table goes out in one pass. From the index file, 1500 four-byte entries
    // through the local buffer take passes of 600, 600 and 300, read at region offsets 0, 2400 and
    // 4800. A count of 0 writes nothing.
    for (uint32_t done = 0; done < count && w.err == 0;) {
        const uint32_t n = c.idx_flushed ? std::min(cap, count - done) : count;
        const uint8_t* src = piece;
        if (c.idx_flushed) {
            if (msmp4_idx_read(*m, c.region[table] + done * es, n * es, buf) < 0) {
                printk("%s(): Detect index read error.", what);
                // The read error is not in w, so done() would miss it; the movie is marked here.
                m->err = 1;
                return -1;
            }
            src = buf;
        }
        if (offsets) {
            // The stored offsets are little-endian and do not yet count the bytes inserted ahead
            // of the media data, so moov_pad must be final by now. A stored 0x8000 with a moov_pad
            // of 0x10000 is written as 0x18000.
            for (uint32_t i = 0; i < n && w.err == 0; ++i) {
                const uint8_t* e = src + 4 * i;
                w.be32((uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24) +
                       c.moov_pad);
            }
        } else {
            w.bytes(src, n * es);
        }
        done += n;
    }
    return w.done(m, what);
}

// The second zero is the common sample size; zero means that each sample has its own entry in the
// table that follows.
int32_t put_stsz(fmt_movie_t* m, const msmp4_ctx_t& c, uint32_t table, uint32_t count)
{
    out_t w = sink(m);
    w.box(20 + 4 * count, "stsz");
    w.be32(0);
    w.be32(0);
    w.be32(count);
    // The head is checked before the table, because put_table opens its own sink and would not see
    // this error.
    if (w.done(m, "fmt_msmp4mux_put_stsz") != 0)
        return w.err;
    return put_table(m, c, table, count, "fmt_msmp4mux_put_stsz");
}

// count is the number of chunks, not samples, and the offsets are 32 bits wide.
int32_t put_stco(fmt_movie_t* m, const msmp4_ctx_t& c, uint32_t table, uint32_t count)
{
    out_t w = sink(m);
    w.box(16 + 4 * count, "stco");
    w.be32(0);
    w.be32(count);
    if (w.done(m, "fmt_msmp4mux_put_stco") != 0)
        return w.err;
    return put_table(m, c, table, count, "fmt_msmp4mux_put_stco");
}

int32_t put_video_stsd(fmt_movie_t* m, const msmp4_ctx_t& c)
{
    const uint32_t sps = sps_bytes(c), pps = pps_bytes(c);
    // The starting values serve heights other than 1080, 720 and 480; a height of 480 changes just
    // the level.
    uint32_t compat = 0x40, level = 0x15;
    if (m->height == 1080 || m->height == 720) {
        compat = 0x00;
        level = 0x28;
    } else if (m->height == 480) {
        level = 0x1E;
    }
    out_t w = sink(m);
    w.box(121 + sps + pps, "stsd");
    w.be32(0);
    w.be32(1);
    w.box(105 + sps + pps, "avc1");
    w.zeros(6);
    w.be16(1);
    w.zeros(16);
    w.be16(m->width);
    w.be16(m->height);
    w.be32(0x00480000);
    w.be32(0x00480000);
    w.be32(0);
    w.be16(1);
    // A 32-byte field whose first byte is the length of the text, here 10, with the rest zero.
    uint8_t name[32] = {10};
    std::memcpy(name + 1, "AVC Coding", 10);
    w.bytes(name, sizeof name);
    w.be16(0x0018);
    w.be16(0xFFFF);
    w.box(19 + sps + pps, "avcC");
    w.byte(1);
    w.byte(0x4D);
    w.byte(compat);
    w.byte(level);
    // The low two bits, 3, announce NAL units with a 4-byte length in front; the low five bits of
    // the next byte announce one SPS.
    w.byte(0xFF);
    w.byte(0xE1);
    w.be16(sps);
    w.bytes(c.sps, sps);
    w.byte(1);
    w.be16(pps);
    w.bytes(c.pps, pps);
    return w.done(m, "fmt_msmp4mux_put_video_stsd");
}

// Works the entries out again instead of taking them from sizes_of, so vcfno, N and the lead must
// not change between sizing and writing.
int32_t put_stsc_v(fmt_movie_t* m)
{
    stsc_entry_t e[3];
    const uint32_t n = video_stsc(*m, e);
    out_t w = sink(m);
    w.box(16 + 12 * n, "stsc");
    w.be32(0);
    w.be32(n);
    for (uint32_t i = 0; i < n; ++i) {
        w.be32(e[i].first);
        w.be32(e[i].samples);
        w.be32(1);
    }
    return w.done(m, "fmt_msmp4mux_put_stsc_v");
}

// Sync samples are computed, not stored, which relies on a key frame at a fixed distance of N *
// idr_interval frames. The lead shortens the first period: with N 15, idr_interval 2 and lead 2
// the numbers are 1, 29, 59.
int32_t put_stss(fmt_movie_t* m, const msmp4_ctx_t& c)
{
    const uint32_t period = uint32_t(m->N) * m->idr_interval;
    const uint32_t lead = msmp4_lead(*m);
    out_t w = sink(m);
    w.box(16 + 4 * c.c.kcfno, "stss");
    w.be32(0);
    w.be32(c.c.kcfno);
    for (uint32_t k = 0; k < c.c.kcfno && w.err == 0; ++k)
        w.be32(k == 0 ? 1 : 1 + k * period - lead);
    if (w.err != 0) {
        printk("fmt_msmp4mux_put_stss(): detect write fail.");
        m->err = 1;
    }
    return w.err;
}

// Writes the stbl head with the size worked out beforehand, then its children one by one; the
// first failure skips the rest and is returned.
int32_t put_video_stbl(fmt_movie_t* m, const msmp4_ctx_t& c, const sizes_t& s)
{
    out_t w = sink(m);
    w.box(s.vstbl, "stbl");
    int32_t r = w.done(m, "fmt_msmp4mux_put_video_stbl");
    if (r == 0)
        r = put_video_stsd(m, c);
    if (r == 0) {
        out_t t = sink(m);
        t.box(STTS1, "stts");
        t.be32(0);
        t.be32(1);
        t.be32(m->vcfno);
        // One entry covers the whole track, so all frames last equally long: 30000 * 6006 / 180000
        // = 1001 units.
        t.be32(m->vrate ? uint32_t(uint64_t(m->vtimescale) * m->vscale / m->vrate) : 0);
        r = t.done(m, "fmt_msmp4mux_put_stts");
    }
    if (r == 0) {
        out_t t = sink(m);
        // With no entries the box is just its 16-byte head, as sizes_of counts it.
        t.box(16 + 8 * c.c.ctts_cnt, "ctts");
        t.be32(0);
        t.be32(c.c.ctts_cnt);
        r = t.done(m, "fmt_msmp4mux_put_ctts");
        if (r == 0)
            r = put_table(m, c, MSMP4_CTTS, c.c.ctts_cnt, "fmt_msmp4mux_put_ctts");
    }
    if (r == 0)
        r = put_stsc_v(m);
    if (r == 0)
        r = put_stsz(m, c, MSMP4_VSIZE, m->vcfno);
    if (r == 0)
        r = put_stco(m, c, MSMP4_VCO, c.c.cvcfno);
    if (r == 0)
        r = put_stss(m, c);
    return r;
}

int32_t put_audio_stbl(fmt_movie_t* m, const msmp4_ctx_t& c, const sizes_t& s)
{
    out_t w = sink(m);
    w.box(s.astbl, "stbl");
    w.box(ASTSD, "stsd");
    w.be32(0);
    w.be32(1);
    w.box(75, "mp4a");
    w.zeros(6);
    w.be16(1);
    w.zeros(8);
    w.be16(m->channels);
    w.be16(16);
    w.be16(0);
    w.be16(0);
    // The rate in 16.16 fixed point: 48000 becomes 0xBB800000. A rate above 65535 would not fit.
    w.be32(m->srate << 16);
    // The decoder configuration carries the recording's own AudioSpecificConfig: a fixed one would
    // make players decode any other rate or channel count wrongly.
    const uint16_t asc = fmt_aac_asc(m->srate, m->channels);
    // Only the two asc bytes vary, so the length stays 27; with the 12 bytes of box head and
    // version that makes the 39 of esds.
    const uint8_t esds[27] = {0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x06, 0x00, 0x00, 0x01,
                              0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, uint8_t(asc >> 8), uint8_t(asc),
                              0x06, 0x01, 0x02};
    w.box(39, "esds");
    w.be32(0);
    w.bytes(esds, sizeof esds);
    w.box(STTS1, "stts");
    w.be32(0);
    w.be32(1);
    w.be32(m->acfno);
    // The audio track's time scale is the sample rate, so a frame lasts 1024 units.
    w.be32(1024);
    int32_t r = w.done(m, "fmt_msmp4mux_put_audio_stbl");
    if (r == 0) {
        out_t t = sink(m);
        t.box(16 + 12 * c.c.astsc_cnt, "stsc");
        t.be32(0);
        t.be32(c.c.astsc_cnt);
        r = t.done(m, "fmt_msmp4mux_put_stsc");
        if (r == 0)
            r = put_table(m, c, MSMP4_ASTSC, c.c.astsc_cnt, "fmt_msmp4mux_put_stsc");
    }
    if (r == 0)
        r = put_stsz(m, c, MSMP4_ASIZE, m->acfno);
    if (r == 0)
        r = put_stco(m, c, MSMP4_ACO, c.c.cacfno);
    return r;
}

// tkhd and the edit list take the duration in movie units, hence the factor; mdhd takes it in
// track units.
int32_t put_video_trak(fmt_movie_t* m, const msmp4_ctx_t& c, const sizes_t& s, const times_t& t)
{
    out_t w = sink(m);
    w.box(s.vtrak, "trak");
    int32_t r = w.done(m, "fmt_msmp4mux_put_video_trak");
    if (r == 0)
        r = fmt_isomux_put_tkhd(shared_out(m), c.ctime, c.ctime, 1, uint32_t(t.dv * t.factor), 0, m->disp_w,
                                m->disp_h, 0);
    if (r == 0) {
        out_t e = sink(m);
        // Starts the presentation at vdelta, converted from 90 kHz units to the track's scale:
        // 6006 with vtimescale 30000 gives 2002.
        put_edts(e, t.dv * t.factor, uint32_t(m->vtimescale * m->vdelta / 90000));
        // Only the mdia head; its size already covers the mdhd, hdlr and minf written next.
        e.box(s.vmdia, "mdia");
        r = e.done(m, "fmt_msmp4mux_put_video_edts");
    }
    if (r == 0)
        r = put_mdhd(m, c, m->vtimescale, t.dv);
    if (r == 0) {
        out_t h = sink(m);
        put_hdlr(h, "vide", "Video Media Handler");
        h.box(s.vminf, "minf");
        h.box(VMHD, "vmhd");
        h.be32(1);
        h.zeros(8);
        r = h.done(m, "fmt_msmp4mux_put_video_minf");
        if (r == 0)
            r = fmt_isomux_put_dinf(shared_out(m), fourcc("url "));
    }
    if (r == 0)
        r = put_video_stbl(m, c, s);
    if (r == 0)
        r = put_uuid_usmt(m);
    return r;
}

// Mirrors the video track with track id 2, full volume (0x100), no display size and an edit that
// starts at media time 0.
int32_t put_audio_trak(fmt_movie_t* m, const msmp4_ctx_t& c, const sizes_t& s, const times_t& t)
{
    out_t w = sink(m);
    w.box(s.atrak, "trak");
    int32_t r = w.done(m, "fmt_msmp4mux_put_audio_trak");
    if (r == 0)
        r = fmt_isomux_put_tkhd(shared_out(m), c.ctime, c.ctime, 2, uint32_t(t.da * t.factor), 0x100, 0, 0, 0);
    if (r == 0) {
        out_t e = sink(m);
        put_edts(e, t.da * t.factor, 0);
        e.box(s.amdia, "mdia");
        r = e.done(m, "fmt_msmp4mux_put_audio_trak");
    }
    // Turns da back from vtimescale units into samples: 64000 at 48000 Hz with vtimescale 30000
    // gives 102400, the length of 100 frames. Both divisions round down, so the result can fall
    // just short of acfno * 1024.
    if (r == 0)
        r = put_mdhd(m, c, m->srate, m->vtimescale ? t.da * m->srate / m->vtimescale : 0);
    if (r == 0) {
        out_t h = sink(m);
        put_hdlr(h, "soun", "Sound Media Handler");
        h.box(s.aminf, "minf");
        h.box(SMHD, "smhd");
        h.be32(0);
        h.be32(0);
        r = h.done(m, "fmt_msmp4mux_put_audio_minf");
        if (r == 0)
            r = fmt_isomux_put_dinf(shared_out(m), fourcc("url "));
    }
    if (r == 0)
        r = put_audio_stbl(m, c, s);
    if (r == 0)
        r = put_uuid_usmt(m);
    return r;
}

uint32_t profile_word(const fmt_movie_t& m)
{
    if (m.height == 1080 || m.height == 720)
        return 0x014D0028;
    return m.width == 640 && m.height == 480 ? 0x014D401E : 0x014D4015;
}
uint32_t max_bit_rate(const fmt_movie_t& m)
{
    if (m.height == 1080 || m.height == 720)
        return 16000;
    return m.width == 640 && m.height == 480 ? 10000 : 4000;
}

// The size is 32 for the head, 20 for FPRF and 52 for VPRF, 104 in all, plus 44 for APRF with
// audio. fmt_msmp4mux_put_header uses the same two totals to size the free box, so they must
// change together.
int32_t put_uuid_prof(fmt_movie_t* m)
{
    const bool audio = has_audio(*m);
    out_t w = sink(m);
    w.box(audio ? 148 : 104, "uuid");
    w.bytes(PROF_UUID, 16);
    w.be32(0);
    w.be32(audio ? 3 : 2);
    w.box(20, "FPRF");
    w.zeros(12);
    if (audio) {
        w.box(44, "APRF");
        w.be32(0);
        w.be32(2);
        w.be32(fourcc("mp4a"));
        w.be32(0x229);
        w.be32(0);
        w.be32(128);
        w.be32(128);
        w.be32(m->srate);
        w.be32(m->channels);
    }
    // Frames per second in 16.16 fixed point: 180000 / 6006 gives 1964115, about 29.97. The
    // product needs 64 bits at higher rates, and a vscale below 3 gives 0.
    const uint32_t rate = m->vscale / 3 ? uint32_t(uint64_t(m->vrate / 3) * 65536 / (m->vscale / 3)) : 0;
    w.box(52, "VPRF");
    w.be32(0);
    w.be32(1);
    w.be32(fourcc("avc1"));
    w.be32(profile_word(*m));
    w.be32(0x00020002);
    w.be32(m->brate / 1024);
    w.be32(max_bit_rate(*m));
    w.be32(rate);
    w.be32(rate);
    // Width in the upper 16 bits, height in the lower: 1920x1080 is 0x07800438.
    w.be32(m->width * 65536 + m->height);
    w.be16(1);
    w.be16(1);
    return w.done(m, "fmt_msmp4mux_put_uuid_PROF");
}

} // namespace

// Returns 0 when the drive or its cluster size cannot be had; fmt_msmp4mux_put_header refuses that
// value. Drive index 0 is asked for as 'A'.
uint32_t msmp4_cluster_size()
{
    const int drive = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    if (drive < 0)
        return 0;
    const int c = VMP_system_cmd(MW_SYS_CLUSTER_SIZE, mw_arg_t('A' + drive), 0);
    return c > 0 ? uint32_t(c) : 0;
}

uint32_t fmt_msmp4mux_stsc_v_size(const fmt_movie_t* m)
{
    stsc_entry_t e[3];
    return 16 + 12 * video_stsc(*m, e);
}

// Depends on the current counts, parameter sets and panorama flag. Room reserved from this value
// fits only if they stay the same until fmt_msmp4mux_put_moov, which computes the sizes anew.
uint32_t fmt_msmp4mux_moov_size(const fmt_movie_t* m, const msmp4_ctx_t* ctx) { return sizes_of(*m, *ctx).moov; }

int32_t fmt_msmp4mux_put_header(fmt_movie_t* m, uint32_t cluster)
{
    const uint32_t prof = has_audio(*m) ? 148 : 104;
    // The 12 are the 8-byte head of an empty free box and the 4-byte mdat size. A smaller cluster
    // fails before anything is written, and free_size below cannot wrap.
    if (cluster < 28 + prof + 12) {
        printk("fmt_msmp4mux_put_header(): Detect write error.");
        m->err = 1;
        return -1;
    }
    out_t w = sink(m);
    w.box(28, "ftyp");
    w.be32(fourcc("MSNV"));
    w.be32(0x01320057);
    w.be32(fourcc("MSNV"));
    w.be32(fourcc("mp42"));
    w.be32(fourcc("isom"));
    int32_t r = w.done(m, "fmt_msmp4mux_put_header");
    if (r == 0)
        r = put_uuid_prof(m);
    if (r != 0)
        return r;
    // With a 32768-byte cluster and audio this is 32588: ftyp and the profile box end at 176, the
    // free box at 32764, and the mdat size fills the last word.
    const uint32_t free_size = cluster - 4 - 28 - prof;
    w.box(free_size, "free");
    w.zeros(free_size - 8);
    w.be32(0);
    // The first word of the next cluster, so media data starts at cluster + 4.
    w.be32(fourcc("mdat"));
    return w.done(m, "fmt_msmp4mux_put_header");
}

// The stream must stand where the moov belongs and ctx->moov_pad must be set, as the chunk offsets
// are corrected on the way out. A failure leaves a partly written box behind and returns the
// error.
int32_t fmt_msmp4mux_put_moov(fmt_movie_t* m, msmp4_ctx_t* ctx)
{
    const sizes_t s = sizes_of(*m, *ctx);
    const times_t t = times_of(*m);
    out_t w = sink(m);
    w.box(s.moov, "moov");
    int32_t r = w.done(m, "fmt_msmp4mux_put_moov");
    // The movie lasts as long as its longer track. The next free track id is given as 3 with or
    // without audio, above the ids 1 and 2 used here.
    if (r == 0)
        r = put_mvhd(m, t.scale, ctx->ctime, std::max(t.dv, t.da) * t.factor, 3);
    if (r == 0)
        r = put_video_trak(m, *ctx, s, t);
    if (r == 0 && has_audio(*m))
        r = put_audio_trak(m, *ctx, s, t);
    if (r == 0 && ctx->pano_en)
        r = put_uuid_360adapter(m, *ctx);
    if (r != 0)
        printk("fmt_msmp4mux_put_moov(): Detect write error.");
    return r;
}
