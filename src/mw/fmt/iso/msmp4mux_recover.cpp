// Rebuilding a profile MP4 after a power loss. The index file holds the tables up to the last IDR
// sync (or up to a close that was cut short) with the two images. The rebuild cuts at the last key
// frame that both the index file and the movie file cover, takes every count from the recorded
// tables up to there, inserts clusters for the moov and drops the clusters behind the cut.
//
// A rebuild or a close cut short after its cluster insertion is rebuilt again without a second
// insertion: the image notes the insertion before it is made, and the media data box's tag, moved
// from the second cluster, shows that it was.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t MDAT = 0x6d646174, FREE = 0x66726565;

int fail(fmt_movie_t& m, const char* why, int r = -1)
{
    if (why)
        printk("fmt_msmp4mux_recover(): %s", why);
    printk("fmt_msmp4mux_recover(): Detect write error.");
    m.err = 1;
    return r;
}

// Single index entries, read through one 512-byte block.
struct entry_reader {
    fmt_movie_t& m;
    uint8_t block[512] = {};
    uint32_t at = 0xffffffffu;
    int32_t err = 0;

    const uint8_t* get(uint32_t pos, uint32_t size)
    {
        const uint32_t start = pos & ~511u;
        if (pos + size > start + 512)
            return nullptr; // entries never straddle a block: regions are 2 KB aligned
        if (start != at) {
            const int32_t r = msmp4_idx_read(m, start, 512, block);
            if (r < 0) {
                printk("fmt_isomux_recover(): idx_func->read() return %d", r);
                err = r;
                at = 0xffffffffu;
                return nullptr;
            }
            at = start;
        }
        return block + (pos - start);
    }
    bool le32(uint32_t pos, uint32_t& v)
    {
        const uint8_t* p = get(pos, 4);
        if (p)
            v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return p != nullptr;
    }
    bool be32(uint32_t pos, uint32_t& v)
    {
        const uint8_t* p = get(pos, 4);
        if (p)
            v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        return p != nullptr;
    }
};

// The image's regions and running offsets are used as sizes: they must lie in order inside the
// index file's layout.
bool regions_sane(const msmp4_ctx_t& c)
{
    if (c.region[0] != MSMP4_REGIONS_AT)
        return false;
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        const uint32_t end = t + 1 < MSMP4_TABLES ? c.region[t + 1] : c.region_end + 2048;
        if (c.region[t] % 2048 || c.c.off[t] < c.region[t] || c.c.off[t] > end || end < c.region[t] ||
            (c.c.off[t] - c.region[t]) % MSMP4_ENTRY_SIZE[t])
            return false;
    }
    return true;
}

uint32_t entries(const msmp4_ctx_t& c, uint32_t t) { return (c.c.off[t] - c.region[t]) / MSMP4_ENTRY_SIZE[t]; }

// The audio counts up to a file position: chunks that start before it, and their samples from the
// recorded sample-to-chunk entries.
struct audio_cut_t {
    uint32_t chunks = 0, samples = 0, stsc = 0;
    bool ok = true;
};
audio_cut_t audio_before(entry_reader& rd, const msmp4_ctx_t& c, uint32_t pos)
{
    audio_cut_t a;
    const uint32_t n = entries(c, MSMP4_ACO);
    for (uint32_t off = 0; a.chunks < n; ++a.chunks) {
        if (!rd.le32(c.region[MSMP4_ACO] + 4 * a.chunks, off)) {
            a.ok = false;
            return a;
        }
        if (off >= pos)
            break;
    }
    const uint32_t e = entries(c, MSMP4_ASTSC);
    for (uint32_t i = 0; i < e; ++i) {
        uint32_t first = 0, spc = 0, next = a.chunks + 1;
        const uint32_t at = c.region[MSMP4_ASTSC] + 12 * i;
        if (!rd.be32(at, first) || !rd.be32(at + 4, spc) || (i + 1 < e && !rd.be32(at + 12, next))) {
            a.ok = false;
            return a;
        }
        if (first < 1 || first > a.chunks)
            break;
        a.samples += spc * (std::min(next, a.chunks + 1) - first);
        a.stsc = i + 1;
    }
    return a;
}

// Composition entries up to vcfno frames: the count, with the last entry cut to fit (rewritten in
// the index file). -1 when the entries hold fewer frames.
int ctts_up_to(entry_reader& rd, fmt_movie_t& m, const msmp4_ctx_t& c, uint32_t vcfno)
{
    const uint32_t e = entries(c, MSMP4_CTTS);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < e && sum < vcfno; ++i) {
        const uint32_t at = c.region[MSMP4_CTTS] + 8 * i;
        uint32_t count = 0;
        if (!rd.be32(at, count))
            return -1;
        if (sum + count >= vcfno) {
            if (sum + count > vcfno) {
                const uint32_t cut = vcfno - sum;
                const uint8_t be[4] = {uint8_t(cut >> 24), uint8_t(cut >> 16), uint8_t(cut >> 8), uint8_t(cut)};
                // On the card before the image that counts on it: the store may write its
                // sectors in any order at a sync.
                if (msmp4_idx_write(m, at, 4, be) < 0 || msmp4_idx_sync(m) < 0)
                    return -1;
                rd.at = 0xffffffffu;
            }
            return int(i + 1);
        }
        sum += count;
    }
    return vcfno == 0 ? 0 : -1;
}

int32_t free_box(const mw_stream_ops_t* o, mw_stream_t* s, uint32_t size)
{
    if (size < 8) {
        if (fmt_put_be32(o, s, 9) != 4 || fmt_put_be32(o, s, FREE) != 4 || fmt_put_byte(o, s, 0) != 1)
            return -1;
        return 0;
    }
    return fmt_put_be32(o, s, size) == 4 && fmt_put_be32(o, s, FREE) == 4 ? 0 : -1;
}

uint32_t read_be32_at(const mw_stream_ops_t* o, mw_stream_t* s, uint32_t pos, bool& ok)
{
    ok = o->seek(s, pos, 0) >= 0;
    uint8_t b[4] = {};
    ok = ok && o->read(s, 4, b) == 4;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

} // namespace

int fmt_msmp4mux_recover(const uint8_t* ctx_image, fmt_movie_t* movie)
{
    if (!movie)
        return -1;
    fmt_movie_t& m = *movie;
    const uint32_t cluster = msmp4_cluster_size();
    printk("%s: Width=%d Height=%d", "fmt_msmp4mux_recover", int(m.width), int(m.height));
    msmp4_ctx_t c{};
    if (!ctx_image || msmp4_ctx_image_get(ctx_image, c) != 0 || !regions_sane(c) || !cluster || !m.N ||
        !m.vrate || !m.vscale || !m.p_source.ops || !m.p_source.ctx) {
        msmp4_idx_close(m);
        return fail(m, "bad index file");
    }
    const uint32_t lead = std::min(msmp4_lead(m), uint32_t(m.N) - 1);
    const uint32_t period = uint32_t(m.N) * m.idr_interval;
    m.vdelta = 90000.0 * m.vscale / m.vrate;
    m.adelta = m.srate ? 92160000.0 / m.srate : 1.0;
    c.idx_flushed = 1;
    entry_reader rd{m, {}, 0xffffffffu, 0};
    const mw_stream_ops_t* o = m.p_source.ops;
    mw_stream_t* s = m.p_source.ctx;

    if (o->open(s, m.fname, u"r+") < 0) {
        printk("fmt_msmp4mux_recover(): r_sink->open() return %d", -1);
        msmp4_idx_close(m);
        return fail(m, nullptr);
    }
    bool inserted = false;
    if (c.inserting) {
        // A close or a rebuild noted its final counts and then was cut: the counts stand; the
        // clusters went in when the tag moved.
        const uint32_t pad = c.insert_count * cluster;
        bool ok1 = false, ok2 = false;
        const bool tag_at_start = read_be32_at(o, s, cluster, ok1) == MDAT && ok1;
        const bool tag_moved = pad && read_be32_at(o, s, cluster + pad, ok2) == MDAT && ok2;
        if (!tag_at_start && !tag_moved) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "No bitstream");
        }
        inserted = !tag_at_start;
        c.moov_pad = inserted ? pad : 0;
        printk("fmt_msmp4mux_recover(): counts kept from the last try, clusters %s", inserted ? "inserted" : "not inserted");
    } else {
        const uint32_t v = entries(c, MSMP4_VSIZE), a = entries(c, MSMP4_ASIZE);
        const uint32_t vc = v - (v + lead) % m.N;
        if (period == 0 || vc < period) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "Not enough video frames");
        }
        const int flen = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(m.fname), 0);
        if (flen <= 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "No bitstream");
        }
        // Key frame k is sample 1 + (k - 1) period - lead. The IDR sync writes the key frame's
        // chunk offset before its frame, so the key frame right after the recorded samples counts.
        uint32_t best_s = 0, best_off = 0, prev_off = 0;
        uint32_t best_k = 0;
        audio_cut_t best_a;
        const uint32_t vchunks = entries(c, MSMP4_VCO);
        for (uint32_t k = 2; k <= c.c.kcfno + 1; ++k) {
            const uint64_t sk = 1 + uint64_t(k - 1) * period - lead;
            if (sk > uint64_t(vc) + 1)
                break;
            const auto chunk = uint32_t((sk + lead + m.N - 1) / m.N);
            if (chunk > vchunks)
                break;
            uint32_t voff = 0;
            if (!rd.le32(c.region[MSMP4_VCO] + 4 * (chunk - 1), voff)) {
                o->close(s);
                msmp4_idx_close(m);
                return fail(m, nullptr, rd.err ? rd.err : -1);
            }
            if (voff > uint32_t(flen) || voff < prev_off)
                break;
            const audio_cut_t ac = m.atype ? audio_before(rd, c, voff) : audio_cut_t{};
            if (!ac.ok || ac.samples > a)
                break;
            prev_off = voff;
            best_s = uint32_t(sk);
            best_off = voff;
            best_k = k;
            best_a = ac;
        }
        // No key frame after the first one: nothing to cut at, and no sync sample to end on.
        if (best_k == 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "Not enough video frames");
        }
        m.vcfno = best_s - 1;
        m.end_pos = best_off;
        c.c.kcfno = best_k - 1;
        c.c.cvcfno = (m.vcfno + lead + m.N - 1) / m.N;
        m.acfno = best_a.samples;
        c.c.cacfno = best_a.chunks;
        c.c.astsc_cnt = best_a.stsc;
        const int ctts = ctts_up_to(rd, m, c, m.vcfno);
        if (ctts < 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "bad composition table");
        }
        c.c.ctts_cnt = uint32_t(ctts);
        const uint32_t counts[MSMP4_TABLES] = {m.acfno, c.c.cacfno, m.vcfno, c.c.cvcfno, c.c.ctts_cnt,
                                               c.c.astsc_cnt, c.c.cvcfno};
        for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
            c.c.off[t] = c.region[t] + counts[t] * MSMP4_ENTRY_SIZE[t];
            c.c.fill[t] = 0;
        }
        m.vno = m.ano = 0;
        const uint32_t size = fmt_msmp4mux_moov_size(&m, &c);
        c.moov_pad = (size + 9 + cluster - 1) / cluster * cluster;
        // The counts and the coming insertion first: a cut from here on rebuilds with them.
        c.inserting = 1;
        c.insert_count = c.moov_pad / cluster;
        if (msmp4_write_images(m, c) < 0 || msmp4_idx_sync(m) < 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "idx write fail");
        }
    }

    const uint32_t size = fmt_msmp4mux_moov_size(&m, &c);
    if (!inserted) {
        c.moov_pad = (size + 9 + cluster - 1) / cluster * cluster;
        if (o->seek(s, m.end_pos, 0) < 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "Cannot r_sink->seek");
        }
        o->close(s);
        if (o->func)
            o->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(m.fname));
        if (ff_cinsert(m.fname, cluster, c.moov_pad) != 0) {
            printk("fmt_msmp4mux_recover(): ff_cinsert!=pad");
            msmp4_idx_close(m);
            return fail(m, nullptr);
        }
        if (o->open(s, m.fname, u"r+") < 0) {
            msmp4_idx_close(m);
            return fail(m, "r_sink->open() fail");
        }
    } else if (c.moov_pad < size + 9) {
        o->close(s);
        msmp4_idx_close(m);
        return fail(m, "bad index file");
    }
    if (o->seek(s, cluster - 4, 0) < 0) {
        o->close(s);
        msmp4_idx_close(m);
        return fail(m, "r_sink->seek() fail.");
    }
    m.end_pos += c.moov_pad;
    if (fmt_msmp4mux_put_moov(&m, &c) != 0 || fmt_put_be32(o, s, c.moov_pad - size) != 4 ||
        fmt_put_be32(o, s, FREE) != 4 || fmt_put_zeros(o, s, c.moov_pad - size - 8) != int32_t(c.moov_pad - size - 8)) {
        o->close(s);
        msmp4_idx_close(m);
        return fail(m, "fmt_msmp4mux_put_moov() fail.");
    }
    if (o->seek(s, cluster - 4 + c.moov_pad, 0) < 0 ||
        fmt_put_be32(o, s, m.end_pos - (cluster - 4 + c.moov_pad)) != 4) {
        o->close(s);
        msmp4_idx_close(m);
        return fail(m, "put_be32() fail.");
    }
    o->close(s);

    // The tail behind the cut: whole clusters go, the rest of the last one becomes a free box.
    // The index file goes last, so a cut before it rebuilds again.
    const int len = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(m.fname), 0);
    const uint32_t last = (m.end_pos + cluster - 1) / cluster * cluster;
    const uint32_t end = (uint32_t(std::max(len, 0)) + cluster - 1) / cluster * cluster;
    int del = 0;
    if (end > last)
        del = ff_cdelete(m.fname, last, end - last);
    const int len2 = VMP_system_cmd(MW_SYS_FILE_SIZE, reinterpret_cast<mw_arg_t>(m.fname), 0);
    if (len2 > 0 && uint32_t(len2) != m.end_pos) {
        if (o->open(s, m.fname, u"r+") < 0 || o->seek(s, m.end_pos, 0) < 0 ||
            free_box(o, s, uint32_t(len2) - m.end_pos) != 0) {
            o->close(s);
            msmp4_idx_close(m);
            return fail(m, "put_byte() fail.");
        }
        o->close(s);
    }
    if (del != 0) {
        printk("fmt_msmp4mux_recover(): ppf_cdelete failed %d", fsrpc_errnum());
        msmp4_idx_close(m);
        return fail(m, nullptr);
    }
    msmp4_idx_close(m);
    c.moov_pad = 0;
    return 0;
}
