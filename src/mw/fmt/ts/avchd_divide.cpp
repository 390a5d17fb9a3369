// The AVCHD clip division's planning, from the clip information file alone: the clip's video is
// never read to find the cut.
#include "src/mw/fmt/ts/avchd_divide.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_recover.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace {

constexpr uint32_t HEAD_TABLES = 4; // PAT, PMT, SIT, PCR
constexpr uint32_t SOURCE_PACKET = 192;
// The entry sizes step the loops below. In an STC entry the start and end times sit at bytes 6 and
// 10.
constexpr uint32_t STC_BYTES = 14, COARSE_BYTES = 8, FINE_BYTES = 4;

// Reads without a bounds check, so callers in avchd_cpi_read first prove the range with within().
uint32_t be32(std::span<const uint8_t> b, uint64_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t be16(std::span<const uint8_t> b, uint64_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
// Compares n with the room left rather than adding at + n, so a huge offset from a damaged file
// cannot wrap around and pass.
bool within(std::span<const uint8_t> b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }

} // namespace

// Follows the file's own offsets from header to section to table, checking each range before
// reading it. A -1 may leave out partly filled, so the view counts only after a 0.
int avchd_cpi_read(std::span<const uint8_t> b, avchd_cpi_view_t& out)
{
    out = {};
    if (!within(b, 0, 20) || be32(b, 0) != 0x48444d56u) // "HDMV"
        return -1;
    const uint64_t seq = be32(b, 8), cpi = be32(b, 16);
    // SequenceInfo: one ATC sequence's STC sequences.
    if (!within(b, seq, 12))
        return -1;
    const uint32_t S = b[seq + 10];
    if (S == 0 || !within(b, seq + 12, uint64_t(S) * STC_BYTES))
        return -1;
    for (uint32_t i = 0; i < S; ++i) {
        const uint64_t at = seq + 12 + uint64_t(i) * STC_BYTES;
        out.stc.push_back({be32(b, at + 6), be32(b, at + 10)});
    }
    if (!within(b, cpi, 4))
        return -1;
    // A zero length is a valid file without entry points. The view then has an empty ep, which
    // avchd_divide_find_cut answers with -1.
    if (be32(b, cpi) == 0)
        return 0; // no EP map
    if (!within(b, cpi, 18) || b[cpi + 7] == 0)
        return -1;
    const uint64_t map = cpi + 6;
    // A 48-bit field read as 16 and 32 bits: the low 18 bits are the fine count, the 16 above them
    // the coarse count. A low word of 524388 gives C = 2 and F = 100.
    const uint64_t bits = uint64_t(be16(b, cpi + 10)) << 32 | be32(b, cpi + 12);
    const uint32_t C = uint32_t(bits >> 18) & 0xffff, F = uint32_t(bits) & 0x3ffff;
    if (!within(b, cpi + 16, 4))
        return -1;
    // This offset counts from cpi + 6, not from the section's start. part_clpi writes 14 here,
    // which puts the table at cpi + 20.
    const uint64_t epm = map + be32(b, cpi + 16);
    if (!within(b, epm, 4))
        return -1;
    const uint64_t fine_at = epm + be32(b, epm);
    // Each coarse entry opens a run of fine ones, so more coarse than fine entries means damage.
    // The 64-bit products keep large counts from wrapping past the check.
    if (C == 0 || C > F || !within(b, epm + 4, uint64_t(C) * COARSE_BYTES) || !within(b, fine_at, uint64_t(F) * FINE_BYTES))
        return -1;
    out.coarse_n = C;
    out.ep.reserve(F);
    uint32_t ci = 0;
    // The top 18 bits of a coarse entry's first word give the index of the first fine entry it
    // covers.
    const auto ref_of = [&](uint32_t i) { return be32(b, epm + 4 + uint64_t(i) * COARSE_BYTES) >> 14; };
    // Fine entry 0 needs a coarse entry too; a first reference above 0 would leave the earliest
    // ones without high bits.
    if (ref_of(0) != 0)
        return -1;
    for (uint32_t j = 0; j < F; ++j) {
        // Moves on to the last coarse entry whose reference is not beyond j. ci never goes back,
        // so the tables are walked once.
        while (ci + 1 < C && ref_of(ci + 1) <= j)
            ++ci;
        const uint64_t c_at = epm + 4 + uint64_t(ci) * COARSE_BYTES;
        const uint32_t f = be32(b, fine_at + uint64_t(j) * FINE_BYTES);
        // The coarse entry gives the PTS from bit 19 up, the fine one bits 9 to 19, so times are
        // multiples of 512 ticks. Coarse 1 and fine 3 give 524288 + 1536 = 525824.
        const uint64_t pts = uint64_t(be32(b, c_at) & 0x3fff) << 19 | uint64_t((f >> 17) & 0x7ff) << 9;
        // The low 17 bits come from the fine entry and the rest from the coarse one, whose own low
        // 17 bits are masked off.
        const uint32_t spn = (be32(b, c_at + 4) & ~0x1ffffu) | (f & 0x1ffff);
        if (!out.ep.empty() && spn <= out.ep.back().spn)
            return -1; // entry points run forward through the file
        out.ep.push_back({spn, pts});
    }
    return 0;
}

// Turns the mark into a time on the clip's own clock, then counts the entry points up to it. cut
// is reset first, so it holds zeros after most refusals.
int avchd_divide_find_cut(const avchd_cpi_view_t& v, uint32_t mark, uint32_t packets, avchd_cut_t& cut)
{
    cut = {};
    if (v.ep.empty() || v.stc.empty())
        return -1;
    // The mark's time within the STC sequence that holds it.
    uint64_t t = mark;
    size_t s = 0;
    // Stops at the last sequence even if the mark lies past its end; t is then beyond the entries
    // there and the last entry point is taken.
    for (; s + 1 < v.stc.size(); ++s) {
        // Sequence times are 45 kHz and the mark 90 kHz, hence the doubling. With two sequences of
        // 45000 ticks, mark 100000 falls 10000 ticks into the second.
        const uint64_t len = uint64_t(v.stc[s].end45 - v.stc[s].start45) * 2;
        if (t < len)
            break;
        t -= len;
    }
    t += uint64_t(v.stc[s].start45) * 2;
    uint32_t k = 0;
    while (k < v.ep.size() && v.ep[k].pts <= t)
        ++k;
    // k counts the entries at or before the mark. For entries at 1024, 46080 and 91136 and a time
    // of 50000, k is 2 and the cut is entry 1; k = 1 would cut at the clip's start.
    if (k < 2) {
        printk("edtmgr_avchd_divide(): Mark_A < 1st IDR %u", unsigned(mark));
        return -3;
    }
    cut.fine_index = k - 1;
    cut.spn = v.ep[k - 1].spn;
    cut.pts = v.ep[k - 1].pts;
    // The map may name a packet the file does not have. Past this check at least one packet
    // follows the cut, which avchd_divide_clip relies on when it reads there.
    if (cut.spn >= packets) {
        printk("edtmgr_avchd_divide(): Mark_A > last IDR %u", unsigned(mark));
        return -3;
    }
    return 0;
}

// For cut packet 1000 and 32768-byte clusters, r is 192000 % 32768 = 28160, not a multiple of 192.
// One cluster makes 60928, still uneven; a second makes 93696, which is 488 packets, so k = 2.
bool avchd_divide_head_plan(uint32_t cut_spn, uint32_t cluster, avchd_head_plan_t& out)
{
    out = {};
    // 192 is 3 * 64, so with such clusters r is a multiple of 64 too and only the remainder by 3
    // is left to settle.
    if (cluster == 0 || cluster % 64 != 0)
        return false;
    // The product is taken in 64 bits because it passes 32 bits at about 22 million packets.
    out.r = uint32_t(uint64_t(cut_spn) * SOURCE_PACKET % cluster);
    out.t = out.r;
    // Less than 768 bytes before the cut cannot hold the four table packets, so a cluster goes in
    // even when r is 0 or already whole packets.
    if (out.r < HEAD_TABLES * SOURCE_PACKET) {
        out.k = 1;
        out.t += cluster;
    }
    // A cluster is a multiple of 64 bytes: at most two more make the head whole packets.
    while (out.t % SOURCE_PACKET != 0) {
        ++out.k;
        out.t += cluster;
    }
    out.packets = out.t / SOURCE_PACKET;
    return true;
}

// Swaps one character and keeps the length: 00012.MTS becomes 0001A.MTS. Names that differ only in
// that character give the same part names, so the caller must check that they are free.
bool avchd_part_name(const char16_t* name, char16_t part, char16_t* out, uint32_t chars)
{
    uint32_t n = 0, dot = 0;
    bool has_dot = false;
    for (; name[n]; ++n) {
        if (name[n] == u'.') {
            dot = n;
            // A separator cancels an earlier dot, so a dot in a folder name is not taken for the
            // extension's.
            has_dot = true;
        } else if (name[n] == u'\\' || name[n] == u'/') {
            has_dot = false;
        }
    }
    // chars must also cover the terminator. A separator or drive colon right before the dot means
    // there is no name character to replace.
    if (!has_dot || n + 1 > chars || dot == 0 || name[dot - 1] == u'\\' || name[dot - 1] == u'/' || name[dot - 1] == u':')
        return false;
    for (uint32_t i = 0; i <= n; ++i)
        out[i] = name[i];
    out[dot - 1] = part;
    return true;
}

// Only the 480 and 1080 heights depend on the scan mode; 1088 is the coded height of 1080 video.
// An unknown height or scan gives 0xffff.
uint32_t avchd_video_format_code(uint32_t height, uint32_t scan)
{
    switch (height) {
    case 480: return scan == 2 ? 1 : scan == 1 ? 3 : 0xffff;
    case 576: return 2;
    case 720: return 5;
    case 1080:
    case 1088: return scan == 2 ? 4 : scan == 1 ? 6 : 0xffff;
    default: printk("video format unknow"); return 0xffff;
    }
}

// ---- the division on the card ----


namespace {

// The camera's clip information layout, which the parts keep.
constexpr uint32_t CLPI_PKTCNT_AT = 56, CLPI_RATE_AT = 52, CLPI_GOP_M_AT = 220, CLPI_VCFNO_AT = 239,
                   CLPI_ACFNO_AT = 243, CLPI_STC0_AT = CLPI_SEQINFO_AT + 12;
// Header words holding the file offsets of the sections behind the CPI. part_clpi rewrites them
// because a part's EP map differs in size from the source's.
constexpr uint32_t CLPI_MARK_ADDR_AT = 20, CLPI_EXT_ADDR_AT = 24;
// Within ProgramInfo: the first stream's coding type, followed by its format and frame rate.
constexpr uint32_t CLPI_VIDEO_CODING_AT = 17;
// A clip information file is small: a few entries per second of video.
constexpr uint32_t CLPI_MAX_BYTES = 1u << 20;
// How far past the cut the tables' next packets are looked for.
constexpr uint32_t TABLE_SCAN_PACKETS = 4096;

void put32(uint8_t* p, uint32_t v) { fmt_ts_put_be32(p, v); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// A source packet is a 4-byte arrival time and a 188-byte transport packet, so the sync byte is at
// 4, the PID at 5 and 6, and the continuity counter in the low half of 7.
uint32_t pid_of(const uint8_t* sp) { return uint32_t(sp[5] & 0x1f) << 8 | sp[6]; }

struct file_closer {
    // The close result is dropped here, so writers call ff_fsync and check it before the handle
    // goes.
    void operator()(ff_file_t* f) const { ff_fclose(f); }
};
using file_ptr = std::unique_ptr<ff_file_t, file_closer>;

bool read_at(ff_file_t* f, uint64_t at, uint8_t* out, uint32_t n)
{
    // The seek takes a signed 32-bit offset, so larger ones are refused before the cast. A short
    // read counts as failure.
    return at <= 0x7fffffffu && ff_fseek(f, int32_t(at), 0) >= 0 && ff_fread(out, 1, n, f) == int(n);
}
bool write_at(ff_file_t* f, uint64_t at, const uint8_t* in, uint32_t n)
{
    return at <= 0x7fffffffu && ff_fseek(f, int32_t(at), 0) >= 0 && ff_fwrite(in, 1, n, f) == int(n);
}

bool read_file(const char16_t* path, std::vector<uint8_t>& out)
{
    ff_stat_t st{};
    // The size is checked before the buffer is allocated. An empty file reads successfully, and
    // avchd_cpi_read then refuses it.
    if (ff_fstat(path, &st) != 0 || st.size > CLPI_MAX_BYTES)
        return false;
    out.resize(size_t(st.size));
    file_ptr f(ff_fopen(path, u"r"));
    return f && (out.empty() || read_at(f.get(), 0, out.data(), uint32_t(out.size())));
}
bool write_file(const char16_t* path, const std::vector<uint8_t>& in)
{
    file_ptr f(ff_fopen(path, u"w"));
    return f && write_at(f.get(), 0, in.data(), uint32_t(in.size())) && ff_fsync(f.get()) >= 0;
}

void null_packet(uint8_t* sp, uint32_t atc)
{
    // The arrival time has 30 bits, so callers may pass a sum that has run over; the two bits
    // above it are written as 0.
    put32(sp, atc & 0x3fffffffu);
    sp[4] = 0x47, sp[5] = 0x1f, sp[6] = 0xff, sp[7] = 0x10;
    std::memset(sp + 8, 0xff, TS_PAYLOAD);
}

// The null packets that end a part of `packets` source packets at whole aligned units.
std::vector<uint8_t> padding(uint32_t packets, uint32_t last_atc, uint32_t step)
{
    // The outer remainder makes n zero, not a full unit, for a part that is already aligned.
    const uint32_t n = (AVCHD_UNIT_PACKETS - packets % AVCHD_UNIT_PACKETS) % AVCHD_UNIT_PACKETS;
    std::vector<uint8_t> out(size_t(n) * SOURCE_PACKET);
    for (uint32_t i = 0; i < n; ++i)
        null_packet(out.data() + size_t(i) * SOURCE_PACKET, last_atc + (i + 1) * step);
    return out;
}

// A part's clip information: the source's sections up to the CPI with the part's counts and
// times, its own EP map, no marks, the source's extension data.
struct part_info_t {
    // packets includes part B's head and the padding; in45 and out45 are 45 kHz times like the STC
    // sequence they replace.
    uint32_t packets, vcfno, acfno, in45, out45;
};
int part_clpi(const std::vector<uint8_t>& src, const avchd_cpi_view_t& v, uint32_t from, uint32_t to, int32_t shift,
              const part_info_t& p, std::vector<uint8_t>& out)
{
    // The part gets entries from up to, but not including, to, each moved by shift packets. With
    // the cut at 1000 and a 488-packet head, part B's shift is -512, so entry 1000 becomes 488 and
    // 1600 becomes 1088.
    if (to - from > AVCHD_EP_ENTRIES)
        return -1; // more entry points than one EP buffer holds
    std::vector<uint8_t> buf(AVCHD_EP_BUF_BYTES);
    avchd_clip_t clip;
    clip.ep.buf = buf.data();
    fmt_movie_t none{};
    for (uint32_t i = from; i < to; ++i) {
        // The end of an entry's run in source numbering. The clip's last entry has no successor,
        // so the part's end is taken back by shift: 4000 packets and shift -512 give 4512, which
        // becomes 4000 again below.
        const uint32_t next = i + 1 < v.ep.size() ? v.ep[i + 1].spn : p.packets - shift;
        if (avchd_ep_add(&clip, &none, v.ep[i].pts, uint32_t(int64_t(v.ep[i].spn) + shift), uint32_t(int64_t(next) + shift)) < 0)
            return -1;
    }
    const uint32_t C = clip.ep.c_total, F = clip.ep.f_total;
    // The fixed offsets patched next are valid only because avchd_divide_clip has checked the
    // section addresses and the file's size.
    out.assign(src.begin(), src.begin() + CLPI_CPI_AT);
    put32(out.data() + CLPI_PKTCNT_AT, p.packets);
    put32(out.data() + CLPI_VCFNO_AT, p.vcfno);
    put32(out.data() + CLPI_ACFNO_AT, p.acfno);
    put32(out.data() + CLPI_STC0_AT + 6, p.in45);
    put32(out.data() + CLPI_STC0_AT + 10, p.out45);
    // The CPI section as the clip-information writer lays it out.
    uint8_t head[20];
    // The length leaves out its own 4 bytes: 20 of head and 4 of fine offset, less 4, plus the two
    // tables.
    put32(head, 8 * C + 4 * F + 20);
    fmt_ts_put_be16(head + 4, 1);
    fmt_ts_put_be16(head + 6, 1);
    fmt_ts_put_be16(head + 8, TS_PID_VIDEO);
    // The same packing avchd_cpi_read takes apart, with the coarse count at bit 18 and the fine
    // count below it.
    const uint64_t w = uint64_t(1) << 34 | uint64_t(C & 0xffff) << 18 | (F & 0x3ffff);
    fmt_ts_put_be16(head + 10, uint32_t(w >> 32));
    put32(head + 12, uint32_t(w));
    put32(head + 16, 14);
    out.insert(out.end(), head, head + sizeof head);
    uint8_t fine_at[4];
    // Counted from this word itself, so the fine table starts after its 4 bytes and the coarse
    // entries.
    put32(fine_at, 8 * C + 4);
    out.insert(out.end(), fine_at, fine_at + 4);
    // The buffer keeps the fine entries at a fixed distance behind the coarse ones; only the used
    // part of each is copied, which closes the gap.
    out.insert(out.end(), buf.begin(), buf.begin() + C * 8);
    out.insert(out.end(), buf.begin() + AVCHD_EP_COARSE_BYTES, buf.begin() + AVCHD_EP_COARSE_BYTES + F * 4);
    // The size before an insert is the address of the section about to be added, so each address
    // must be set before its section.
    put32(out.data() + CLPI_MARK_ADDR_AT, uint32_t(out.size()));
    out.insert(out.end(), 4, 0); // ClipMark
    put32(out.data() + CLPI_EXT_ADDR_AT, uint32_t(out.size()));
    const uint32_t ext = get32(src.data() + CLPI_EXT_ADDR_AT);
    if (ext > src.size())
        return -1;
    out.insert(out.end(), src.begin() + ext, src.end());
    return 0;
}

// The clip's name and its clip information file's, each in a buffer of the format layer's size.
void names_of(const char16_t* path, char16_t (&name)[FMT_NAME_CHARS], char16_t (&cpi_name)[FMT_NAME_CHARS])
{
    std::fill(std::begin(name), std::end(name), u'\0');
    for (uint32_t i = 0; i + 1 < FMT_NAME_CHARS && path[i]; ++i)
        name[i] = path[i];
    avchd_clpi_name_of(name, cpi_name);
}

// A copy of the PCR packet `next` arriving at atc, its clock set back by the arrival time between
// them (both count 27 MHz ticks).
void pcr_before(uint8_t* sp, const uint8_t* next, uint32_t atc)
{
    std::memcpy(sp, next, SOURCE_PACKET);
    put32(sp, atc & 0x3fffffffu);
    // Skips the arrival time, the transport header, and the adaptation field's length and flags, 4
    // + 4 + 2 bytes, to reach the PCR.
    const uint8_t* p = next + 10;
    const uint64_t base = uint64_t(p[0]) << 25 | uint64_t(p[1]) << 17 | uint64_t(p[2]) << 9 | uint64_t(p[3]) << 1 | p[4] >> 7;
    const uint64_t pcr = base * 300 + ((uint32_t(p[4] & 1) << 8) | p[5]);
    constexpr uint64_t WRAP = (uint64_t(1) << 33) * 300;
    // The mask gives the right distance even when the 30-bit arrival clock wrapped between the two
    // packets.
    const uint64_t back = (get32(next) - atc) & 0x3fffffffu;
    // Adding WRAP first keeps the unsigned subtraction from going below zero. A PCR of 1000000 set
    // back by 27000 is 973000, stored as base 3243 and extension 100.
    const uint64_t now = (pcr + WRAP - back) % WRAP;
    const uint64_t b = now / 300;
    const auto ext = uint32_t(now % 300);
    uint8_t* q = sp + 10;
    q[0] = uint8_t(b >> 25), q[1] = uint8_t(b >> 17), q[2] = uint8_t(b >> 9), q[3] = uint8_t(b >> 1);
    // 0x7e sets the six reserved bits between the base's lowest bit and the extension's highest.
    q[4] = uint8_t((b & 1) << 7 | 0x7e | (ext >> 8));
    q[5] = uint8_t(ext);
}

char16_t drive_letter(const char16_t* path) { return path[0] && path[1] == u':' ? path[0] : u'\0'; }

} // namespace

bool avchd_cpi_load(const char16_t* path, std::vector<uint8_t>& cpi, avchd_cpi_view_t& v)
{
    char16_t name[FMT_NAME_CHARS], cpi_name[FMT_NAME_CHARS] = {};
    names_of(path, name, cpi_name);
    return read_file(cpi_name, cpi) && avchd_cpi_read(cpi, v) == 0;
}

// Works in two halves: everything up to the first ff_rename only reads and computes, so a return
// before it leaves the card as it was; after it the steps change files and their order matters.
int avchd_divide_clip(const char16_t* path, uint32_t mark, avchd_divided_t* divided)
{
    char16_t name[FMT_NAME_CHARS], cpi_name[FMT_NAME_CHARS] = {};
    names_of(path, name, cpi_name);
    const char* what = fmt_demux_name(name);
    std::vector<uint8_t> src;
    avchd_cpi_view_t v;
    // The parts' files are made by patching fixed offsets, so the sections must lie exactly there.
    // A single STC sequence is required because only the first one's times are rewritten.
    if (!avchd_cpi_load(name, src, v) || src.size() < CLPI_CPI_AT || get32(src.data() + 8) != CLPI_SEQINFO_AT ||
        get32(src.data() + 12) != CLPI_PROGINFO_AT || get32(src.data() + 16) != CLPI_CPI_AT || v.stc.size() != 1) {
        printk("edtmgr_avchd_divide(): no clip information of this camera for %s", what);
        return -1;
    }
    ff_stat_t st{};
    // The limit keeps every byte offset in the clip below 2^31, so the 32-bit products and file
    // seeks further down cannot overflow.
    if (ff_fstat(name, &st) != 0 || st.size % SOURCE_PACKET != 0 || st.size / SOURCE_PACKET > 0x7fffffffu / SOURCE_PACKET) {
        printk("edtmgr_avchd_divide(): %s is not a clip of whole source packets", what);
        return -1;
    }
    const auto packets = uint32_t(st.size / SOURCE_PACKET);
    avchd_cut_t cut;
    if (const int r = avchd_divide_find_cut(v, mark, packets, cut); r < 0)
        return r;
    ff_devinf_t dev{};
    avchd_head_plan_t head;
    if (ff_getdev(drive_letter(name), &dev) != 0 || !avchd_divide_head_plan(cut.spn, dev.spc * dev.bps, head)) {
        printk("edtmgr_avchd_divide(): no cluster size for %s", what);
        return -1;
    }
    const uint32_t cluster = dev.spc * dev.bps;
    printk("cluster block size %u", unsigned(cluster));
    // split_at is the start of the cluster holding the cut. Packet 1000 with 32768-byte clusters
    // gives 192000 - 28160 = 163840, exactly five clusters.
    const uint32_t cut_at = cut.spn * SOURCE_PACKET, split_at = cut_at - head.r;
    if (split_at == 0) {
        printk("edtmgr_avchd_divide(): frame too short ");
        return -3;
    }
    char16_t a[FMT_NAME_CHARS], b[FMT_NAME_CHARS], a_cpi[FMT_NAME_CHARS], b_cpi[FMT_NAME_CHARS];
    ff_stat_t there{};
    // A successful ff_fstat means the name is taken. While a part B from this clip keeps its name,
    // another division of the clip is refused here.
    if (!avchd_part_name(name, u'A', a, FMT_NAME_CHARS) || !avchd_part_name(name, u'B', b, FMT_NAME_CHARS) ||
        !avchd_part_name(cpi_name, u'A', a_cpi, FMT_NAME_CHARS) || !avchd_part_name(cpi_name, u'B', b_cpi, FMT_NAME_CHARS) ||
        ff_fstat(a, &there) == 0 || ff_fstat(b, &there) == 0 || ff_fstat(a_cpi, &there) == 0 || ff_fstat(b_cpi, &there) == 0) {
        printk("edtmgr_avchd_divide(): no free names for the parts of %s", what);
        return -1;
    }
    // Everything the parts need is read before the card changes.
    const uint32_t rate = get32(src.data() + CLPI_RATE_AT) * 8;
    // The time one 188-byte packet takes at the clip's rate, in 27 MHz ticks: 1692 at 24 Mbit/s. A
    // rate of 0 gives step 0, and the filler packets then share one arrival time.
    const uint32_t step = rate ? uint32_t(188ull * 8 * 27000000 / rate) : 0;
    // a_tail keeps the bytes between the split and the cut. They belong to A but go to B with the
    // split, where the head overwrites them.
    std::vector<uint8_t> a_tail(head.r), tables(3 * SOURCE_PACKET), last(SOURCE_PACKET), at_cut(SOURCE_PACKET),
        before(SOURCE_PACKET);
    std::vector<uint8_t> scan(size_t(std::min(TABLE_SCAN_PACKETS, packets - cut.spn)) * SOURCE_PACKET);
    {
        file_ptr f(ff_fopen(name, u"r"));
        if (!f || (head.r && !read_at(f.get(), split_at, a_tail.data(), head.r)) ||
            !read_at(f.get(), uint64_t(packets - 1) * SOURCE_PACKET, last.data(), SOURCE_PACKET) ||
            !read_at(f.get(), cut_at - SOURCE_PACKET, before.data(), SOURCE_PACKET) ||
            !read_at(f.get(), cut_at, scan.data(), uint32_t(scan.size()))) {
            printk("edtmgr_avchd_divide(): cannot read %s", what);
            return -1;
        }
        // The clip opens with its tables: PAT, PMT and SIT.
        std::vector<uint8_t> first(size_t(std::min<uint32_t>(16, packets)) * SOURCE_PACKET);
        if (!read_at(f.get(), 0, first.data(), uint32_t(first.size()))) {
            printk("edtmgr_avchd_divide(): cannot read %s", what);
            return -1;
        }
        const uint16_t want[3] = {TS_PID_PAT, TS_PID_PMT, TS_PID_SIT};
        for (uint32_t t = 0; t < 3; ++t) {
            const auto sp = [&](std::vector<uint8_t>& w, size_t i) { return w.data() + i * SOURCE_PACKET; };
            size_t i = 0;
            // Looks for each table among the clip's first 16 packets at most; all three must be
            // there, or the clip is refused.
            while (i < first.size() / SOURCE_PACKET && (sp(first, i)[4] != 0x47 || pid_of(sp(first, i)) != want[t]))
                ++i;
            if (i == first.size() / SOURCE_PACKET) {
                printk("edtmgr_avchd_divide(): %s does not open with its tables", what);
                return -1;
            }
            std::memcpy(sp(tables, t), sp(first, i), SOURCE_PACKET);
            // Its continuity counter one before the table's next packet after the cut.
            for (size_t j = 0; j < scan.size() / SOURCE_PACKET; ++j) {
                if (sp(scan, j)[4] == 0x47 && pid_of(sp(scan, j)) == want[t]) {
                    // The mask wraps the counter, so a next value of 0 gives 15. If the scan meets
                    // no such packet, the copied counter stays.
                    sp(tables, t)[7] = uint8_t((sp(tables, t)[7] & 0xf0) | ((sp(scan, j)[7] - 1) & 0x0f));
                    break;
                }
            }
        }
        std::memcpy(at_cut.data(), scan.data(), SOURCE_PACKET);
    }
    // The parts' counts and times: A ends where B's first GOP begins to show.
    const uint32_t vcfno = get32(src.data() + CLPI_VCFNO_AT), acfno = get32(src.data() + CLPI_ACFNO_AT);
    const uint32_t in45 = v.stc[0].start45, out45 = v.stc[0].end45;
    // The average frame time in 90 kHz ticks, or 0 without frames: 900000 ticks over 300 frames
    // give 3000.
    const double frame90 = vcfno ? (double(out45) - in45) * 2 / vcfno : 0;
    const uint32_t m = std::max<uint32_t>(1, src[CLPI_GOP_M_AT]);
    const double split90 = std::max(double(in45) * 2, double(cut.pts) - (m - 1) * frame90);
    const uint32_t split45 = std::min(out45, uint32_t(split90 / 2));
    // Rounded to the nearest frame because the map's PTS is coarse. From start 0 with 3000-tick
    // frames and m = 3, PTS 542720 gives 536720 / 3000 = 178.9, so 179 frames.
    const uint32_t frames_a =
        frame90 > 0 ? std::min<uint32_t>(vcfno, uint32_t((split90 - double(in45) * 2) / frame90 + 0.5)) : 0;
    // Audio frames are shared out in proportion to the video. Part B takes what remains of both,
    // so the counts add up to the source's.
    const uint32_t audio_a = vcfno ? uint32_t(uint64_t(acfno) * frames_a / vcfno) : 0;
    const uint32_t a_packets = cut.spn, b_packets = head.packets + packets - cut.spn;
    const std::vector<uint8_t> a_pad = padding(a_packets, get32(before.data()), step);
    const std::vector<uint8_t> b_pad = padding(b_packets, get32(last.data()), step);
    std::vector<uint8_t> a_info, b_info;
    const part_info_t pa{a_packets + uint32_t(a_pad.size() / SOURCE_PACKET), frames_a, audio_a, in45, split45};
    const part_info_t pb{b_packets + uint32_t(b_pad.size() / SOURCE_PACKET), vcfno - frames_a, acfno - audio_a, split45, out45};
    // Both files are built in memory now, so an EP map that does not fit is refused while the clip
    // is still whole.
    if (part_clpi(src, v, 0, cut.fine_index, 0, pa, a_info) < 0 ||
        part_clpi(src, v, cut.fine_index, uint32_t(v.ep.size()), int32_t(head.packets) - int32_t(cut.spn), pb, b_info) < 0) {
        printk("edtmgr_avchd_divide(): the EP map of %s does not fit its parts", what);
        return -1;
    }
    // B's head: the tables, the clock (from the first PCR after the cut), then null packets,
    // arriving in step before the cut's packet.
    const uint8_t* pcr_at = nullptr;
    for (size_t j = 0; j < scan.size() / SOURCE_PACKET && !pcr_at; ++j) {
        const uint8_t* sp = scan.data() + j * SOURCE_PACKET;
        // Takes a packet only if it has an adaptation field long enough for the PCR and the flag
        // that says one is there. If none is found, the fourth head packet is a null packet.
        if (sp[4] == 0x47 && pid_of(sp) == TS_PID_PCR && (sp[7] & 0x20) && sp[8] >= 7 && (sp[9] & 0x10))
            pcr_at = sp;
    }
    std::vector<uint8_t> b_head(head.t);
    const uint32_t cut_atc = get32(at_cut.data()) & 0x3fffffffu;
    for (uint32_t i = 0; i < head.packets; ++i) {
        uint8_t* sp = b_head.data() + size_t(i) * SOURCE_PACKET;
        // The last head packet arrives one step before the cut's packet and the first head.packets
        // steps before it. A result below zero wraps and is masked when written.
        const uint32_t atc = cut_atc - (head.packets - i) * step;
        if (i < 3)
            std::memcpy(sp, tables.data() + size_t(i) * SOURCE_PACKET, SOURCE_PACKET), put32(sp, atc & 0x3fffffffu);
        else if (i == 3 && pcr_at)
            pcr_before(sp, pcr_at, atc);
        else
            null_packet(sp, atc);
    }
    // The card: the split first, which leaves the clip whole when it fails.
    if (ff_rename(name, a) != 0) {
        printk("edtmgr_avchd_divide(): cannot rename %s", what);
        return -1;
    }
    // On failure the clip gets its own name back, undoing the rename.
    if (ff_divide(a, b, split_at) != 0) {
        printk("divide error");
        ff_rename(a, name);
        return -1;
    }
    bool ok = true;
    {
        file_ptr f(ff_fopen(a, u"r+"));
        // After the split A ends at split_at. The tail brings it back to cut_at and the padding
        // follows directly.
        ok = f && write_at(f.get(), split_at, a_tail.data(), uint32_t(a_tail.size())) &&
             write_at(f.get(), cut_at, a_pad.data(), uint32_t(a_pad.size())) && ff_fsync(f.get()) >= 0;
    }
    // Nothing is inserted when the r bytes already form enough whole packets. This must precede
    // the head, whose t bytes cover the new clusters and the r old bytes behind them.
    ok = ok && (head.k == 0 || ff_cinsert(b, 0, head.k * cluster) == 0);
    if (ok) {
        file_ptr f(ff_fopen(b, u"r+"));
        ok = f && write_at(f.get(), 0, b_head.data(), head.t) &&
             write_at(f.get(), uint64_t(b_packets) * SOURCE_PACKET, b_pad.data(), uint32_t(b_pad.size())) &&
             ff_fsync(f.get()) >= 0;
    }
    // Part A goes on under the clip's own names, so that whatever refers to the clip finds its
    // first part.
    ok = ok && write_file(a_cpi, a_info) && write_file(b_cpi, b_info) && ff_remove(cpi_name) == 0 &&
         ff_rename(a_cpi, cpi_name) == 0 && ff_rename(a, name) == 0;
    if (!ok) {
        printk("divide error");
        return -1;
    }
    printk("edtmgr_avchd_divide(): %s divided at packet %u (entry %u)", what, unsigned(cut.spn), unsigned(cut.fine_index));
    if (divided) {
        // The first stream of the program is the video: its coding type, then format and rate.
        const uint8_t* video = src.data() + CLPI_PROGINFO_AT + CLPI_VIDEO_CODING_AT;
        *divided = {in45, split45, video[0] == 0x1b ? uint32_t(video[1] >> 4) : 0};
    }
    return 0;
}
