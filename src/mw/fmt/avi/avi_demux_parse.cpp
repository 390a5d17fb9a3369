// The AVI demuxer's parse: the chunk tree walked with every chunk held inside what is left of its
// parent (a size of 0 or one past the parent makes the file invalid, a pad byte follows an odd
// size), the stream lists, the INFO texts, the reserved thumbnail and the private record, the
// head of the movi list. Only the camera's own files are valid: no private record, no avih or no
// video stream and the file is refused.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/iso/iso_demux_io.h"

namespace {

// Walks the file recursively from offset 0, with each list handing its own end to its children as
// their limit. The stream lists fill the movie record and index positions, JUNK may yield the
// thumbnail and private record, and movi ends the walk at the first video frame. Results gather in
// one walk_t, whose flags the final verdict combines. Order matters: the private record is checked
// against the frame count, so the video list has to come before it. The readers share one stream
// position, and some steps rely on where the previous one left it.
constexpr uint32_t THM_CODE = 0x6d6874a9u; // A9 't' 'h' 'm' as a little-endian word

// A failed read gives 0, which is also a legal value, so callers read a run of fields and then ask
// rd.failed() once before trusting them.
uint32_t le16(iso_rd& rd)
{
    uint8_t b[2] = {0, 0};
    return rd.read(b, 2) ? uint32_t(b[0]) | uint32_t(b[1]) << 8 : 0;
}
uint32_t le32(iso_rd& rd)
{
    uint8_t b[4] = {0, 0, 0, 0};
    return rd.read(b, 4) ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0;
}

// State of one parse, passed by reference through the recursion. The found flags (avih, vids,
// priv, first) are all required at the end, while auds only decides whether audio is checked and
// filled in.
struct walk_t {
    fmt_avidemux_ctx_t* c;
    fmt_movie_t* m;
    iso_rd rd;
    avidemux_ops ops;
    mw_stream_t* s;
    uint64_t flen = 0;
    bool avih = false, vids = false, auds = false, priv = false, first = false;
    bool broken = false; // a bound broken: the file is invalid whatever else was found
    bool done = false;   // the movi head was reached (or an incomplete clip found)
};

// Returns false so that a caller can log, mark the file and leave in one statement. Both marks are
// set: broken stops the walk here, and m->err is what code holding only the movie record sees.
bool fail(walk_t& w, const char* msg)
{
    printk("%s", msg);
    w.m->err = 1;
    w.broken = true;
    return false;
}

bool seek_to(walk_t& w, uint64_t pos, const char* who)
{
    if (!w.rd.seek(int64_t(pos))) {
        printk("%s p_source->seek fail %d", who, w.rd.last());
        w.m->err = 1;
        w.broken = true;
        return false;
    }
    return true;
}

// A chunk head at pos inside [pos, end): its code and size, the size held by the parent.
struct chunk_t {
    uint32_t id = 0, size = 0;
    uint64_t body = 0, next = 0;
};

// Needs pos <= end, since end - pos is unsigned and would wrap. On success the stream stands at
// the chunk's body, and walk() reads a list's type from there without another seek.
bool read_head(walk_t& w, uint64_t pos, uint64_t end, chunk_t& ch)
{
    if (!seek_to(w, pos, "fmt_avidemux_parse()"))
        return false;
    ch.id = le32(w.rd);
    ch.size = le32(w.rd);
    if (w.rd.failed())
        return fail(w, "fmt_avidemux_parse(): cannot read a chunk head");
    // The sum is made in 64 bits, so a size near 0xffffffff cannot wrap and pass. A size of 0 is
    // refused here too, which is why info() does its own check.
    if (ch.size == 0 || uint64_t(ch.size) + 8 > end - pos) {
        printk("fmt_avidemux_parse(): chunk %x of %u bytes at %x is not inside its list, invalid", unsigned(ch.id),
               unsigned(ch.size), unsigned(pos));
        w.m->err = 1;
        w.broken = true;
        return false;
    }
    ch.body = pos + 8;
    // Adds the pad byte but stays within the parent, as the last odd chunk may lack its pad. With
    // pos 100 and size 5 the body is 108 and next is 114, or 113 if the parent ends there.
    ch.next = std::min<uint64_t>(ch.body + ch.size + (ch.size & 1), end);
    return true;
}

// ---- stream lists ----

bool strl_video(walk_t& w, const chunk_t& strh, uint64_t end)
{
    fmt_movie_t* m = w.m;
    if (!seek_to(w, strh.body + 20, "fmt_avidemux_parse_strl_v()"))
        return false;
    const uint32_t scale = le32(w.rd), rate = le32(w.rd);
    le32(w.rd);
    const uint32_t length = le32(w.rd);
    w.c->v_sugbuf = le32(w.rd);
    // The last four bytes of strh hold the right and bottom edges of the frame rectangle, taken as
    // width and height: 0x00b40140 gives 320 by 180. The caller has already refused a strh under
    // 56 bytes.
    if (!seek_to(w, strh.body + strh.size - 4, "fmt_avidemux_parse_strl_v()"))
        return false;
    const uint32_t rect = le32(w.rd);
    if (w.rd.failed())
        return fail(w, "fmt_avidemux_parse_strl_v(): cannot read strh");
    if (scale == 0 || rate == 0)
        return fail(w, "fmt_avidemux_parse_strl_v(): rate or scale 0, invalid");
    m->vcfno = length;
    // Length in milliseconds: 100 frames at scale 1 and rate 25 give 100 * 40 = 4000. It is
    // clamped first because converting a double beyond the uint32_t range is undefined.
    m->limit = uint32_t(std::min<double>(double(length) * (double(scale) * 1000.0 / rate), 4294967295.0));
    m->width = rect & 0xffff;
    m->height = rect >> 16;
    for (uint64_t pos = strh.next; pos + 8 <= end;) {
        chunk_t ch;
        if (!read_head(w, pos, end, ch))
            return false;
        // The first entry of the super index starts 24 bytes into the body with a 64-bit file
        // offset, hence the minimum of 32 bytes. Only that entry is used. An offset with a high
        // half becomes 0xffffffff, which the index check at the end of the parse cannot accept for
        // a stream that has frames.
        if (ch.id == avi_cc("indx") && ch.size >= 32) {
            seek_to(w, ch.body + 24, "fmt_avidemux_parse_strl_v()");
            w.c->ix_v_pos = le32(w.rd);
            const uint32_t hi = le32(w.rd);
            if (hi)
                w.c->ix_v_pos = 0xffffffffu; // beyond what a 32-bit offset reaches
        } else if (ch.id == avi_cc("strf") && ch.size >= 20) {
            seek_to(w, ch.body + 4, "fmt_avidemux_parse_strl_v()");
            m->disp_w = uint16_t(le32(w.rd));
            m->disp_h = uint16_t(le32(w.rd));
            le32(w.rd);
            // Read big-endian, unlike the fields around it, so the first character of the code
            // lands in the top byte.
            m->vtype = w.rd.be32();
        }
        if (w.rd.failed())
            return fail(w, "fmt_avidemux_parse_strl_v(): cannot read the stream list");
        pos = ch.next;
    }
    w.vids = true;
    return true;
}

bool strl_audio(walk_t& w, const chunk_t& strh, uint64_t end)
{
    fmt_movie_t* m = w.m;
    if (!seek_to(w, strh.body + 20, "fmt_avidemux_parse_strl_a()"))
        return false;
    const uint32_t scale = le32(w.rd), rate = le32(w.rd);
    le32(w.rd);
    uint32_t length = le32(w.rd);
    w.c->a_sugbuf = le32(w.rd);
    if (w.rd.failed())
        return fail(w, "fmt_avidemux_parse_strl_a(): cannot read strh");
    // The scale becomes the 16-bit frame size, so a larger value would be cut silently. The rate
    // becomes the sample rate and later a divisor.
    if (scale == 0 || scale > 0xffff || rate == 0)
        return fail(w, "fmt_avidemux_parse_strl_a(): rate or scale out of range, invalid");
    m->frmsz_a = uint16_t(scale);
    m->srate = rate;
    bool strf = false;
    for (uint64_t pos = strh.next; pos + 8 <= end;) {
        chunk_t ch;
        if (!read_head(w, pos, end, ch))
            return false;
        if (ch.id == avi_cc("indx") && ch.size >= 32) {
            seek_to(w, ch.body + 24, "fmt_avidemux_parse_strl_a()");
            w.c->ix_a_pos = le32(w.rd);
            if (le32(w.rd))
                w.c->ix_a_pos = 0xffffffffu;
        } else if (ch.id == avi_cc("strf") && ch.size >= 16) {
            seek_to(w, ch.body, "fmt_avidemux_parse_strl_a()");
            m->atype = le16(w.rd);
            m->channels = le16(w.rd);
            w.rd.skip(10);
            // Clamped to 255 so that an oversized value does not wrap into a small, plausible one
            // when narrowed to 8 bits.
            m->abits_per_sample = uint8_t(std::min<uint32_t>(le16(w.rd), 255));
            strf = true;
        }
        if (w.rd.failed())
            return fail(w, "fmt_avidemux_parse_strl_a(): cannot read the stream list");
        pos = ch.next;
    }
    // The strf flag is tested as well as the channel count, because the parse does not clear
    // m->channels and an older value could otherwise stand in for a missing strf.
    if (!strf || m->channels == 0)
        return fail(w, "fmt_avidemux_parse_strl_a(): no channels, invalid");
    // For PCM the strh length counts samples, so the frame size is worked out from the suggested
    // buffer and the length divided by it. A buffer of 4096 bytes, 16 bits and 2 channels gives
    // 4096 / 2 / 2 = 1024 samples, and a length of 48000 then gives 46 frames. This waits until
    // the loop is over because it needs the strf fields.
    if (m->atype == FMT_ATYPE_PCM) {
        // Fewer than 8 bits would make the bytes per sample 0, a division by zero below.
        if (m->abits_per_sample < 8)
            return fail(w, "fmt_avidemux_parse_strl_a(): PCM of fewer than 8 bits, invalid");
        if (w.c->a_sugbuf == 0) {
            printk("fmt_avidemux_parse_strl_a() sug buf size is zero!");
            m->frmsz_a = 1024;
        } else {
            const uint32_t f = w.c->a_sugbuf / (m->abits_per_sample / 8u) / m->channels;
            if (f == 0 || f > 0xffff)
                return fail(w, "fmt_avidemux_parse_strl_a(): PCM frame size out of range, invalid");
            m->frmsz_a = uint16_t(f);
        }
        length /= m->frmsz_a;
    }
    m->acfno = length;
    w.auds = true;
    return true;
}

bool strl_data(walk_t& w, const chunk_t& strh, uint64_t end)
{
    fmt_movie_t* m = w.m;
    // Tested before misc[] and ix_m_pos[] are indexed. misc_n goes up only at the end of this
    // function, so a track that fails halfway is not counted.
    if (m->misc_n >= AVIDEMUX_MISC_MAX)
        return fail(w, "fmt_avidemux_parse_strl_m(): more than 2 data tracks, invalid");
    const uint32_t i = m->misc_n;
    fmt_misc_track_t& t = m->misc[i];
    if (!seek_to(w, strh.body + 4, "fmt_avidemux_parse_strl_m()"))
        return false;
    const uint32_t fourcc = w.rd.be32();
    w.rd.skip(12);
    const uint32_t scale = le32(w.rd);
    w.rd.skip(8);
    const uint32_t length = le32(w.rd);
    if (w.rd.failed())
        return fail(w, "fmt_avidemux_parse_strl_m(): cannot read strh");
    if (scale == 0)
        return fail(w, "fmt_avidemux_parse_strl_m(): sample duration 0, invalid");
    t.fourcc = fourcc;
    t.mdelta = scale;
    t.mcfno = length;
    for (uint64_t pos = strh.next; pos + 8 <= end;) {
        chunk_t ch;
        if (!read_head(w, pos, end, ch))
            return false;
        if (ch.id == avi_cc("indx") && ch.size >= 32) {
            seek_to(w, ch.body + 24, "fmt_avidemux_parse_strl_m()");
            w.c->ix_m_pos[i] = le32(w.rd);
            if (le32(w.rd))
                w.c->ix_m_pos[i] = 0xffffffffu;
        }
        if (w.rd.failed())
            return fail(w, "fmt_avidemux_parse_strl_m(): cannot read the stream list");
        pos = ch.next;
    }
    ++m->misc_n;
    return true;
}

bool strl(walk_t& w, uint64_t body, uint64_t end)
{
    chunk_t strh;
    if (!read_head(w, body, end, strh))
        return false;
    // A list that does not begin with strh, or whose stream type is none of the three handled
    // below, is passed over without making the file invalid.
    if (strh.id != avi_cc("strh"))
        return true;
    if (strh.size < 56)
        return fail(w, "fmt_avidemux_parse(): strh too short, invalid");
    if (!seek_to(w, strh.body, "fmt_avidemux_parse()"))
        return false;
    const uint32_t type = le32(w.rd);
    if (type == avi_cc("vids"))
        return strl_video(w, strh, end);
    if (type == avi_cc("auds"))
        return strl_audio(w, strh, end);
    if (type == avi_cc("dats"))
        return strl_data(w, strh, end);
    return true;
}

// ---- INFO, JUNK ----

bool info(walk_t& w, uint64_t body, uint64_t end)
{
    fmt_movie_t* m = w.m;
    for (uint64_t pos = body; pos + 8 <= end;) {
        if (!seek_to(w, pos, "fmt_avidemux_parse()"))
            return false;
        const uint32_t id = le32(w.rd), size = le32(w.rd);
        // Same bound as read_head(), except that an empty entry is allowed: with size 0 the text
        // is cleared and pos moves on by 8.
        if (w.rd.failed() || uint64_t(size) + 8 > end - pos)
            return fail(w, "fmt_avidemux_parse() boxsz<(size+8)");
        // Clears the whole target before copying, so a short text is zero-filled and a long one is
        // cut at cap. The date and time callers pass one byte less than the array and leave its
        // last byte untouched; the INAM and ISFT arrays can be filled to the end without a
        // terminator.
        const auto text = [&](char* dst, uint32_t cap) {
            const uint32_t n = std::min(size, cap);
            std::memset(dst, 0, cap);
            w.rd.read(dst, n);
            return n;
        };
        if (id == avi_cc("ICRD")) {
            m->date_len = text(m->date_text, sizeof m->date_text - 1);
        } else if (id == avi_cc("ICRT")) {
            m->time_len = text(m->time_text, sizeof m->time_text - 1);
        } else if (id == avi_cc("INAM")) {
            text(w.c->inam, sizeof w.c->inam);
            w.c->inam_present = 1;
        } else if (id == avi_cc("ISFT")) {
            text(w.c->isft, sizeof w.c->isft);
            w.c->isft_present = 1;
        } else if (id == avi_cc("ICMT")) {
            // Only the place and size of the comment are kept; its bytes are not read here.
            m->uitem_size = size;
            m->uitem_pos = uint32_t(pos + 8);
        }
        if (w.rd.failed())
            return fail(w, "fmt_avidemux_parse(): cannot read INFO");
        pos += 8 + uint64_t(size) + (size & 1);
    }
    return true;
}

// A JUNK body may hold thumbnail chunks, then a private record, back to back. Any other content is
// plain filler and ends the search without an error, so the result is false only when a bound or a
// seek failed.
bool junk(walk_t& w, const chunk_t& ch)
{
    fmt_movie_t* m = w.m;
    const uint64_t end = ch.body + ch.size;
    uint64_t pos = ch.body;
    for (;;) {
        if (pos + 4 > end || !seek_to(w, pos, "fmt_avidemux_parse()"))
            return !w.broken;
        const uint32_t code = le32(w.rd);
        if (code == THM_CODE) {
            const uint32_t size = le32(w.rd);
            // A size of at least 4 leaves room for the picture length, the first word of the body,
            // and keeps size - 4 below from wrapping.
            if (w.rd.failed() || size < 4 || uint64_t(size) + 8 > end - pos)
                return fail(w, "fmt_avidemux_parse(): thumbnail chunk past its JUNK, invalid");
            m->thm_pos = uint32_t(pos + 8);
            m->thm_size = size + 8;
            m->thm_len = le32(w.rd);
            // The picture follows its length word, so it can hold at most size - 4 bytes. In a
            // chunk of 8192 bytes size is 8184, so 8180 bytes fit and 8181 keeps no thumbnail. The
            // file itself stays valid.
            if (m->thm_len > size - 4) {
                printk("fmt_avidemux_parse(): thumbnail of %u bytes in %u, none kept", unsigned(m->thm_len),
                       unsigned(size));
                m->thm_len = 0;
            }
            // The word read at body offset 167 ends at 171, hence the limit. Its high half is the
            // height and its low half the width.
            if (m->thm_len && size >= 171) {
                seek_to(w, pos + 8 + 167, "fmt_avidemux_parse()");
                const uint32_t wh = w.rd.be32();
                m->thm_h = uint16_t(wh >> 16);
                m->thm_w = uint16_t(wh);
            }
            // No pad byte is added here, unlike between ordinary chunks: the next code is expected
            // directly behind the thumbnail.
            pos += 8 + uint64_t(size);
            continue;
        }
        if (code == avi_cc("TAVO") && !w.priv) {
            // Set before the call because the record's parser computes the frame time from it. The
            // stream must also stand just past the code, since that parser finds the record's
            // start from the current position. The length passed counts from the code itself.
            m->vtimescale = 90000;
            w.priv = fmt_avidemux_parse_priv(w.c, m, w.ops, w.s, uint32_t(end - pos)) == 1;
            w.c->priv_place = 1;
            if (m->err)
                w.broken = true;
        }
        return !w.broken;
    }
}

// ---- movi ----

bool first_frame(walk_t& w, const chunk_t& ch)
{
    fmt_movie_t* m = w.m;
    w.c->first_vsize = ch.size;
    w.c->first_vpos = uint32_t(ch.body);
    uint8_t buf[AVIDEMUX_PS_BYTES];
    // Only the head of the frame is read, enough for the parameter sets. If they do not parse,
    // cabac keeps its value and the frame still counts as found.
    const uint32_t n = std::min<uint32_t>(ch.size, sizeof buf);
    if (!seek_to(w, ch.body, "fmt_avidemux_parse_sps_pps()") || !w.rd.read(buf, n)) {
        printk("fmt_avidemux_parse_sps_pps() p_source->read fail %d", w.rd.last());
        m->err = 1;
        return false;
    }
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_info_t slice{};
    uint32_t au = 0;
    if (fmt_h264_parse_nalus(buf, n, &sps, &pps, &slice, &au) >= 0)
        m->cabac = pps.entropy_coding_mode_flag;
    w.first = true;
    return true;
}

bool movi(walk_t& w, uint64_t code_pos, uint64_t end)
{
    fmt_movie_t* m = w.m;
    // The base is the position of the movi type word, not of its first child, which begins four
    // bytes later.
    m->movi_base = uint32_t(code_pos);
    m->ix_size = 0;
    for (uint64_t pos = code_pos + 4; pos + 8 <= end;) {
        chunk_t ch;
        if (!read_head(w, pos, end, ch))
            return false;
        const uint32_t last = ch.id >> 24;
        // Matches the three characters ix0 in the low bytes and lets the fourth run from 0x30 to
        // 0x3f: ix01 reads as 0x31307869, whose top byte is 0x31. The sizes are added up with
        // their 8-byte heads.
        if ((ch.id & 0xffffff) == (avi_cc("ix00") & 0xffffff) && last >= 0x30 && last <= 0x3f) {
            m->ix_size += ch.size + 8;
        } else if (ch.id == avi_cc("JUNK")) {
            // The editor's filler over the bytes a cut left in front of the first frame.
        } else if (ch.id == avi_cc("00dc") || ch.id == avi_cc("00db")) {
            return first_frame(w, ch);
        } else {
            printk("fmt_avidemux_parse() met unknown tag 0x%x", unsigned(ch.id));
            return fail(w, "fmt_avidemux_parse(): movi list broken, invalid");
        }
        pos = ch.next;
    }
    return fail(w, "fmt_avidemux_parse(): no video frame in movi, invalid");
}

// A header-at-open file keeps its private record in a JUNK chunk behind the audio standard index.
void priv_behind_index(walk_t& w)
{
    fmt_movie_t* m = w.m;
    if (w.priv || !w.auds || !w.c->ix_a_pos)
        return;
    // The index has a 32-byte head and 8 bytes an entry: at 4096 with 100 frames it ends at 4096 +
    // 32 + 800 = 4928. Both numbers come from the audio list, so this runs only after the walk. An
    // index position of 0xffffffff fails the length test that follows.
    const uint64_t at = uint64_t(w.c->ix_a_pos) + 32 + 8 * uint64_t(m->acfno);
    if (at + 12 > w.flen || !seek_to(w, at, "fmt_avidemux_parse()"))
        return;
    le32(w.rd);
    const uint32_t size = le32(w.rd);
    const uint32_t code = le32(w.rd);
    if (w.rd.failed() || code != avi_cc("TAVO"))
        return;
    if (uint64_t(size) > w.flen - at - 8) {
        fail(w, "fmt_avidemux_parse(): private record past the file, invalid");
        return;
    }
    m->vtimescale = 90000;
    w.priv = fmt_avidemux_parse_priv(w.c, m, w.ops, w.s, size) == 1;
    w.c->priv_place = 0;
}

// The children of [pos, end).
bool walk(walk_t& w, uint64_t pos, uint64_t end, uint32_t depth)
{
    // Bounds the recursion, so a file of lists nested in lists cannot exhaust the stack.
    if (depth > AVIDEMUX_MAX_DEPTH)
        return fail(w, "fmt_avidemux_parse(): lists nested too deep, invalid");
    while (!w.done && pos + 8 <= end) {
        chunk_t ch;
        if (!read_head(w, pos, end, ch))
            return false;
        if (ch.id == avi_cc("RIFF") || ch.id == avi_cc("LIST")) {
            if (ch.size < 4)
                return fail(w, "fmt_avidemux_parse(): list without a type, invalid");
            const uint32_t type = le32(w.rd);
            const uint64_t lend = ch.body + ch.size;
            if (ch.id == avi_cc("RIFF")) {
                // Only the first RIFF sets the size; a later one does not replace it.
                if (!w.c->riff_size8)
                    w.c->riff_size8 = ch.size + 8;
                if (!walk(w, ch.body + 4, lend, depth + 1))
                    return false;
            } else if (type == avi_cc("hdrl")) {
                chunk_t first;
                // The first child is read here to pick up the frame count from avih, and the walk
                // then goes on behind it. A first child of another kind is skipped as well,
                // leaving avih false, and the file is refused at the end.
                if (ch.size >= 12 && read_head(w, ch.body + 4, lend, first)) {
                    if (first.id == avi_cc("avih") && first.size >= 20) {
                        seek_to(w, first.body + 16, "fmt_avidemux_parse()");
                        w.c->avih_frames = le32(w.rd);
                        w.avih = !w.rd.failed();
                    }
                    if (!walk(w, first.next, lend, depth + 1))
                        return false;
                } else if (w.broken) {
                    return false;
                }
            } else if (type == avi_cc("strl")) {
                if (!strl(w, ch.body + 4, lend))
                    return false;
            } else if (type == avi_cc("odml")) {
            } else if (type == avi_cc("INFO")) {
                w.c->info_size8 = ch.size + 8;
                if (!info(w, ch.body + 4, lend))
                    return false;
            } else if (type == avi_cc("movi")) {
                // Set before the call so that the loops of the enclosing lists stop too: nothing
                // behind the movi list is read.
                w.done = true;
                return movi(w, ch.body, lend);
            } else if (!walk(w, ch.body + 4, lend, depth + 1)) {
                return false;
            }
        } else if (ch.id == avi_cc("JUNK")) {
            if (!junk(w, ch))
                return false;
        } else if (ch.id == avi_cc("00dc")) {
            // A video chunk met outside movi stops the walk without marking it broken. The file is
            // still refused, because no first frame was recorded.
            printk("fmt_avidemux_parse(): Incomplete clip");
            w.done = true;
            return true;
        }
        pos = ch.next;
    }
    return true;
}

} // namespace

// Expects the stream just past the record's code and len counted from that code. The record's
// fields are big-endian. Returns 1 for a usable record and 0 otherwise, in most cases with m->err
// set.
int fmt_avidemux_parse_priv(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* s, uint32_t len)
{
    iso_rd rd(ops, s);
    const int64_t at = rd.pos() - 4; // the "TAVO" code
    const auto bad = [&](const char* msg) {
        printk("%s", msg);
        m->err = 1;
        return 0;
    };
    if (at < 0 || len < AVIDEMUX_PRIV_FIXED)
        return bad("fmt_avidemux_parse_priv(): record too short, invalid");
    m->ar_x = uint16_t(rd.be16());
    m->ar_y = uint16_t(rd.be16());
    m->mode = uint16_t(rd.u8());
    m->M = uint16_t(rd.u8());
    m->N = uint16_t(rd.u8());
    m->pts_mode = uint16_t(rd.u8());
    m->idr_interval = rd.be32();
    m->vscale = rd.be32();
    m->vrate = rd.be32();
    m->brate = rd.be32();
    m->est_brate = rd.be32();
    m->color_space = uint8_t(rd.be32());
    printk("Color space: %d", int(m->color_space));
    const uint32_t kfrm = rd.be32();
    const uint32_t K = rd.be32();
    if (rd.failed())
        return bad("fmt_avidemux_parse_priv(): cannot read the record, invalid");
    if (kfrm != iso_fcc("kfrm") || m->M == 0 || m->N == 0 || m->idr_interval == 0 || m->vscale == 0 ||
        m->vrate == 0)
        return bad("fmt_avidemux_parse_priv(): GOP or rate out of range, invalid");
    // The record must hold one word per key frame and one per video frame: 3 keys and 45 frames
    // need 4 * 48 = 192 bytes beyond the fixed part. The subtraction cannot wrap, as len was
    // checked against the fixed part above.
    if (K == 0 || K > m->vcfno || uint64_t(K) * 4 > len - AVIDEMUX_PRIV_FIXED ||
        AVIDEMUX_PRIV_FIXED + 4 * (uint64_t(K) + m->vcfno) > len)
        return bad("fmt_avidemux_parse_priv(): key-frame table out of range, invalid");
    c->kcnt = K;
    c->kfrm_pos = uint32_t(at + AVIDEMUX_PRIV_HEAD);
    const uint32_t f1 = rd.be32();
    const uint32_t f2 = K > 1 ? rd.be32() : 0;
    // Jumps to the last key-frame entry, so the reads that follow run on into the pts code and the
    // first time. With K 1 this is the first entry again.
    if (!rd.seek(int64_t(c->kfrm_pos) + 4 * (int64_t(K) - 1))) {
        printk("fmt_avidemux_parse_priv() p_source->seek fail %d", rd.last());
        m->err = 1;
        return 0;
    }
    c->last_key = rd.be32();
    m->last_idr = c->last_key;
    const uint32_t pts_code = rd.be32();
    c->pts_pos = uint32_t(at + AVIDEMUX_PRIV_HEAD + 4 * uint64_t(K) + 4);
    const uint32_t p1 = rd.be32();
    if (rd.failed() || pts_code != iso_fcc(" pts"))
        return bad("fmt_avidemux_parse_priv(): no pts table, invalid");
    // Frame numbers count from 1, so 0 is invalid and the last may equal vcfno. Only the first two
    // and the last key are compared here.
    if (f1 == 0 || (K > 1 && f2 <= f1) || c->last_key < f1 || c->last_key > m->vcfno)
        return bad("fmt_avidemux_parse_priv(): key frames out of order, invalid");
    if (!rd.seek(at + int64_t(len))) {
        printk("fmt_avidemux_parse_priv() p_source->seek fail %d", rd.last());
        m->err = 1;
        return 0;
    }
    // Time of one frame in ticks: 1001 * 90000 / 30000 = 3003.
    const double d = double(m->vscale) * m->vtimescale / m->vrate;
    const uint32_t g = K > 1 ? f2 - f1 : m->vcfno;
    int64_t z = 0;
    // The first frame's time normally includes a reorder delay of M - 1 frames, which is taken
    // off: M 3 at 3003 ticks gives 6006. If the key distance is not a multiple of M, as 14 is not
    // for M 3, nothing is taken off and gop_phase records it.
    if (g % m->M != 0) {
        m->gop_phase = 1;
    } else {
        m->gop_phase = 0;
        z = int64_t(double(m->M - 1) * d);
    }
    int64_t start = int64_t(p1) - z;
    // A remainder under half a frame is rounding and counts as 0. A negative start is kept, hence
    // the signed type.
    if (start > 0 && double(start) < d / 2)
        start = 0;
    c->pts_start = int32_t(start);
    // Frames after the last key must number fewer than a full key interval. With N 15, interval 1
    // and last key 31, 45 frames pass (14 < 15) and 46 do not. m->err is not set here; the file is
    // refused because priv stays false.
    if (uint64_t(m->vcfno) - c->last_key >= uint64_t(m->idr_interval) * m->N) {
        printk("The last GOP's frame number exceeds N * idr_interval, invalid");
        return 0;
    }
    return 1;
}

int fmt_avidemux_parse(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* s)
{
    walk_t w{c, m, iso_rd(ops, s), ops, s};
    // Cleared because the chunks that fill these are optional: a value from an earlier parse would
    // look like one found in this file.
    m->misc_n = 0;
    m->sps_len = m->pps_len = 0;
    c->kcnt = c->ix_a_pos = c->ix_v_pos = c->kfrm_pos = c->pts_pos = 0;
    c->ix_m_pos[0] = c->ix_m_pos[1] = 0;
    c->riff_size8 = c->avih_frames = c->info_size8 = 0;
    c->inam_present = c->isft_present = 0;
    const int64_t len = ops->get_length ? ops->get_length(s) : -1;
    // Positions are kept in 32 bits, so an unknown length or one above 0xffffffff becomes 0. The
    // walk then finds no chunk and the file is refused.
    w.flen = len > 0 && len <= 0xffffffff ? uint64_t(len) : 0;
    walk(w, 0, w.flen, 0);
    if (!w.broken && w.first)
        priv_behind_index(w);
    // The standard indexes must hold every frame inside the file.
    const auto ix_fits = [&](uint32_t pos, uint32_t n) {
        return pos != 0 && uint64_t(pos) + 32 + 8 * uint64_t(n) <= w.flen;
    };
    bool valid = !w.broken && !m->err && w.avih && w.vids && w.priv && w.first && m->vcfno != 0;
    if (valid && !ix_fits(c->ix_v_pos, m->vcfno)) {
        printk("fmt_avidemux_parse(): video index past the file, invalid");
        valid = false;
    }
    // Audio and data tracks without frames need no index, while the video index is required.
    if (valid && w.auds && m->acfno && !ix_fits(c->ix_a_pos, m->acfno)) {
        printk("fmt_avidemux_parse(): audio index past the file, invalid");
        valid = false;
    }
    for (uint32_t i = 0; valid && i < m->misc_n; ++i) {
        if (m->misc[i].mcfno && !ix_fits(c->ix_m_pos[i], m->misc[i].mcfno)) {
            printk("fmt_avidemux_parse(): misc[%u] index past the file, invalid", unsigned(i));
            valid = false;
        }
    }
    if (valid) {
        m->parsed = m->valid = 1;
        c->parsed = 1;
        m->fsize = m->end_pos = uint32_t(w.flen);
        c->flen = uint32_t(w.flen);
        if (!w.auds) {
            // Without audio these become 1 so that the divisions by them stay defined.
            m->srate = 1;
            m->atype = 0;
            m->frmsz_a = 1;
        }
        // The navigation's view of the file: the key-frame table as sync samples, the first frame.
        c->nav.stss_cnt = c->kcnt;
        // An ISO stss box has 16 bytes before its entries, so the offset is set that far ahead of
        // the key table for code that adds such a head.
        c->nav.stss = c->kfrm_pos - 16;
        c->nav.ctts_corr = c->pts_start;
        c->nav.first_vsize = c->first_vsize;
        c->nav.first_voff = c->first_vpos;
        c->nav.twin = &avidemux_twin;
    } else {
        char name[FMT_NAME_CHARS + 1];
        int i = 0;
        for (; i < FMT_NAME_CHARS && m->fname[i]; ++i)
            name[i] = char(m->fname[i]);
        name[i] = 0;
        printk("AVI demuxer: %s is not valid", name);
        m->srate = 1;
        m->frmsz_a = 1;
        // A refused file still counts as parsed, with valid at 0 as the verdict.
        m->parsed = 1;
        m->valid = 0;
    }
    // Frame times in 90 kHz ticks, kept fractional: 1024 samples at 48000 give 1920. A rate of 0
    // gives 0 instead of a division by zero.
    m->vdelta = m->vrate ? double(m->vscale) * 90000.0 / m->vrate : 0;
    m->adelta = m->srate ? double(m->frmsz_a) * 90000.0 / m->srate : 0;
    // If the stream itself reports an error, the refusal says nothing certain about the file, so
    // it is not left marked as parsed.
    if (!valid && ops->func && ops->func(MW_STREAM_FN_GET_ERROR, reinterpret_cast<mw_arg_t>(s)) != 0)
        m->parsed = 0;
    return valid ? 0 : -1;
}
