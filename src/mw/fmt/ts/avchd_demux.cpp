// The AVCHD demuxer's module front: the instance, the clip's open and close, the reading of the
// clip information file and of the clip's tracks at the first process call, and the process
// operation that turns each mode into work for the searches and the walkers.
#include "src/mw/fmt/ts/avchd_demux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_demux_module.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_demux_io.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_services.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

using module_t = fmt_demux_module_t<fmt_avchddemux_ctx_t>;
// Holds the demuxer's instances: open claims one, later calls find it again through
// g_avchddemux.of(ctx), and close gives it back.
module_t g_avchddemux;
constexpr const char* TAG = "avchddemux";

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }

// Each byte is widened before its shift, so a top byte of 0x80 or more stays out of a sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// ---- the clip information file ----

// The recording parameters the muxer keeps in the 32 bytes before SequenceInfo.
void read_rec_params(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, const uint8_t* r)
{
    // All multi-byte fields are big-endian and unaligned. Bytes 11 to 14 and the tail from 27 on
    // are passed over.
    mv->M = r[0];
    mv->N = r[1];
    mv->gop_phase = r[2];
    mv->idr_interval = be32(r + 3);
    mv->brate = be32(r + 7);
    c->reserved1 = be32(r + 15);
    mv->vcfno = be32(r + 19);
    mv->acfno = be32(r + 23);
}

struct video_code_t {
    uint16_t w, h, mode;
};
// Indexed by the 4-bit video format code. Entry 0 is never used, as the caller admits codes 1 to 7
// only. Mode 2 means field pictures, and process doubles its frame counts for it.
constexpr video_code_t VIDEO_FORMATS[8] = {{0, 0, 0},      {720, 480, 2},  {720, 576, 2},  {720, 480, 1},
                                           {1440, 1080, 2}, {1280, 720, 1}, {1440, 1080, 2}, {720, 576, 1}};

// Codes without a case here leave the movie's field as it was. For video the picture values are
// provisional, because parse_sps replaces them when the stream brings a valid SPS.
void read_stream_coding(fmt_movie_t* mv, uint8_t type, const uint8_t* b)
{
    if (type == 0x1b) {
        const uint32_t vf = b[0] >> 4, fr = b[0] & 0x0f, ar = b[1] >> 4;
        if (vf >= 1 && vf <= 7) {
            mv->width = VIDEO_FORMATS[vf].w;
            mv->height = VIDEO_FORMATS[vf].h;
            mv->mode = VIDEO_FORMATS[vf].mode;
        }
        // A picture lasts vscale / vrate seconds: code 4 gives 6006 / 180000, which load_clpi
        // turns into 3003 ticks of 90 kHz.
        if (fr == 1 || fr == 4 || fr == 7) {
            mv->vrate = 180000;
            mv->vscale = fr == 1 ? 7007 : fr == 4 ? 6006 : 3003;
        }
        if (ar == 2)
            mv->ar_x = 4, mv->ar_y = 3;
        else if (ar == 3)
            mv->ar_x = 16, mv->ar_y = 9;
    } else if (type == 0x81 || type == 0x80) {
        mv->atype = type == 0x81 ? FMT_ATYPE_AC3 : FMT_ATYPE_PCM;
        // One byte carries both codes, the channel layout in the high nibble and the sampling rate
        // in the low one: 0x31 is two channels at 48000.
        const uint32_t pt = b[0] >> 4, sf = b[0] & 0x0f;
        if (pt == 1 || pt == 3 || pt == 6)
            mv->channels = pt == 1 ? 1 : pt == 3 ? 2 : 6;
        if (sf == 1 || sf == 4 || sf == 5)
            mv->srate = sf == 1 ? 48000 : sf == 4 ? 96000 : 192000;
    }
}

// The CPI's EP-map heads: each sequence's counts and table offsets, all within the file.
bool read_cpi(avchddemux_file_t& f, fmt_avchddemux_ctx_t* c, uint32_t at)
{
    uint8_t h[8];
    // Cleared first and set again only after every entry has passed, so a damaged map leaves no
    // half-read sequences counted.
    c->fine_total = 0;
    c->ep_n = 0;
    if (!f.read_at(at, 4, h))
        return false;
    const uint32_t len = be32(h);
    // A CPI of zero length is a clip without an EP map, which is accepted with no entries.
    if (len == 0)
        return true;
    // The sum is taken in 64 bits because a large length from the file would wrap 32 and pass the
    // test.
    if (uint64_t(at) + 4 + len > f.length() || !f.read_at(at + 4, 4, h))
        return false;
    const uint32_t n = h[3];
    const uint32_t map = at + 6; // EP_map(): the offsets count from here
    // The count comes from the file and indexes the fixed array c->ep below.
    if (n > AVCHDDEMUX_STC_MAX)
        return false;
    uint32_t total = 0;
    for (uint32_t k = 0; k < n; ++k) {
        uint8_t e[12];
        if (!f.read_at(at + 8 + 12 * k, 12, e))
            return false;
        // Bytes 2 to 7 form one 48-bit word: the fine count is its low 18 bits and the coarse
        // count the 16 bits above. Bytes 00 00 00 0C 00 32 give 0xC0032, so 3 coarse and 50 fine
        // entries.
        const uint64_t w = uint64_t(be16(e + 2)) << 32 | be32(e + 4);
        avchddemux_epseq_t& s = c->ep[k];
        s.coarse_n = uint32_t(w >> 18) & 0xffff;
        s.fine_n = uint32_t(w) & 0x3ffff;
        const uint32_t start = map + be32(e + 8);
        uint8_t fs[4];
        if (!f.read_at(start, 4, fs))
            return false;
        // The sequence's block opens with a 4-byte offset to its fine table, counted from the
        // block's start; the 8-byte coarse entries follow that word directly.
        s.coarse_at = start + 4;
        s.fine_at = start + be32(fs);
        // Tables that would reach past the file, or overlap backwards, are a damaged map.
        if (uint64_t(s.coarse_at) + uint64_t(s.coarse_n) * 8 > f.length() ||
            uint64_t(s.fine_at) + uint64_t(s.fine_n) * 4 > f.length() || (s.fine_n && !s.coarse_n))
            return false;
        // Fine entries are numbered across the whole clip: sequences of 50 and 30 entries start at
        // 0 and 50, for a total of 80. The searches' entry indices count the same way.
        s.first = total;
        total += s.fine_n;
    }
    c->ep_n = n;
    c->fine_total = total;
    return true;
}

// Reads the sections in turn through the offsets in the header. Any failure sets mv->err and
// returns -1 with loaded still 0; values already stored in the movie stay there.
int load_clpi(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c)
{
    avchddemux_file_t f(mv->p_idx, c->clpi_name);
    const auto fail = [&](const char* what) {
        printk("fmt_avchddemux_load_clpi: %s", what);
        mv->err = 1;
        return -1;
    };
    uint8_t h[40];
    if (!f.read_at(0, 40, h))
        return fail("no header");
    // SequenceInfo, ProgramInfo and CPI are found by these offsets, while ClipInfo sits at the
    // fixed offset 40.
    const uint32_t seq_at = be32(h + 8), prog_at = be32(h + 12), cpi_at = be32(h + 16);
    uint8_t ci[20];
    if (!f.read_at(40, 20, ci))
        return fail("no ClipInfo");
    if (ci[6] != 1)
        return fail("Clip_stream_type is not 1");
    c->ts_rate = be32(ci + 12) * 8;
    c->end_pkt = be32(ci + 16);
    uint8_t r[32];
    // The lower bound keeps seq_at - 32 from wrapping below zero.
    if (seq_at < 32 || !f.read_at(seq_at - 32, 32, r))
        return fail("no recording parameters");
    read_rec_params(mv, c, r);
    // SequenceInfo: the STC sequences.
    uint8_t s[12];
    if (!f.read_at(seq_at, 12, s))
        return fail("no SequenceInfo");
    const uint32_t stc_n = s[10];
    // At least one sequence is required, and the upper bound protects the fixed array c->stc.
    if (stc_n == 0 || stc_n > AVCHDDEMUX_STC_MAX)
        return fail("STC sequences out of range");
    c->stc_n = stc_n;
    for (uint32_t k = 0; k < stc_n; ++k) {
        uint8_t e[14];
        if (!f.read_at(seq_at + 12 + 14 * k, 14, e))
            return fail("STC sequence past the file");
        // The 45 kHz start is widened before it is doubled, since the 90 kHz value can need 33
        // bits.
        c->stc[k] = {be32(e + 2), be32(e + 6), be32(e + 10), uint64_t(be32(e + 6)) * 2};
        mv->pktcnt = c->stc[k].spn;
        // After the loop pts_off holds the start of the last sequence. pktcnt is set back to 0 at
        // the end of the load.
        mv->pts_off = c->stc[k].start90;
    }
    // ProgramInfo: the streams' coding.
    uint8_t pi[14];
    if (!f.read_at(prog_at, 14, pi))
        return fail("no ProgramInfo");
    const uint32_t streams = pi[12];
    uint32_t at = prog_at + 14;
    for (uint32_t k = 0; k < streams; ++k) {
        uint8_t e[24];
        if (!f.read_at(at, 24, e))
            return fail("stream past the file");
        read_stream_coding(mv, e[3], e + 4);
        // e[2] counts the bytes after itself, so the step adds the two bytes before it and the
        // length byte: a length of 21 moves on by 24.
        at += 3u + e[2];
    }
    if (!read_cpi(f, c, cpi_at))
        return fail("EP map out of range");
    c->cpi_at = cpi_at;
    c->loaded = 1;
    mv->pktcnt = 0;
    mv->feed_state = 0;
    // A picture's length in 90 kHz ticks, or 0 while no frame rate is known. first_call works it
    // out again after the stream's own timing has been read.
    c->vdur = mv->vrate ? mv->vscale * 90000.0 / mv->vrate : 0.0;
    return 0;
}

// ---- the tracks ----

constexpr uint32_t GATHER = 1000;

// The program map's entries: the sound's type and the extra tracks, bounded by the section.
bool read_pmt(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, const avchddemux_packet_t& p)
{
    // Each early false return comes before anything is stored, so find_tracks can try again with a
    // later program map packet.
    const uint8_t* s = p.b + p.pay;
    uint32_t n = p.pay_len;
    // The payload's first byte tells how many bytes to skip before the table, and at least one
    // byte must remain after the skip.
    if (n < 1 || 1u + s[0] >= n)
        return false;
    n -= 1u + s[0];
    s += 1u + s[0];
    if (n < 12 || s[0] != 0x02)
        return false;
    // The section's length counts from after its first three bytes. It is cut to this packet's
    // payload, so a map that continues in another packet is read only as far as it goes here.
    const uint32_t end = std::min<uint32_t>((uint32_t(s[1] & 0x0f) << 8 | s[2]) + 3, n);
    if (end < 16)
        return false;
    const uint32_t sec_end = end - 4; // the CRC
    // The stream entries start after the 12-byte head and the program descriptors, whose length is
    // its last 12 bits.
    uint32_t at = 12 + (uint32_t(s[10] & 0x0f) << 8 | s[11]);
    bool video_seen = false, audio_seen = false;
    while (at + 5 <= sec_end) {
        const uint8_t type = s[at];
        const uint16_t pid = uint16_t((s[at + 1] & 0x1f) << 8 | s[at + 2]);
        const uint32_t es = uint32_t(s[at + 3] & 0x0f) << 8 | s[at + 4];
        // An entry whose descriptors overrun the section ends the walk, and the entries before it
        // keep their effect.
        if (at + 5 + es > sec_end)
            break;
        if (!video_seen && type == 0x1b) {
            // Only the first 0x1b entry is the video. The next entry is taken as the sound, and if
            // a sound entry comes first, video_seen is set with it, so a later 0x1b counts as an
            // extra track.
            video_seen = true;
        } else if (!audio_seen) {
            video_seen = audio_seen = true;
            if (type == 0x81)
                mv->atype = FMT_ATYPE_AC3;
            else if (type == 0x0f)
                mv->atype = FMT_ATYPE_AAC;
            else if (type == 0x80)
                mv->atype = FMT_ATYPE_PCM;
            else {
                mv->atype = FMT_ATYPE_NONE;
                mv->srate = 1;
                // The offset is not advanced, so the same entry comes round again and, with
                // audio_seen now set, lands in the extra-track branch.
                continue; // this entry is the first extra track
            }
        } else if (c->ntracks < AVCHDDEMUX_TRACKS) {
            tsdemux_track_t& t = c->tracks[c->ntracks++];
            t = tsdemux_track_t{};
            t.pid = pid;
            // Ten descriptor bytes are enough for the four bytes read after the first two to lie
            // inside the entry.
            if (type != 0x90 && type != 0x91 && es >= 10)
                t.tick = be32(s + at + 5 + 2) / 300;
        } else {
            printk("track's amount is run out of define");
            break;
        }
        at += 5 + es;
    }
    if (!audio_seen) {
        mv->atype = FMT_ATYPE_NONE;
        mv->srate = 1;
    }
    mv->misc_n = uint8_t(c->ntracks);
    return true;
}

// Overrides the clip information's picture values with those of the stream's own headers. Without
// a valid SPS it returns early and the clip information's values stand.
void parse_sps(fmt_movie_t* mv, uint8_t* buf, uint32_t len)
{
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_info_t slice{};
    uint8_t sgid[8];
    // The parser needs room for the slice group ids; this scratch array lives only as long as the
    // call.
    pps.slice_group_id = sgid;
    pps.slice_group_id_size = sizeof sgid;
    uint32_t au = 0;
    fmt_h264_parse_nalus(buf, len, &sps, &pps, &slice, &au);
    if (!sps.valid)
        return;
    // Field coding is judged by the parsed slice, and it decides the mode as well as the height
    // and crop units below.
    const bool fields = slice.field_pic_flag != 0;
    mv->mode = fields ? 2 : 1;
    mv->width = (sps.pic_width_in_mbs_minus1 + 1) * 16;
    mv->cabac = pps.entropy_coding_mode_flag;
    // A map unit is 16 lines, or 32 with field pictures: 34 units give 1088 lines, and a bottom
    // crop of 2 takes 8 off for 1080.
    const uint32_t h = (sps.pic_height_in_map_units_minus1 + 1) * (fields ? 32 : 16);
    const uint32_t crop = sps.frame_crop_bottom_offset * (fields ? 4 : 2);
    mv->height = h > crop ? h - crop : h;
    // The stream's own timing, where it has one, over the clip information's frame-rate code: a
    // clip recorded on a 90 kHz tick base carries the code of twice its rate.
    if (sps.timing_info_present_flag && sps.num_units_in_tick && sps.time_scale) {
        mv->vrate = 180000;
        // A picture is taken as two ticks, so 1001 over 60000 gives 6006. The product is formed in
        // 64 bits because it passes 32 once the tick count exceeds 11930.
        mv->vscale = uint32_t(360000ull * sps.num_units_in_tick / sps.time_scale);
    }
}

// The program map and the first video packets, from the clip's start; a clip too short for them
// ends the discovery at its last packet with the error flag.
void find_tracks(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c)
{
    uint8_t gather[GATHER];
    uint32_t glen = 0, vpkts = 0;
    bool pmt = false, vaf = false;
    avchddemux_packet_t p;
    for (uint32_t k = 0;; ++k) {
        // k alone drives the search, so mv->pktcnt is not used as its cursor. end_pkt must already
        // be cut to the file's size, which first_call does beforehand.
        if (k >= c->end_pkt || !avchddemux_read_packet(mv, c, k, p)) {
            printk("fmt_avchddemux_find_tracks: the clip ends before its program map and pictures");
            mv->err = 1;
            return;
        }
        if (!p.sync) {
            mv->err = 1;
            return;
        }
        if (p.pid == TS_PID_PMT && !pmt) {
            // A program map packet with an adaptation field is not parsed as a table: one byte of
            // the field may settle the sound type, other values leave it alone, and the map counts
            // as found either way.
            if (p.afc & 2) {
                const uint8_t a = p.b[8 + 3];
                if (a == 0x43 || a == 0x3b)
                    mv->atype = FMT_ATYPE_AC3;
                else if (a == 0x30 || a == 0x28)
                    mv->atype = FMT_ATYPE_NONE;
                pmt = true;
            } else if (p.pusi) {
                // A map that could not be read leaves pmt false, so the search goes on to the next
                // one.
                pmt = read_pmt(mv, c, p);
            }
        } else if (p.pid == TS_PID_VIDEO && vpkts < 5 && p.pay_len) {
            uint32_t off = p.pay;
            if (p.pusi) {
                // The PES header must end inside this packet, as the elementary stream is gathered
                // from behind it. A packet whose header runs further is left out and not counted.
                if (p.pay_len < 9 || off + 9 + p.b[off + 8] > AVCHD_SP)
                    continue;
                off += 9 + p.b[off + 8];
            }
            // Five packets carry at most 184 payload bytes each, 920 in all, so they fit the
            // buffer; the second bound holds the copy to it in any case.
            const uint32_t n = std::min<uint32_t>(AVCHD_SP - off, GATHER - glen);
            std::memcpy(gather + glen, p.b + off, n);
            glen += n;
            ++vpkts;
            // A video packet with an adaptation field ends the gathering early, once the program
            // map is there too.
            vaf = vaf || (p.afc & 2);
        }
        if (pmt && (vpkts >= 5 || vaf))
            break;
    }
    parse_sps(mv, gather, glen);
}

// The length of one audio frame in 90 kHz ticks, 0 without sound or rate. At 48000 Hz, AC-3 with
// 1536 samples gives 2880, AAC with 1024 gives 1920, and PCM in units of 240 samples gives 450.
double audio_duration(const fmt_movie_t* mv)
{
    if (mv->srate == 0)
        return 0.0;
    switch (mv->atype) {
    case FMT_ATYPE_AC3: return double(138240000u / mv->srate);
    case FMT_ATYPE_AAC: return double(92160000u / mv->srate);
    // The rate is divided by 240 first, so a rate below 240 would make the divisor zero.
    case FMT_ATYPE_PCM: return mv->srate >= 240 ? double(90000u / (mv->srate / 240)) : 0.0;
    default: return 0.0;
    }
}

// The recording's start: the clip's last change (its FAT time stamp) less the clip's length.
void start_text(fmt_movie_t* mv, const fmt_avchddemux_ctx_t* c)
{
    ff_stat_t st{};
    if (ff_fstat(mv->fname, &st) != 0)
        return;
    const uint16_t date = st.times[2], time = st.times[3];
    rtc_tm_t tm{};
    // FAT packs hours, minutes and half seconds into 5, 6 and 5 bits: 0x645C unpacks to 12:34:56.
    tm.sec = 2 * (time & 0x1f);
    tm.min = time >> 5 & 0x3f;
    tm.hour = time >> 11;
    tm.mday = date & 0x1f;
    // The month counts from 0 in rtc_tm_t and from 1 in the stamp, hence the 1 added back for the
    // text.
    tm.mon = (date >> 5 & 0x0f) - 1;
    tm.year = 1980 + (date >> 9);
    // A stamp that is no valid time leaves both texts untouched.
    if (rtc_check_tm(&tm) != 0)
        return;
    const rtc_time_t end = rtc_tm_to_sec(&tm);
    // Pictures times their length, in whole seconds: 1800 pictures of 3003 ticks are 60.06 s,
    // taken as 60.
    const auto length = rtc_time_t(uint32_t(mv->vcfno * c->vdur / 90000.0));
    const rtc_time_t start = end > length ? end - length : 0;
    rtc_tm_t s{};
    rtc_gmtime_r(&start, &s);
    std::snprintf(mv->date_text, sizeof mv->date_text, "%.4d-%.2d-%.2d ", int(s.year), int(s.mon + 1), int(s.mday));
    std::snprintf(mv->time_text, sizeof mv->time_text, "%.2d:%.2d:%.2d ", int(s.hour), int(s.min), int(s.sec));
}

// Runs from the first process call, so open stays short. The order matters: the clip information
// gives end_pkt for find_tracks, which settles the picture and sound rates that the durations, the
// limit and the start time are worked out from.
int first_call(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c)
{
    if (load_clpi(mv, c) < 0)
        return -1;
    // The default, which parse_sps replaces when it finds a valid SPS.
    mv->cabac = 1;
    // The clip's packets: the count the clip information gives, never beyond the file.
    c->end_pkt = std::min(c->end_pkt, mv->fsize / AVCHD_SP);
    find_tracks(mv, c);
    if (mv->err)
        return -1;
    // Worked out anew because parse_sps may have changed vrate and vscale since load_clpi.
    c->vdur = mv->vrate ? mv->vscale * 90000.0 / mv->vrate : 0.0;
    // The clip's length in milliseconds, as the file information reports it.
    mv->limit = uint32_t(std::min(mv->vcfno * c->vdur / 90.0, 4294967295.0));
    start_text(mv, c);
    c->adur = audio_duration(mv);
    mv->adelta = c->adur;
    mv->vdelta = c->vdur;
    mv->parsed = mv->valid = 1;
    return c->vdur > 0 ? 0 : -1;
}

// ---- the module front ----

int avchddemux_init() { return g_avchddemux.init(TAG); }
int avchddemux_set(ctx_format_t*, uint32_t, mw_arg_t) { return g_avchddemux.refuse(); }
int avchddemux_get(ctx_format_t*, uint32_t, mw_arg_t) { return g_avchddemux.refuse(); }

// Claims an instance and opens the source, but reads nothing from the clip yet. Returns -1 if no
// instance can be had or the source does not open.
int avchddemux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    fmt_avchddemux_ctx_t* c = g_avchddemux.claim(TAG);
    if (!c)
        return -1;
    ctx->inst = c;
    if (!mv->p_source.ops || mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"r") < 0) {
        printk("AVCHDDEMUX open(): cannot open real file %s", fmt_demux_name(mv->fname));
        // The instance goes back: a clip that cannot be opened must not block the next one.
        g_avchddemux.release(c);
        ctx->inst = nullptr;
        return -1;
    }
    printk("AVCHDDEMUX open ");
    // The file service is asked for the clip information file's name; when it fails or gives an
    // empty name, the name is derived from the clip's own.
    if (VMP_dmf_get_cor_file(2, 2, mv->fname, reinterpret_cast<mw_arg_t>(c->clpi_name), FMT_NAME_CHARS) < 0 ||
        !c->clpi_name[0])
        avchd_clpi_name_of(mv->fname, c->clpi_name);
    c->clpi_name[FMT_NAME_CHARS - 1] = 0;
    mv->vno = mv->ano = mv->pktcnt = 0;
    mv->vpts = mv->vdts = mv->pts_off = 0;
    // A movie without sound gets the end stamp for its audio at once, the same value
    // FMT_OP_FEED_EOS sets.
    mv->adts = mv->atype == FMT_ATYPE_NONE ? MAX_TIMESTAMP : 0;
    const int64_t len = mv->p_source.ops->get_length(mv->p_source.ctx);
    // A failed length query counts as an empty file. That makes end_pkt 0, and the first process
    // call then ends with the error flag.
    mv->fsize = len < 0 ? 0 : uint32_t(std::min<int64_t>(len, 0xffffffff));
    mv->feed_state = 0;
    mv->err = mv->parsed = mv->valid = 0;
    c->video_reached = 1;
    c->tbl_at_end = 1;
    c->restart = 1;
    c->aud_len = 6;
    printk("p_movie->vdts_off=%lld", (long long)mv->vdts_off);
    printk("vcfno = %d", int(mv->vcfno));
    return 0;
}

int avchddemux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    if (mv->p_source.ops)
        mv->p_source.ops->close(mv->p_source.ctx);
    printk("CLOSE %s", fmt_demux_name(mv->fname));
    // The packet-count table hangs on the instance, so it is freed before the instance goes back.
    if (auto* c = g_avchddemux.of(ctx)) {
        fmt_avchddemux_release_table(c);
        g_avchddemux.release(c);
    }
    ctx->inst = nullptr;
    return 0;
}

// The stream's time for a play time t.
uint64_t stream_time(const fmt_movie_t* mv, const fmt_avchddemux_ctx_t* c, uint64_t t)
{
    // Uses the start of the current STC sequence, so the result depends on stc_cur. With t 90000,
    // a start of 54000, pictures of 3003 and no vdts_off the result is 140997; a negative one
    // becomes 0.
    const double start = c->stc_n ? double(c->stc[c->stc_cur].start90) : 0.0;
    const double v = double(t) + start - c->vdur - double(mv->vdts_off);
    return v > 0 ? uint64_t(v) : 0;
}

void seek(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint64_t t, bool forward)
{
    c->iframe_vno = c->requery = c->idr_mark = 0;
    mv->pts_off = t;
    if (forward)
        printk("p_movie->pts_off = %lld", (long long)t);
    else
        printk("p_movie->pts_off=%d", int(t));
    // Must come before the search, which moves stc_cur to the sequence it finds.
    const uint64_t target = stream_time(mv, c, t);
    printk("real p_movie->pts_off = %lld", (long long)target);
    const uint32_t r = fmt_avchddemux_time_search(mv, target, c);
    // Saved here because the field is cleared further down, while the picture number still depends
    // on it.
    const uint8_t g = c->gop_probe;
    c->iidr_cnt = forward ? r : r + 1;
    avchddemux_packet_t p;
    // The picture number below rests on vpts, so the PES header at the found packet is read first.
    // If no video PES starts there, vpts keeps its earlier value.
    if (avchddemux_read_packet(mv, c, mv->pktcnt, p) && p.sync && p.pid == TS_PID_VIDEO && p.pusi)
        fmt_avchddemux_get_pts_dts(mv, 1, c, p.b + p.pay, p.pay_len);
    printk("after resume p_movie->vpts = %lld", (long long)mv->vpts);
    printk("after resume p_movie->pktcnt = %d", int(mv->pktcnt));
    const double rel = double(mv->vpts > mv->vdts_off ? mv->vpts - mv->vdts_off : 0);
    int64_t vno = c->vdur > 0 ? int64_t(rel / c->vdur) : 0;
    const int64_t M = mv->M;
    if (forward) {
        // Corrects the number derived from the presentation time by the reference distance M. With
        // M 3 and number 30 it becomes 27, or 29 when the GOP probe was set; negative results are
        // raised to 0 below.
        vno = g == 0 ? vno - M : (vno ? vno - M + 2 : vno);
        c->stc_last_search = c->stc_cur;
        // Audio frames count from the sound's own offset, and a time before it or an unknown frame
        // length gives 0.
        mv->ano = c->adur > 0 && t > mv->adts_off ? uint32_t(double(t - mv->adts_off) / c->adur) : 0;
        if (mv->feed_state >= mv->N)
            mv->feed_state = 0;
    } else {
        // Backward, M 3 and number 30 give 28 both with a probe of 0 and with a probe of 1.
        vno = g == 0 ? vno - M + 1 : (vno > M ? vno + (1 - M) * g : vno);
    }
    mv->vno = uint32_t(std::max<int64_t>(vno, 0));
    c->iframe_vno = mv->vno;
    c->frame_limit = mv->vno + mv->N + mv->M - 1;
    c->gop_probe = 0;
    // A picture or audio frame left half fed belongs to the old position and is dropped.
    c->frame_bytes = c->audio_bytes = 0;
    c->audio_open = 0;
    c->restart = 1;
    c->video_cur = c->audio_cur = mv->pktcnt;
    c->video_reached = 0;
    // The packet-count table's window was the old position's: the next scan builds its own
    // around the picture found.
    c->tbl_count = c->tbl_cursor = c->tbl_at_end = 0;
    c->window_bound = c->iidr_cnt;
    // After an end of stream the stamp is MAX_TIMESTAMP, so a seek from there needs a usable one
    // again; the audio stamp is reset likewise when there is sound.
    if (mv->vdts == MAX_TIMESTAMP || mv->vdts == 0)
        mv->vdts = mv->vdts_off;
    if (mv->atype != FMT_ATYPE_NONE)
        mv->adts = 0;
    printk("p_fmt_avchddemux_ctx->iidr_cnt = %d", int(c->iidr_cnt));
}

// The packet-count table ready for trick play at speed s.
void prepare_scan(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t s, bool forward)
{
    // Zeros from the clip information are raised to 1, so the speed limits below never collapse to
    // 0.
    const uint32_t N = std::max<uint32_t>(mv->N, 1), idr = std::max<uint32_t>(mv->idr_interval, 1);
    if (forward) {
        // With N 15 and an IDR interval of 2, speed 15 and speeds from 30 up build the table;
        // speed 20 leaves it as it is. An existing table is kept while feed_state lies between 2
        // and N.
        if ((!c->table || mv->feed_state > N || mv->feed_state < 2) && (s == N || s >= N * idr)) {
            c->frame_bytes = 0; // a picture of normal play left open is not part of the scan
            fmt_avchddemux_build_fw_pktcnt_table(mv, fmt_avchddemux_table_bytes(c->fine_total), c);
        }
        return;
    }
    if (!c->table || mv->feed_state < N || c->window_bound + c->tbl_cursor < c->iidr_cnt) {
        c->gop_probe = 0;
        c->frame_bytes = 0;
        // A long clip's backward window reaches back from the current picture only.
        const uint32_t entries = uint64_t(c->fine_total) * 4 > AVCHDDEMUX_TABLE_BYTES ? c->iidr_cnt : c->fine_total;
        fmt_avchddemux_build_bw_pktcnt_table(mv, fmt_avchddemux_table_bytes(entries), c);
        c->stc_start = c->stc_n && mv->pktcnt == c->stc[c->stc_cur].spn ? uint8_t(mv->pktcnt) : 0;
        // The entry index steps back by one and stops at 0 instead of wrapping.
        c->iidr_cnt -= std::min<uint32_t>(c->iidr_cnt, 1);
    }
}

int avchddemux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t a, mw_arg_t b)
{
    if (!ctx || !ctx->rec)
        return 0;
    fmt_avchddemux_ctx_t* c = g_avchddemux.of(ctx);
    if (!c)
        return 0;
    fmt_movie_t* mv = movie_of(ctx);
    // The clip is read once, here. A failure also sets loaded, so later calls do not try again,
    // and the test below turns them away while the movie is unparsed.
    if (!c->loaded) {
        if (mv->err || first_call(mv, c) < 0) {
            mv->err = 1;
            c->loaded = 1;
            return 0;
        }
    }
    if (mv->err && !mv->parsed)
        return 0;
    // The 64-bit argument arrives in two halves, a low and b high. Narrowing each to 32 bits first
    // keeps a sign out of the upper half.
    const uint64_t arg = uint64_t(uint32_t(a)) | uint64_t(uint32_t(b)) << 32;
    // With field pictures the callers get their counts in fields, twice the frames fed.
    const int fields = mv->mode == 2 ? 2 : 1;
    switch (mode) {
    // Feeds one IDR picture between paddings of the video bits, then puts all positions back to 0
    // and sets restart, so that play begins afresh.
    case FMT_OP_THUMB: {
        c->restart = 0;
        mv->pts_off = arg;
        if (arg == 0) {
            mv->pktcnt = 0;
        } else {
            mv->pts_off = stream_time(mv, c, arg);
            c->iidr_cnt = fmt_avchddemux_time_search(mv, mv->pts_off, c);
        }
        fmt_pad_bits_wp(int(mv->vbits), 32);
        // Packet 0 means no search result, and the first STC sequence's packet is used instead.
        c->video_cur = mv->pktcnt ? mv->pktcnt : (c->stc_n ? c->stc[0].spn : 0);
        c->frame_bytes = 0;
        fmt_avchddemux_feed_idr(mv, 1, c);
        fmt_pad_bits_wp(int(mv->vbits), 32);
        c->video_cur = c->audio_cur = mv->pktcnt = 0;
        c->restart = 1;
        return 0;
    }
    case FMT_OP_FORWARD: {
        const int r = fmt_avchddemux_feed(mv, uint32_t(arg), c);
        mv->feed_state = 0;
        return r * fields;
    }
    case FMT_OP_AUDIO_FROM:
        mv->feed_state = 0;
        fmt_avchddemux_resume_audio(mv, stream_time(mv, c, arg), arg, c);
        c->video_reached = 0;
        c->audio_bytes = 0;
        return 0;
    case AVCHDDEMUX_SYNC_FWD:
    case AVCHDDEMUX_SYNC_BWD:
        // Lines the table up with the packet play has reached, so that a following scan goes on
        // from there. Without a usable table only the read positions are taken over.
        if (mode == AVCHDDEMUX_SYNC_FWD) {
            if (mv->feed_state < 2 || !c->table) {
                if (mv->feed_state == 0)
                    mv->feed_state = 1;
            } else {
                uint32_t i = 0;
                // If the packet is not in the table, the cursor ends at tbl_count, behind the last
                // entry.
                while (i < c->tbl_count && c->table[i] != mv->pktcnt)
                    ++i;
                c->tbl_cursor = i;
            }
        } else if (mv->feed_state >= mv->N && c->table) {
            uint32_t i = 0;
            while (i < c->tbl_cursor && i < c->table_cap && c->table[i] != mv->pktcnt)
                ++i;
            // The window is cut to end at the current picture, never beyond the table's capacity.
            c->tbl_count = std::min(i + 1, c->table_cap);
            if (c->iidr_cnt <= c->window_bound + c->tbl_count)
                c->iidr_cnt = c->window_bound + c->tbl_count - 1;
        }
        c->iframe_vno = mv->vno;
        c->video_cur = c->audio_cur = mv->pktcnt;
        c->stc_start = 0;
        return 0;
    case FMT_OP_SEEK_FWD:
    case FMT_OP_SEEK_BWD:
        seek(mv, c, arg, mode == FMT_OP_SEEK_FWD);
        return 0;
    case FMT_OP_FEED_EOS:
        // The end-of-sequence NAL is put in once at most, and only with room for it; the end
        // stamps below are set either way.
        if (!fmt_avchddemux_ends_with_eos(mv) && iavobj_query_bits_space(int(mv->vbits)) > int32_t(FMT_EOS_NAL_BYTES))
            fmt_put_eos_nal(mv);
        mv->vdts = mv->adts = MAX_TIMESTAMP;
        printk("FMT_OP_FEED_EOS");
        return 0;
    case AVCHDDEMUX_COPY_VIDEO_INFO: {
        // The argument is a pointer to another movie here; null copies nothing.
        const auto* src = reinterpret_cast<const fmt_movie_t*>(a);
        if (src) {
            mv->mode = src->mode;
            mv->width = src->width;
            mv->cabac = src->cabac;
            mv->height = src->height;
        }
        return 0;
    }
    default: break;
    }
    // A scan mode packs the direction in the high half and the speed in the low: 0x1000F is
    // forward at 15. Speed 0 matches neither direction and returns 0.
    const uint32_t s = mode & 0xffff;
    if ((mode & 0xffff0000u) == AVCHDDEMUX_SCAN_FWD && s) {
        // The table must be ready before the walker runs, as both work on the same instance.
        prepare_scan(mv, c, s, true);
        return fmt_avchddemux_forward(mv, uint32_t(arg), s, c) * fields;
    }
    if ((mode & 0xffff0000u) == AVCHDDEMUX_SCAN_BWD && s) {
        prepare_scan(mv, c, s, false);
        return fmt_avchddemux_backward(mv, uint32_t(arg), s, c) * fields;
    }
    return 0;
}

int avchddemux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const auto* name = reinterpret_cast<const char16_t*>(arg);
        if (!name)
            return -1;
        const char16_t* e = fmt_get_extension(name);
        if (!e || !e[0])
            return -1;
        // fmt_snd_ext_is gives 0 for a match, and this call likewise answers 0 for a name it
        // accepts.
        return fmt_snd_ext_is(name, u"M2TS") == 0 || fmt_snd_ext_is(name, u"MTS") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: return fmt_func_unknown("AVCHDDEMUX", "fmt_avchddemux_func", cmd);
    }
}

} // namespace

void fmt_avchddemux_forget() { g_avchddemux = module_t{}; }

// A process call without an earlier successful open finds no instance and returns 0; set and get
// refuse every request.
const mw_format_impl_t fmt_avchddemux = {
    .init = avchddemux_init, .set = avchddemux_set, .get = avchddemux_get, .open = avchddemux_open,
    .close = avchddemux_close, .process = avchddemux_process, .func = avchddemux_func,
};
