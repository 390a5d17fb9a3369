// Rebuilding an AVI recording a power cut left without its header and indexes: the images in the
// index temporary file say how far the index entries go; the walk over the key frames keeps whole
// groups whose next frame (and the sound and data samples up to it) lies inside the file; the
// clusters past the kept data go, and the file is finished as close finishes it.
//
// A cut in the middle of a close or of an earlier rebuild is met as it lies: the header area an
// insertion put in front of the data is found by the first video chunk (noted candidates first)
// and is not inserted again.
#include "src/mw/fmt/avi/avi_recover.h"

#include <algorithm>
#include <array>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_mux_finish.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t POOL_CACHED = 1;
constexpr uint32_t RDBUF_SIZE = 0x40000;
constexpr uint32_t BLOCK = 512;
constexpr uint32_t THM_MAX = 1u << 20;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The sample of a track (of duration d) at video frame g; n (the entries on file) when that lies
// at or beyond them. The image's rates are the card's word: the quotient is bounded before it is
// turned into a count.
uint32_t sample_at(uint64_t g, double vdelta, double d, uint32_t n)
{
    const double s = double(g) * vdelta / d;
    return s >= 0 && s < double(n) ? uint32_t(s) : n;
}

// Entries of the index file read through one 512-byte block.
class entry_reader {
  public:
    entry_reader(const fmt_movie_t* mv, uint8_t* block)
        : ops_(static_cast<const mw_index_ops_t*>(mv->idx_ops)), ctx_(static_cast<ctx_index_t*>(mv->idx)), block_(block)
    {
    }
    // The n-byte entry (4 or 8) at pos; false after printing the failing read.
    bool get(uint32_t pos, uint32_t n, uint8_t* e)
    {
        const uint32_t at = pos / BLOCK * BLOCK;
        if (at != loaded_) {
            if (const int32_t r = ops_->read(ctx_, at, BLOCK, block_); r < 0) {
                printk("fmt_avimux_recover(): idx_func->read() return %d", int(r));
                return false;
            }
            loaded_ = at;
        }
        std::copy_n(block_ + (pos - at), n, e);
        return true;
    }

  private:
    const mw_index_ops_t* ops_;
    ctx_index_t* ctx_;
    uint8_t* block_;
    uint32_t loaded_ = 0xffffffffu;
};

// An 8-byte standard-index entry: data offset from the base, size (bit 31: not a key frame).
struct entry {
    uint32_t off = 0, size = 0;
    uint64_t end(uint32_t align) const { return uint64_t(off) + round_up(size & 0x7fffffffu, align); }
};

bool get_entry(entry_reader& rd, uint32_t region, uint32_t i, entry& e)
{
    uint8_t b[8];
    if (!rd.get(region + i * 8, 8, b))
        return false;
    e = {le32(b), le32(b + 4)};
    return true;
}

// A region [start, cursor) of n-byte entries inside the index file's regions.
bool region_sane(const ctx_fmt_avimux_t* c, uint32_t start, uint32_t cur, uint32_t n)
{
    return start >= AVI_IDX_REGIONS_AT && start <= cur && cur <= c->idx_end && (cur - start) % n == 0;
}

// The images hold together: what the walk and the writers read is inside its bounds.
bool images_sane(const ctx_fmt_avimux_t* c, const fmt_movie_t* mv)
{
    if (!mv->vtype || !mv->vrate || !mv->vscale || mv->M < 1 || mv->N < 1 || mv->misc_n > AVI_MISC_MAX ||
        (mv->atype && (!mv->srate || !mv->frmsz_a)) || c->hdr_at_close > 1 || c->priv_idx > 1 ||
        c->info_size != fmt_avimux_info_size(c->inam_en, c->isft_en) || c->thm_size > THM_MAX || c->thm_size % 2 ||
        (c->thm_size && c->thm_size < 8) || !mv->fname[0])
        return false;
    if (!region_sane(c, c->vid_start, c->vid_cur, 8) || (mv->atype && !region_sane(c, c->aud_start, c->aud_cur, 8)))
        return false;
    if (c->priv_idx && (!region_sane(c, c->key_start, c->key_cur, 4) || !region_sane(c, c->pts_start, c->pts_cur, 4) ||
                        (c->pts_cur - c->pts_start) / 4 < (c->vid_cur - c->vid_start) / 8))
        return false;
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        if (!mv->misc[i].mdelta || !region_sane(c, c->misc_start[i], c->misc_cur[i], 8))
            return false;
    if (c->hdr_at_close) {
        if (c->movi_start != 0)
            return false;
    } else {
        fmt_movie_t probe = *mv;
        if (mv->misc_n || c->thm_size || c->junk != fmt_avimux_open_junk(mv, c->info_size) ||
            c->movi_start != uint32_t(fmt_avimux_init_header(&probe, {}, 0, c->info_size)) + c->junk)
            return false;
    }
    // An extension's head: "RIFF" 8 bytes before the first RIFF's end, its movi data 24 bytes on.
    if (c->ext_start && (c->ext_start < c->movi_start + 24 || c->riff1_size != c->ext_start - 32 ||
                         c->movi1_size != c->ext_start - 24 - c->movi_start))
        return false;
    return true;
}

struct walked {
    uint32_t keys = 0;   // key frames accepted
    uint32_t last = 0;   // the last one's frame number (1-based)
    uint64_t end = 0;    // the end of the data its check read, from the base offset
    // The samples its check read, the last ones the kept data hold.
    uint32_t v = 0, a = 0;
    std::array<uint32_t, AVI_MISC_MAX> m{};
};

} // namespace

int fmt_avimux_recover(ctx_fmt_avimux_t* c, fmt_movie_t* mv)
{
    fmt_mpl_block block(POOL_CACHED, BLOCK);
    if (!block.get()) {
        printk("fmt_avimux_recover(): Cannot get HEAP");
        return -1;
    }
    char name[FMT_NAME_CHARS + 1] = {};
    for (int i = 0; i < FMT_NAME_CHARS && mv->fname[i]; ++i)
        name[i] = char(mv->fname[i]);
    printk("%s: Width=%d Height=%d", name, int(mv->disp_w), int(mv->disp_h));

    const bool own_handle = mv->p_source.ctx == nullptr;
    if (own_handle)
        mv->p_source.ctx = mw_stream_ctx_alloc();
    bool file_open = false;
    const auto done = [&](int r) {
        if (file_open)
            mv->p_source.ops->close(mv->p_source.ctx);
        if (own_handle && mv->p_source.ctx) {
            mw_stream_ctx_free(mv->p_source.ctx);
            mv->p_source.ctx = nullptr;
        }
        mv->idx_buf = 0;
        mv->rdbuf = mv->rdbuf_h = 0;
        return r;
    };
    const auto fail = [&](int r) {
        printk("fmt_avimux_recover(): Detect write error.");
        mv->err = 1;
        mw_index_cmd(MW_INDEX_RESET, 0, 0);
        return done(r);
    };
    if (!mv->p_source.ops || !mv->p_source.ctx || !images_sane(c, mv)) {
        printk("fmt_avimux_recover(): the index file's images do not hold together");
        return fail(-1);
    }

    // 2. Whole groups, and enough of them.
    const uint32_t m = mv->M;
    const uint32_t nv = (c->vid_cur - c->vid_start) / 8;
    const uint32_t drop = mv->gop_phase == 0 ? nv % m : (nv + m - 1) % m;
    const uint32_t whole = drop <= nv ? nv - drop : 0;
    if ((mv->idr_interval != 0 && uint64_t(mv->idr_interval) * mv->N > whole) || 2u * mv->N > whole) {
        printk("fmt_avimux_recover(): Not enough video frames");
        return fail(-1);
    }
    const uint32_t na = mv->atype ? (c->aud_cur - c->aud_start) / 8 : 0;
    std::array<uint32_t, AVI_MISC_MAX> nm{};
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        nm[i] = (c->misc_cur[i] - c->misc_start[i]) / 8;

    // 3.
    const int drive = mw_get_active_drive_idx();
    const int cs_i = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
    if (cs_i <= 0 || cs_i % 2)
        return fail(-1);
    const auto cs = uint32_t(cs_i);
    const mw_stream_ops_t* so = mv->p_source.ops;
    if (const int r = so->open(mv->p_source.ctx, mv->fname, u"r+"); r < 0) {
        printk("fmt_avimux_recover(): r_sink->open() return %d", r);
        return fail(-1);
    }
    file_open = true;
    mv->vdelta = mv->vscale * 90000.0 / mv->vrate;
    mv->adelta = mv->srate ? mv->frmsz_a * 90000.0 / mv->srate : 1.0;
    const uint64_t size = uint32_t(mw_get_file_size(mv->fname));
    if (size == 0 || size == 0xffffffffu) {
        printk("fmt_avimux_recover(): No bitstream");
        return fail(-1);
    }

    // Where the data stand: behind a header area an earlier close or rebuild inserted, or where
    // recording put them. The first video chunk's head says which.
    entry_reader rd(mv, block.get());
    entry first{};
    if (!get_entry(rd, c->vid_start, 0, first))
        return fail(-1);
    uint64_t moved = ~0ull;
    {
        std::array<uint64_t, 3> at{};
        size_t n = 0;
        if (c->hdr_at_close)
            for (uint32_t k : {c->ins_clusters, c->ins_before})
                at[n++] = uint64_t(k) * cs;
        at[n++] = 0;
        for (size_t i = 0; i < n && moved == ~0ull; ++i) {
            const uint64_t head = at[i] + c->movi_start - 4 + first.off - 8;
            uint8_t b[8];
            if (first.off >= 12 && head + 8 <= size && so->seek(mv->p_source.ctx, int64_t(head), 0) >= 0 &&
                so->read(mv->p_source.ctx, 8, b) == 8 && le32(b) == avi_cc("00dc") && le32(b + 4) == (first.size & 0x7fffffffu))
                moved = at[i];
        }
    }
    if (moved == ~0ull || moved % cs || moved > 0xffffffffu) {
        printk("fmt_avimux_recover(): %s holds no data where its index file says", name);
        return fail(-1);
    }
    const uint64_t base = moved + c->movi_start - 4;

    // 4. The walk over the key frames: a group is kept when the frame after it, and the sound and
    // data samples up to that frame, lie inside the file, each no earlier than the last kept.
    const uint32_t key_n = c->priv_idx ? std::min(c->kcfno, (c->key_cur - c->key_start) / 4) : nv;
    walked w;
    entry v_prev{}, a_prev{};
    std::array<entry, AVI_MISC_MAX> m_prev{};
    uint32_t scan = 0; // without the private record: the next video entry to look at for a key frame
    for (uint32_t k = 0; k < key_n; ++k) {
        uint32_t f = 0;
        if (c->priv_idx) {
            uint8_t b[4];
            if (!rd.get(c->key_start + 4 * k, 4, b))
                return fail(-1);
            f = be32(b);
        } else {
            for (entry e{}; scan < whole && f == 0; ++scan) {
                if (!get_entry(rd, c->vid_start, scan, e))
                    return fail(-1);
                if (!(e.size & 0x80000000u))
                    f = scan + 1;
            }
        }
        if (f == 0 || f <= w.last || f > nv)
            break;
        // The group ends with the frames behind the key frame that are shown before it. A
        // closed GOP has none: its next frame (a P picture M - 1 frames later) would show without
        // the B pictures between, so the file would end on a wrong picture. The pts table says
        // which; without it the open GOP's M - 1 are assumed.
        uint32_t lead = m - 1;
        if (c->priv_idx) {
            const auto shown = [&](uint32_t j, int64_t& t) {
                uint8_t b[4];
                if (!rd.get(c->pts_start + 4 * j, 4, b))
                    return false;
                t = int64_t(double(j) * mv->vdelta) + int64_t(int32_t(be32(b)));
                return true;
            };
            int64_t key_t = 0;
            if (!shown(f - 1, key_t))
                return fail(-1);
            lead = 0;
            for (int64_t t = 0; lead + 1 < m && f + lead < nv; ++lead) {
                if (!shown(f + lead, t))
                    return fail(-1);
                if (t >= key_t)
                    break;
            }
        }
        const uint64_t g = uint64_t(f) + lead;
        if (g > whole || g >= nv)
            break;
        entry v{};
        if (!get_entry(rd, c->vid_start, uint32_t(g), v))
            return fail(-1);
        if (base + v.end(1) > size || v.off < v_prev.off)
            break;
        uint64_t end = v.end(1);
        entry a{};
        uint32_t ai = 0;
        std::array<uint32_t, AVI_MISC_MAX> mis{};
        if (mv->atype) {
            ai = sample_at(g, mv->vdelta, mv->adelta, na);
            if (ai >= na)
                break;
            if (!get_entry(rd, c->aud_start, ai, a))
                return fail(-1);
            if (base + a.end(4) > size || a.off < a_prev.off)
                break;
            end = std::max(end, a.end(4));
        }
        std::array<entry, AVI_MISC_MAX> ms{};
        bool ok = true;
        for (uint32_t i = 0; ok && i < mv->misc_n; ++i) {
            const uint32_t mi = mis[i] = sample_at(g, mv->vdelta, mv->misc[i].mdelta, nm[i]);
            if (mi >= nm[i]) {
                ok = false;
                break;
            }
            if (!get_entry(rd, c->misc_start[i], mi, ms[i]))
                return fail(-1);
            if (base + ms[i].end(2) > size || ms[i].off < m_prev[i].off) {
                printk("tempfile[%d] %dth m_off 0x%x + m_sz 0x%x is more than bitstream 0x%x", int(i), int(mi),
                       unsigned(ms[i].off), unsigned(ms[i].size), unsigned(size - base));
                printk("reserve key frame from %d to %d %d", int(key_n), int(k), int(w.last));
                ok = false;
                break;
            }
            end = std::max(end, ms[i].end(2));
        }
        if (!ok)
            break;
        w.keys = k + 1;
        w.last = f;
        w.end = std::max(w.end, end);
        w.v = uint32_t(g), w.a = ai, w.m = mis;
        v_prev = v, a_prev = a, m_prev = ms;
    }
    if (w.keys == 0) {
        printk("fmt_avimux_recover(): Not enough video frames");
        return fail(-1);
    }

    // 5-6. The counts up to the last kept group; the data up to the checks' ends stay.
    mv->vcfno = w.v;
    mv->vno = mv->ano = 0;
    c->kcfno = c->priv_idx ? w.keys : 0;
    c->kidx_n = 0;
    c->vid_cur = c->vid_start + 8 * mv->vcfno;
    c->pts_cur = c->pts_start + 4 * mv->vcfno;
    c->key_cur = c->key_start + 4 * c->kcfno;
    if (mv->atype) {
        mv->acfno = sample_at(mv->vcfno, mv->vdelta, mv->adelta, na);
        c->aud_cur = c->aud_start + 8 * mv->acfno;
    }
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        mv->misc[i].mno = 0;
        mv->misc[i].mcfno = sample_at(mv->vcfno, mv->vdelta, mv->misc[i].mdelta, nm[i]);
        c->misc_cur[i] = c->misc_start[i] + 8 * mv->misc[i].mcfno;
    }
    uint64_t end_pos = base + w.end;
    if (c->ext_start && mv->vcfno < c->split_vcfno) {
        // Everything kept lies before the extension: the file ends as one RIFF in front of its head.
        const uint64_t head = moved + c->ext_start - 24;
        if (end_pos > head)
            end_pos = head;
        c->ext_start = 0;
    }
    c->idx_flushed = 1;
    c->last_end = 0;

    // 7.
    fmt_mpl_block idx_buf(POOL_CACHED, AVI_IDX_BUF_SIZE);
    if (!idx_buf.get()) {
        printk("fmt_avimux_recover(): Cannot get HEAP");
        return fail(-1);
    }
    fmt_mpl_block rdbuf(MW_MPL_DSP, RDBUF_SIZE);
    if (!rdbuf.get()) {
        printk("fmt_avimux_recover(): Cannot get IAV");
        return fail(-1);
    }
    mv->idx_buf = idx_buf.addr();
    mv->rdbuf = mv->rdbuf_h = rdbuf.addr();
    mv->rdbuf_size = RDBUF_SIZE;

    // 8. The header and indexes go on first and the clusters after the kept data last: a cut
    // inside the deletion leaves a finished movie whose chain runs past its size, which a
    // later cluster insertion would refuse.
    file_open = false;
    so->close(mv->p_source.ctx);
    if (so->func)
        so->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname));
    uint32_t slack = 0;
    if (c->hdr_at_close) {
        slack = cs - uint32_t(end_pos % cs);
        if (slack < 8)
            slack += cs;
    }
    if (end_pos + slack > 0xffffffffull)
        return fail(-1);
    mv->end_pos = uint32_t(end_pos);

    avi_finish_t fin;
    fin.cs = cs;
    fin.inserted = uint32_t(moved);
    fin.slack = slack;
    fin.who = "fmt_avimux_recover()";
    fin.v_on_file = w.v + 1;
    fin.a_on_file = mv->atype ? w.a + 1 : 0;
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        fin.m_on_file[i] = w.m[i] + 1;
    int r;
    if (c->hdr_at_close) {
        // 9.
        r = fmt_avimux_finish_at_close(mv, c, fin);
    } else {
        // 10.
        if (so->open(mv->p_source.ctx, mv->fname, u"r+") < 0) {
            printk("fmt_avimux_recover(): Cannot open file %s.", name);
            return fail(-1);
        }
        const auto size_now = uint32_t(mw_get_file_size(mv->fname));
        r = fmt_avimux_finish_at_open(mv, c, fin, size_now);
        if (r < 0)
            printk("fmt_avimux_recover(): p_sink->seek() fail.");
    }
    file_open = true;
    if (r < 0)
        return fail(r);
    file_open = false;
    if (so->close(mv->p_source.ctx) < 0)
        return fail(-1);
    if (so->func)
        so->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname));
    // The clusters past the finished file. A file system that refuses it keeps the tail: the
    // movie plays as it is, its RIFFs ending before it.
    const uint64_t keep = (uint64_t(mv->end_pos) + cs - 1) / cs * cs;
    const uint64_t now = uint32_t(mw_get_file_size(mv->fname));
    const uint64_t last = (now + cs - 1) / cs * cs;
    if (now != 0xffffffffu && last > keep && ff_cdelete(mv->fname, uint32_t(keep), uint32_t(last - keep)) != 0)
        printk("fmt_avimux_recover(): pf_cdelete failed %d", int(fsrpc_errnum()));
    // 11. The index file goes last: a cut before it finds everything it needs to do this again.
    static_cast<const mw_index_ops_t*>(mv->idx_ops)->close(static_cast<ctx_index_t*>(mv->idx));
    return done(0);
}
