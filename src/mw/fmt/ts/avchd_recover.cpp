// The repair of an AVCHD clip a power loss cut off, from the state its muxer saved once per IDR
// period in the temporary index file.
//
// The order of the card's changes makes the repair safe to cut and run again: the clip is cut
// back to the kept packets, the end-of-stream and padding packets follow, the clip information is
// written, and the index file goes last. A repair cut anywhere finds the same saved state and a
// clip at least as long as the kept packets, so it reaches the same clip.
#include "src/mw/fmt/ts/avchd_recover.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/mw_stream.h"

namespace {

constexpr uint32_t COARSE_BYTES = 8, FINE_BYTES = 4;
constexpr uint32_t FINE_SPN_MASK = 0x1ffff;
// What the CPI's EP-map header can count.
constexpr uint32_t MAX_COARSE = 0xffff, MAX_FINE = 0x3ffff;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }

const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }

// The arrival-clock ticks (27 MHz) of one 188-byte packet at the recording rate.
uint32_t packet_step(uint32_t ts_rate) { return ts_rate ? uint32_t(188ull * 8 * 27000000 / ts_rate) : 0; }

// The end-of-stream packet (an H.264 end-of-stream unit behind stuffing on the video PID) or a
// null packet, behind its arrival stamp.
void eos_packet(uint8_t* p, uint32_t atc, uint32_t cc)
{
    put_be32(p, atc & 0x3fffffffu);
    uint8_t* t = p + 4;
    t[0] = 0x47, t[1] = 0x10, t[2] = 0x11, t[3] = uint8_t(0x30 | (cc & 0x0f));
    t[4] = 0xb2;
    t[5] = 0x00;
    std::memset(t + 6, 0xff, 177);
    const uint8_t eos[5] = {0, 0, 0, 1, 0x0a};
    std::memcpy(t + 183, eos, sizeof eos);
}
void null_packet(uint8_t* p, uint32_t atc)
{
    put_be32(p, atc & 0x3fffffffu);
    uint8_t* t = p + 4;
    t[0] = 0x47, t[1] = 0x1f, t[2] = 0xff, t[3] = 0x10;
    std::memset(t + 4, 0xff, TS_PAYLOAD);
}

// The saved EP entries read back from the index store: counts bounded by the CPI's fields and the
// region they were saved in; a store shorter than the counts fails its read.
bool read_entries(const fmt_movie_t* mv, const avchd_ep_t& ep, std::vector<uint8_t>& coarse, std::vector<uint8_t>& fine)
{
    const uint32_t C = ep.c_total, F = ep.f_total;
    if (C > MAX_COARSE || F > MAX_FINE || C > F || ep.fine_at < AVCHD_IDX_COARSE_AT + uint64_t(C) * COARSE_BYTES ||
        uint64_t(ep.fine_at) + uint64_t(F) * FINE_BYTES > 0x7fffffffu) {
        printk("fmt_avchd_recover(): saved EP map beyond its file (%u coarse, %u fine)", unsigned(C), unsigned(F));
        return false;
    }
    coarse.resize(size_t(C) * COARSE_BYTES);
    fine.resize(size_t(F) * FINE_BYTES);
    const mw_index_ops_t* io = idx_ops(mv);
    if ((C && io->read(idx_ctx(mv), AVCHD_IDX_COARSE_AT, uint32_t(coarse.size()), coarse.data()) < 0) ||
        (F && io->read(idx_ctx(mv), ep.fine_at, uint32_t(fine.size()), fine.data()) < 0)) {
        printk("fmt_avchd_recover(): saved EP map beyond its file (%u coarse, %u fine)", unsigned(C), unsigned(F));
        return false;
    }
    return true;
}

// The streams beside the picture whose last PES may be cut short at the kept end: the sound and
// the GPS tracks. The picture's own PES ends where its next I picture begins.
constexpr uint16_t SIDE_PIDS[] = {TS_PID_AUDIO, TS_GPS_PID, TS_GPS_PID + 1, TS_GPS_PID + 2, TS_GPS_PID + 3};
// How far back from the cut a side stream's last PES is looked for: longer than any PES of a
// sound frame or a GPS sample with the picture's packets between.
constexpr uint32_t SIDE_WINDOW = 2048;

uint32_t pid_of(const uint8_t* sp) { return uint32_t(sp[5] & 0x1f) << 8 | sp[6]; }
// The payload of a source packet: its start within the 192 bytes and its length (0: none).
uint32_t payload_at(const uint8_t* sp, uint32_t& n)
{
    const uint8_t afc = (sp[7] >> 4) & 3;
    uint32_t at = 8;
    if (afc & 2)
        at += 1 + uint32_t(sp[8]);
    n = (afc & 1) && at < AVCHD_SOURCE_PACKET ? AVCHD_SOURCE_PACKET - at : 0;
    return at;
}

// A side stream's PES that the cut leaves short is taken out of the clip: its packets become null
// packets (arrival stamps kept), so that no decoder meets a partial sound frame. Packets before
// keep are read from a bounded window; -1 when a read or write fails.
int drop_short_pes(ff_file_t* f, uint32_t keep)
{
    const uint32_t from = keep > SIDE_WINDOW ? keep - SIDE_WINDOW : 0;
    const uint32_t n = keep - from;
    if (n == 0)
        return 0;
    std::vector<uint8_t> w;
    w.resize(size_t(n) * AVCHD_SOURCE_PACKET);
    if (ff_fseek(f, int32_t(from * AVCHD_SOURCE_PACKET), 0) < 0 || ff_fread(w.data(), 1, uint32_t(w.size()), f) != int(w.size()))
        return -1;
    const auto sp = [&](uint32_t i) { return w.data() + size_t(i) * AVCHD_SOURCE_PACKET; };
    for (uint16_t pid : SIDE_PIDS) {
        uint32_t start = n;
        for (uint32_t i = n; i > 0; --i) {
            if (sp(i - 1)[4] == 0x47 && pid_of(sp(i - 1)) == pid && (sp(i - 1)[5] & 0x40)) {
                start = i - 1;
                break;
            }
        }
        if (start == n)
            continue;
        uint32_t len = 0;
        const uint32_t at = payload_at(sp(start), len);
        if (len < 6)
            continue;
        const uint8_t* pes = sp(start) + at;
        const uint32_t want = 6 + (uint32_t(pes[4]) << 8 | pes[5]);
        uint32_t have = 0;
        for (uint32_t i = start; i < n; ++i) {
            if (sp(i)[4] == 0x47 && pid_of(sp(i)) == pid) {
                uint32_t k = 0;
                payload_at(sp(i), k);
                have += k;
            }
        }
        if (want == 6 || have >= want)
            continue; // an unbounded PES, or a whole one
        for (uint32_t i = start; i < n; ++i) {
            if (sp(i)[4] != 0x47 || pid_of(sp(i)) != pid)
                continue;
            uint8_t* t = sp(i) + 4;
            t[0] = 0x47, t[1] = 0x1f, t[2] = 0xff, t[3] = 0x10;
            std::memset(t + 4, 0xff, TS_PAYLOAD);
            if (ff_fseek(f, int32_t((from + i) * AVCHD_SOURCE_PACKET), 0) < 0 ||
                ff_fwrite(sp(i), 1, AVCHD_SOURCE_PACKET, f) != int(AVCHD_SOURCE_PACKET))
                return -1;
        }
    }
    return 0;
}

// The clip's end written at packet keep: the end-of-stream packet and the null packets that fill
// the last aligned unit. The packets written.
int end_clip(ff_file_t* f, uint32_t keep, uint32_t cc, uint32_t last_atc, uint32_t step)
{
    const uint32_t total = (keep + 1 + AVCHD_UNIT_PACKETS - 1) / AVCHD_UNIT_PACKETS * AVCHD_UNIT_PACKETS;
    const uint32_t n = total - keep;
    std::vector<uint8_t> tail(size_t(n) * AVCHD_SOURCE_PACKET);
    uint32_t atc = last_atc + step;
    eos_packet(tail.data(), atc, cc + 1);
    for (uint32_t i = 1; i < n; ++i) {
        atc += step;
        null_packet(tail.data() + size_t(i) * AVCHD_SOURCE_PACKET, atc);
    }
    if (ff_fseek(f, int32_t(keep * AVCHD_SOURCE_PACKET), 0) < 0 ||
        ff_fwrite(tail.data(), 1, uint32_t(tail.size()), f) != int(tail.size()) || ff_fsync(f) < 0)
        return -1;
    return int(n);
}

} // namespace

int avchd_recover_plan(std::span<const uint8_t> coarse, std::span<const uint8_t> fine, uint32_t sync, uint32_t real,
                       avchd_repair_plan_t& out)
{
    out = {};
    const auto C = uint32_t(coarse.size() / COARSE_BYTES), F = uint32_t(fine.size() / FINE_BYTES);
    // The source packet of each fine entry, as far as the map is consistent.
    std::vector<uint32_t> spn;
    spn.reserve(F);
    uint32_t ci = 0;
    const auto ref_of = [&](uint32_t i) { return be32(coarse.data() + size_t(i) * COARSE_BYTES) >> 14; };
    const auto spn_of = [&](uint32_t i) { return be32(coarse.data() + size_t(i) * COARSE_BYTES + 4); };
    for (uint32_t j = 0; j < F && C > 0 && ref_of(0) == 0; ++j) {
        if (ci + 1 < C && ref_of(ci + 1) == j)
            ++ci;
        else if (ci + 1 < C && ref_of(ci + 1) < j)
            break; // a coarse entry pointing back
        const uint32_t low = be32(fine.data() + size_t(j) * FINE_BYTES) & FINE_SPN_MASK;
        // A coarse entry holds its first fine entry's whole packet number.
        if (ref_of(ci) == j && (spn_of(ci) & FINE_SPN_MASK) != low)
            break;
        const uint32_t s = (spn_of(ci) & ~FINE_SPN_MASK) | low;
        if (!spn.empty() && s <= spn.back())
            break;
        spn.push_back(s);
    }
    const auto V = uint32_t(spn.size());
    uint32_t k = 0;
    if (V == F && V > 0 && sync > 0 && sync - 1 > spn.back() && sync - 1 <= real) {
        out.keep = sync - 1;
        k = V;
    } else {
        // The last entry whose I picture starts inside the file closes the entries before it.
        k = V;
        while (k > 0 && spn[k - 1] > real)
            --k;
        if (k > 0) {
            out.keep = spn[k - 1];
            --k;
        }
    }
    if (k == 0)
        return -1;
    out.fine = k;
    for (uint32_t i = 0; i < C && ref_of(i) < k; ++i)
        out.coarse = i + 1;
    return 0;
}

int get_last_continuous_count(ff_file_t* f, uint32_t pid, uint32_t count, uint32_t& last_atc)
{
    uint8_t head[8];
    for (uint32_t n = count; n > 0; --n) {
        if (ff_fseek(f, int32_t((n - 1) * AVCHD_SOURCE_PACKET), 0) < 0 || ff_fread(head, 1, sizeof head, f) != 8)
            return -1;
        if (n == count)
            last_atc = be32(head) & 0x3fffffffu;
        if (head[4] != 0x47) {
            printk("Not SYNC byte! in get_last_continuous_count");
            return -1;
        }
        if ((uint32_t(head[5] & 0x1f) << 8 | head[6]) == pid)
            return head[7] & 0x0f;
    }
    return -1;
}

int fmt_avchd_recover(const uint8_t (&ctx_image)[TSMUX_IMAGE_SIZE], fmt_movie_t* mv)
{
    auto c = std::make_unique<ctx_fmt_tsmux_t>();
    uint32_t sync = 0;
    if (!mv || !idx_ops(mv) || !idx_ops(mv)->read || !idx_ops(mv)->close || !mv->p_source.ops ||
        fmt_tsmux_ctx_image_get(ctx_image, *c, sync) != 0) {
        printk("fmt_avchd_recover(): no saved muxer state");
        return -1;
    }
    const char* name = fmt_demux_name(mv->fname);
    std::vector<uint8_t> coarse, fine;
    if (!read_entries(mv, c->clip.ep, coarse, fine))
        return -1;
    ff_stat_t st{};
    if (ff_fstat(mv->fname, &st) != 0) {
        printk("File %s doesn't exist! Skipping..", name);
        return -1;
    }
    const auto real = uint32_t(std::min<uint64_t>(st.size / AVCHD_SOURCE_PACKET, 0xffffffffu));
    avchd_repair_plan_t plan;
    if (avchd_recover_plan(coarse, fine, sync, real, plan) < 0) {
        printk("real file < virtual file %u %u", unsigned(real), unsigned(real * AVCHD_SOURCE_PACKET));
        return -1;
    }
    printk("fmt_avchd_recover(): %s keeps %u of %u packets, %u of %u entries", name, unsigned(plan.keep),
           unsigned(real), unsigned(plan.fine), unsigned(c->clip.ep.f_total));
    ff_file_t* f = ff_fopen(mv->fname, u"r+");
    if (!f) {
        printk("fmt_avchd_recover(): cannot open %s", name);
        return -1;
    }
    uint32_t last_atc = 0;
    const int cc = get_last_continuous_count(f, TS_PID_VIDEO, plan.keep, last_atc);
    // Nothing is changed before the kept part has proved to be a stream.
    if (cc < 0) {
        ff_fclose(f);
        return -1;
    }
    const int padded = drop_short_pes(f, plan.keep) < 0 || ff_ftruncate(f, plan.keep * AVCHD_SOURCE_PACKET) < 0
                           ? -1
                           : end_clip(f, plan.keep, uint32_t(cc), last_atc, packet_step(c->clip.ts_rec_rate));
    if (ff_fclose(f) < 0 || padded < 0) {
        printk("fmt_avchd_recover(): %s could not be ended", name);
        return -1;
    }
    // The clip information from the saved map, cut to the kept entries.
    const uint32_t frames_kept =
        plan.fine == c->clip.ep.f_total ? mv->vcfno : std::min<uint32_t>(mv->vcfno, plan.fine * std::max<uint32_t>(1, mv->N));
    mv->acfno = mv->vcfno ? uint32_t(uint64_t(mv->acfno) * frames_kept / mv->vcfno) : 0;
    mv->vcfno = frames_kept;
    mv->pktcnt = plan.keep + uint32_t(padded);
    mv->vdelta = mv->vrate ? mv->vscale * 90000.0 / mv->vrate : 0.0;
    avchd_clip_t& clip = c->clip;
    clip.pktcnt_amount = mv->pktcnt;
    clip.outtime = clip.intime + uint32_t(frames_kept * mv->vdelta / 2);
    clip.ep.c_total = plan.coarse;
    clip.ep.f_total = plan.fine;
    clip.ep.c_buffered = clip.ep.f_buffered = 0;
    clip.ep.spilled = 1; // every entry comes back from the index file
    clip.ep.coarse_wr = AVCHD_IDX_COARSE_AT;
    clip.ep.fine_wr = clip.ep.fine_at;
    clip.ep.buf = nullptr;
    clip.clpi = {mv->p_source.ops, mw_stream_ctx_alloc()};
    avchd_clpi_name_of(mv->fname, clip.clpi_name);
    const int w = clip.clpi.ctx && G_tavo_fmt_ts.temp_buf ? avchd_write_clpi(&clip, mv, 1) : -1;
    if (clip.clpi.ctx)
        mw_stream_ctx_free(clip.clpi.ctx);
    if (w < 0) {
        printk("fmt_avchd_recover(): %s clip information not written", name);
        return -1;
    }
    // The index file goes last: a cut before this finds everything for the same repair again.
    idx_ops(mv)->close(idx_ctx(mv));
    printk("fmt_avchd_recover(): %s repaired, %u packets", name, unsigned(mv->pktcnt));
    return 0;
}
