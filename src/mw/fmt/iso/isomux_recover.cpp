// Rebuilding an ISO movie a power cut left without its moov: the snapshot in the index temporary
// file says how far the tables go; the walk over the key frames keeps whole groups whose next frame
// (and the sound and text up to it) lies inside the file; the moov goes in front of the media by
// cluster insertion as close does it, and the untrusted tail is cut.
//
// The writer is chosen by the file's own ftyp brand, not by its name. A cut in the middle of a
// close or of an earlier rebuild is met as it lies: an insertion already made (the "mdat" header
// moved by it) is not made again, and a moov already complete (its mvhd holds this recording's
// creation time, in either version, and the mdat size is written) is kept.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/isomux_recover.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr uint32_t POOL_CACHED = 1;
constexpr uint32_t POOL_IAV = 0xffff;
constexpr uint32_t RDBUF_SIZE = 0x40000;
constexpr uint32_t BLOCK = 512;
constexpr uint32_t FOURCC_FTYP = 0x66747970u, FOURCC_MDAT = 0x6d646174u, FOURCC_MOOV = 0x6d6f6f76u,
                   FOURCC_MVHD = 0x6d766864u, FOURCC_FREE = 0x66726565u;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// A pool block held for the rebuild's length.
class pool_block {
  public:
    pool_block(uint32_t pool, uint32_t size) : pool_(pool)
    {
        if (mw_mpl_get(pool, &p_, nullptr, size) < 0)
            p_ = nullptr;
    }
    ~pool_block()
    {
        if (p_)
            mw_mpl_rel(pool_, p_);
    }
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(p_); }
    uintptr_t addr() const { return reinterpret_cast<uintptr_t>(p_); }

  private:
    uint32_t pool_;
    void* p_ = nullptr;
};

// The movie file on a stream handle of the rebuild's own.
class movie_file {
  public:
    explicit movie_file(const mw_stream_ops_t* ops) : ops_(ops), ctx_(ops ? mw_stream_ctx_alloc() : nullptr) {}
    ~movie_file()
    {
        close();
        if (ctx_)
            mw_stream_ctx_free(ctx_);
    }
    movie_file(const movie_file&) = delete;
    movie_file& operator=(const movie_file&) = delete;

    int open(const char16_t* name)
    {
        if (!ctx_)
            return -1;
        const int r = ops_->open(ctx_, name, u"r+");
        open_ = r >= 0;
        return r;
    }
    int close()
    {
        if (!open_)
            return 0;
        open_ = false;
        return ops_->close(ctx_) < 0 ? -1 : 0;
    }
    bool seek(uint64_t pos) { return ops_->seek(ctx_, int64_t(pos), 0) >= 0; }
    // n bytes at pos; false when the file does not hold them.
    bool read_at(uint64_t pos, uint8_t* dst, uint32_t n) { return seek(pos) && ops_->read(ctx_, int32_t(n), dst) == int32_t(n); }
    int flush()
    {
        if (!ops_->func)
            return 0;
        return ops_->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(ctx_)) < 0 ? -1 : 0;
    }
    fmt_isomux_out_t out() const { return {ops_, ctx_}; }
    int64_t pos() const { return ops_->get_pos(ctx_); }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* ctx_;
    bool open_ = false;
};

// Table entries of the index temporary file, read through one 512-byte block.
class entry_reader {
  public:
    entry_reader(const fmt_movie_t* mv, uint8_t* block)
        : ops_(static_cast<const mw_index_ops_t*>(mv->idx_ops)), ctx_(static_cast<ctx_index_t*>(mv->idx)), block_(block)
    {
    }
    // The 4-byte entry at pos; false after printing the failing read.
    bool get(uint32_t pos, uint8_t (&e)[4])
    {
        const uint32_t at = pos / BLOCK * BLOCK;
        if (at != loaded_) {
            const int32_t r = ops_->read(ctx_, at, BLOCK, block_);
            if (r < 0) {
                printk("fmt_isomux_recover(): idx_func->read() return %d", int(r));
                loaded_ = NONE;
                return false;
            }
            loaded_ = at;
        }
        std::memcpy(e, block_ + pos % BLOCK, 4);
        return true;
    }
    bool be(uint32_t pos, uint32_t& v)
    {
        uint8_t e[4];
        if (!get(pos, e))
            return false;
        v = be32(e);
        return true;
    }
    // Offsets are kept in the byte order of the machine that recorded them (little-endian).
    bool native(uint32_t pos, uint32_t& v)
    {
        uint8_t e[4];
        if (!get(pos, e))
            return false;
        v = le32(e);
        return true;
    }

  private:
    static constexpr uint32_t NONE = 0xffffffffu;
    const mw_index_ops_t* ops_;
    ctx_index_t* ctx_;
    uint8_t* block_;
    uint32_t loaded_ = NONE;
};

// An (offset, size) entry pair of one track, and its count in the index file.
struct track_tables {
    uint32_t size_start, size_cur, off_start, off_cur;
    uint32_t count() const { return (size_cur - size_start) / 4; }
};

bool cursor_sane(const ctx_fmt_isomux_t* c, uint32_t start, uint32_t cur, uint32_t entry)
{
    return start >= ISO_IDX_REGIONS_AT && cur >= start && cur <= fmt_isomux_region_end(c, start, 0xffffffffu) && (cur - start) % entry == 0;
}

bool tables_sane(const ctx_fmt_isomux_t* c, const track_tables& t)
{
    return cursor_sane(c, t.size_start, t.size_cur, 4) && cursor_sane(c, t.off_start, t.off_cur, 4) &&
           t.off_cur - t.off_start >= t.size_cur - t.size_start;
}

// The last accepted sample of one track and the one before, for the walk.
struct trusted {
    uint32_t off = 0, size = 0;
    bool any = false;
};

// The end of the trusted bytes, the sample i of a track checked: inside the file and not before
// the one accepted last. 1: good, 0: the walk ends, -1: an index read failed.
int check_sample(entry_reader& rd, const track_tables& t, uint32_t i, uint64_t file_end, trusted& last, trusted& now)
{
    if (i >= t.count())
        return 0;
    uint32_t off = 0, size = 0;
    if (!rd.native(t.off_start + i * 4, off) || !rd.be(t.size_start + i * 4, size))
        return -1;
    if (uint64_t(off) + size > file_end || (last.any && off < last.off))
        return 0;
    now = {off, size, true};
    return 1;
}

bool write_free(movie_file& f, uint32_t size)
{
    const fmt_isomux_out_t o = f.out();
    if (fmt_put_be32(o.ops, o.ctx, size) != 4 || fmt_put_be32(o.ops, o.ctx, FOURCC_FREE) != 4)
        return false;
    return fmt_put_zeros(o.ops, o.ctx, size - 8) >= 0;
}

// The sample of a track at video frame j: the rates behind the ratio are the card's word, so a
// product past 32 bits becomes an index no table holds (the walk ends there) rather than a
// conversion out of range.
uint32_t sample_at(double j, double vdelta, double delta)
{
    const double v = j * vdelta / delta;
    return v >= 0 && v < 4294967295.0 ? uint32_t(v) : 0xffffffffu;
}

uint32_t round_up(uint64_t v, uint32_t cs) { return uint32_t((v + cs - 1) / cs * cs); }

} // namespace

uint32_t fmt_iso_brand_type(uint32_t brand)
{
    switch (brand) {
    case 0x61766331u: return ISOMUX_MP4;   // "avc1"
    case 0x71742020u: return ISOMUX_MOV;   // "qt  "
    case 0x33677036u: return ISOMUX_3GP;   // "3gp6"
    case 0x4d534e56u: return ISOMUX_MSMP4; // "MSNV"
    default: return 0;
    }
}

uint32_t fmt_iso_file_type(const mw_stream_ops_t* ops, const char16_t* name)
{
    movie_file f(ops);
    uint8_t head[12];
    if (f.open(name) < 0 || !f.read_at(0, head, sizeof head) || be32(head + 4) != FOURCC_FTYP)
        return 0;
    return fmt_iso_brand_type(be32(head + 8));
}

int fmt_isomux_recover(ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    if (!c || !mv || !mv->p_source.ops || !mv->idx_ops || !mv->idx)
        return -1;
    char name[FMT_NAME_CHARS] = {};
    wstr_to_ascii(mv->fname, name);
    name[FMT_NAME_CHARS - 1] = 0;

    const int drive = mw_get_active_drive_idx();
    const int cs_i = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
    pool_block block(POOL_CACHED, BLOCK);
    if (!block.get()) {
        printk("fmt_isomux_recover(): Cannot get HEAP");
        return -1;
    }
    printk("%s: Width=%d Height=%d", name, int(mv->width), int(mv->height));

    std::unique_ptr<pool_block> idx_buf, rdbuf;
    movie_file file(mv->p_source.ops);
    int result = -1;
    const auto fail = [&](int r) {
        printk("fmt_isomux_recover(): Detect write error.");
        mv->err = 1;
        mw_index_cmd(MW_INDEX_RESET, 0, 0);
        c->moov_size = 0;
        mv->idx_buf = 0;
        mv->rdbuf = mv->rdbuf_h = 0;
        return r;
    };

    // The snapshot's counts are the card's word for it: each is bounded before it is used.
    // The snapshot as read: the note of an insertion goes into it unchanged otherwise, so that
    // the next rebuild walks the same tables.
    const ctx_fmt_isomux_t snapshot = *c;
    const auto m_ = uint32_t(mv->M);
    const track_tables video{c->rgn_start[RGN_VSIZE], c->cur[RGN_VSIZE], c->rgn_start[RGN_VOFF], c->cur[RGN_VOFF]};
    const track_tables audio{c->rgn_start[RGN_ASIZE], c->cur[RGN_ASIZE], c->rgn_start[RGN_AOFF], c->cur[RGN_AOFF]};
    std::array<track_tables, ISOMUX_MISC_MAX> misc{};
    bool sane = cs_i > 0 && m_ >= 1 && mv->N >= 1 && mv->vrate && mv->vscale && tables_sane(c, video) &&
                cursor_sane(c, c->rgn_start[RGN_KEY], c->cur[RGN_KEY], 4) &&
                cursor_sane(c, c->rgn_start[RGN_CTTS], c->cur[RGN_CTTS], 8) && mv->misc_n <= ISOMUX_MISC_MAX;
    if (mv->atype)
        sane = sane && mv->srate && mv->frmsz_a && tables_sane(c, audio);
    for (uint32_t i = 0; sane && i < mv->misc_n; ++i) {
        misc[i] = {c->misc_size_start[i], c->misc_size_cur[i], c->misc_off_start[i], c->misc_off_cur[i]};
        sane = tables_sane(c, misc[i]) && mv->misc[i].mdelta;
    }
    if (!sane) {
        printk("fmt_isomux_recover(): the index file's snapshot does not hold together");
        return fail(-1);
    }
    const auto cs = uint32_t(cs_i);

    // 2-3. Whole groups, and enough of them.
    const uint32_t vn = video.count();
    const uint32_t whole = mv->gop_phase == 0 ? vn - vn % m_ : vn - (m_ + vn - 1) % m_;
    if ((mv->idr_interval != 0 && whole < uint32_t(mv->N) * mv->idr_interval) || whole < 2u * mv->N) {
        printk("fmt_isomux_recover(): Not enough video frames");
        return fail(-1);
    }
    // 4.
    if (!(c->align & ISOMUX_ALIGN_KEEP_PS_PAD)) {
        c->sps_len -= uint32_t(std::max<int16_t>(c->sps_pad, 0));
        c->pps_len -= uint32_t(std::max<int16_t>(c->pps_pad, 0));
        c->sps_pad = c->pps_pad = 0;
    }
    // 5-6.
    const int r_open = file.open(mv->fname);
    if (r_open < 0) {
        printk("fmt_isomux_recover(): r_sink->open() return %d", r_open);
        return fail(-1);
    }
    mv->vdelta = mv->vscale * 1.0 * 90000.0 / mv->vrate;
    mv->adelta = mv->srate ? mv->frmsz_a * 1.0 * 90000.0 / mv->srate : 1.0;
    const auto size_now = uint64_t(uint32_t(mw_get_file_size(mv->fname)));
    if (size_now == 0) {
        printk("fmt_isomux_recover(): No bitstream");
        return fail(-1);
    }

    // The writer by the file's brand.
    uint8_t head[12];
    const uint32_t type = file.read_at(0, head, sizeof head) && be32(head + 4) == FOURCC_FTYP ? fmt_iso_brand_type(be32(head + 8)) : 0;
    if (type != ISOMUX_MP4 && type != ISOMUX_MOV && type != ISOMUX_3GP) {
        printk("fmt_isomux_recover(): %s is not a file of these muxers", name);
        return fail(-1);
    }
    const uint32_t h = fmt_isomux_header_size(type);
    // The image holds no addresses: the box table of the type is this process's own.
    c->type = type;
    c->tags = type == ISOMUX_MOV ? fmt_movmux_tags() : fmt_mp4mux_tags();

    // An insertion of an earlier close or rebuild, made before the cut: its clusters moved the
    // mdat header on. Before it, the bytes there are this recording's own media.
    uint32_t inserted = 0;
    if (c->inserting) {
        uint8_t tag[4];
        const uint64_t at = uint64_t(cs) * (c->inserting + 1);
        if (file.read_at(at, tag, 4) && be32(tag) == FOURCC_MDAT)
            inserted = c->inserting * cs;
    }
    // A moov complete before the cut: this recording's mvhd and the mdat size written (during the
    // recording the first cluster holds a free box there and the mdat size is 0).
    {
        uint8_t box[8 + 8 + 4 + 16];
        uint8_t mdat[8];
        if (file.read_at(h, box, sizeof box) && be32(box + 4) == FOURCC_MOOV && be32(box + 12) == FOURCC_MVHD &&
            file.read_at(cs + inserted - 4, mdat, sizeof mdat) && be32(mdat) >= 8 && be32(mdat + 4) == FOURCC_MDAT) {
            const uint8_t version = box[16];
            const uint64_t ctime = version == 1 ? uint64_t(be32(box + 20)) << 32 | be32(box + 24) : be32(box + 20);
            const uint64_t end = uint64_t(cs) + inserted - 4 + be32(mdat);
            if ((version == 0 || version == 1) && ctime == c->ctime && end <= size_now) {
                mv->end_pos = uint32_t(end);
                printk("fmt_isomux_recover(): %s was finished before the cut", name);
                goto tail;
            }
        }
    }

    {
        // 7. The walk over the key frames, with the file's length before any insertion.
        const uint64_t file_end = size_now - inserted;
        entry_reader rd(mv, block.get());
        const uint32_t keys = std::min(c->kcfno, (c->cur[RGN_KEY] - c->rgn_start[RGN_KEY]) / 4);
        trusted v_last, a_last;
        std::array<trusted, ISOMUX_MISC_MAX> m_last{};
        uint32_t k = 0, last_key = 0;
        for (; k < keys; ++k) {
            uint32_t key = 0;
            if (!rd.be(c->rgn_start[RGN_KEY] + k * 4, key))
                return fail(-1);
            if (key == 0 || key <= last_key)
                break;
            const uint64_t j64 = uint64_t(m_) + key - 1;
            if (j64 > whole)
                break;
            const auto j = uint32_t(j64);
            trusted v_now, a_now;
            std::array<trusted, ISOMUX_MISC_MAX> m_now{};
            int ok = check_sample(rd, video, j, file_end, v_last, v_now);
            if (ok > 0 && mv->atype)
                ok = check_sample(rd, audio, sample_at(j, mv->vdelta, mv->adelta), file_end, a_last, a_now);
            for (uint32_t i = 0; ok > 0 && i < mv->misc_n; ++i)
                ok = check_sample(rd, misc[i], sample_at(j, mv->vdelta, mv->misc[i].mdelta), file_end, m_last[i],
                                  m_now[i]);
            if (ok < 0)
                return fail(-1);
            if (ok == 0)
                break;
            last_key = key;
            v_last = v_now, a_last = a_now, m_last = m_now;
        }
        // With no key frame accepted the moov would have no sync sample: nothing to rebuild.
        if (k == 0) {
            printk("fmt_isomux_recover(): Not enough video frames");
            return fail(-1);
        }
        c->kcfno = k;
        c->kidx_n = 0;
        // 8. The new counts: each table ends at the time of the first frame after the last group.
        mv->vcfno = m_ + last_key - 1;
        mv->vno = 0;
        c->cur[RGN_VSIZE] = video.size_start + mv->vcfno * 4;
        c->cur[RGN_VOFF] = video.off_start + mv->vcfno * 4;
        c->cur[RGN_CTTS] = c->rgn_start[RGN_CTTS] + mv->vcfno * 8;
        c->cur[RGN_KEY] = c->rgn_start[RGN_KEY] + k * 4;
        uint64_t end = uint64_t(v_last.off) + v_last.size;
        if (mv->atype) {
            mv->acfno = sample_at(mv->vcfno, mv->vdelta, mv->adelta);
            mv->ano = 0;
            c->cur[RGN_ASIZE] = audio.size_start + mv->acfno * 4;
            c->cur[RGN_AOFF] = audio.off_start + mv->acfno * 4;
            end = std::max(end, uint64_t(a_last.off) + a_last.size);
        }
        for (uint32_t i = 0; i < mv->misc_n; ++i) {
            const uint32_t n = sample_at(mv->vcfno, mv->vdelta, mv->misc[i].mdelta);
            mv->misc[i].mcfno = n;
            c->misc_size_cur[i] = misc[i].size_start + n * 4;
            c->misc_off_cur[i] = misc[i].off_start + n * 4;
            end = std::max(end, uint64_t(m_last[i].off) + m_last[i].size);
        }
        mv->end_pos = uint32_t(end);
        c->idx_flushed = 1;

        // 9.
        idx_buf = std::make_unique<pool_block>(POOL_CACHED, ISO_IDX_BUF_SIZE);
        if (!idx_buf->get()) {
            printk("fmt_isomux_recover(): Cannot get HEAP");
            return fail(-1);
        }
        rdbuf = std::make_unique<pool_block>(POOL_IAV, RDBUF_SIZE);
        if (!rdbuf->get()) {
            printk("fmt_isomux_recover(): Cannot get IAV");
            return fail(-1);
        }
        mv->idx_buf = idx_buf->addr();
        mv->rdbuf = mv->rdbuf_h = rdbuf->addr();
        if (mv->rdbuf_size == 0 || mv->rdbuf_size > RDBUF_SIZE)
            mv->rdbuf_size = RDBUF_SIZE;

        // 10.
        if (!file.seek(mv->end_pos)) {
            printk("fmt_isomux_recover(): Cannot r_sink->seek");
            return fail(-1);
        }
        file.close();
        if (mv->p_source.ops->func)
            mv->p_source.ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname));

        // 11. The moov's room: inserted clusters after the first, noted and synced before the
        // insertion so that a cut after it does not make the next rebuild insert again.
        const uint32_t m = fmt_isomux_size_moov(type, c, mv);
        if (!inserted && m + 9 > cs - h - 4) {
            const uint32_t need = m + 9 - (cs - h) + 4;
            const uint32_t ins = round_up(need, cs);
            const uint32_t n = ins / cs;
            const auto* io = static_cast<const mw_index_ops_t*>(mv->idx_ops);
            ctx_fmt_isomux_t noted = snapshot;
            noted.inserting = n;
            uint8_t image[ISO_IDX_CTX_SIZE];
            fmt_isomux_ctx_image_put(noted, image);
            if (io->write(static_cast<ctx_index_t*>(mv->idx), ISO_IDX_CTX_AT, sizeof image, image) < 0 ||
                (io->sync && io->sync(static_cast<ctx_index_t*>(mv->idx)) < 0)) {
                printk("fmt_isomux_recover(): Detect index write error");
                return fail(-1);
            }
            const int got = ff_cinsert(mv->fname, cs, ins);
            if (got != 0) {
                printk("ERROR pad=%d er=%d free=%d %d", int(n), got, mw_get_free_space('A' + drive), int(fsrpc_errnum()));
                return fail(-1);
            }
            inserted = ins;
            c->inserting = n;
        } else if (inserted && m + 9 > cs + inserted - h - 4) {
            printk("fmt_isomux_recover(): the moov of %u bytes does not fit the inserted clusters", unsigned(m));
            return fail(-1);
        }
        c->inserted = inserted;
        c->moov_size = cs + inserted - h - 4;
        mv->end_pos += inserted;

        // 12-14. The moov after the ftyp, a free box up to the mdat header, the mdat size.
        if (file.open(mv->fname) < 0 || !file.seek(h)) {
            printk("fmt_isomux_recover(): r_sink->open() return %d", -1);
            return fail(-1);
        }
        const int w = fmt_isomux_put_moov(type, c, mv, file.out(), c->moov_size);
        if (w < 0) {
            printk(type == ISOMUX_MOV ? "fmt_isomux_recover(): fmt_movmux_put_moov() fail."
                                      : "fmt_isomux_recover(): fmt_mp4mux_put_moov() fail.");
            return fail(w);
        }
        const uint64_t p = uint64_t(file.pos());
        const uint64_t mdat_at = uint64_t(cs) + inserted - 4;
        if (p + 8 > mdat_at) {
            printk("fmt_isomux_recover(): put_padding() fail.");
            return fail(-1);
        }
        if (p < mdat_at && !write_free(file, uint32_t(mdat_at - p))) {
            printk("fmt_isomux_recover(): put_be32() fail.");
            return fail(-1);
        }
        if (!file.seek(mdat_at)) {
            printk("fmt_isomux_recover(): Cannot seek");
            return fail(-1);
        }
        const fmt_isomux_out_t o = file.out();
        // moov and mdat size on the card before anything else changes.
        if (fmt_put_be32(o.ops, o.ctx, uint32_t(mv->end_pos - mdat_at)) != 4 || file.flush() < 0) {
            printk("fmt_isomux_recover(): put_be32() fail.");
            return fail(-1);
        }
    }

tail:
    {
        // 15-17. The clusters past the trusted end go and the rest of the last cluster becomes a
        // free box; the index file goes last, so that a cut before it finds the finished moov.
        file.close();
        const auto size = uint64_t(uint32_t(mw_get_file_size(mv->fname)));
        const uint32_t e = round_up(mv->end_pos, cs);
        const uint32_t f = round_up(size, cs);
        // The moov and the mdat size are on the card: the movie plays whatever the cut below does.
        // A file system that refuses it (a cut inside an earlier insertion left the chain longer
        // than the size) keeps the tail as it is rather than the movie being given up.
        if (f > e) {
            const int got = ff_cdelete(mv->fname, e, f - e);
            if (got != 0)
                printk("fmt_isomux_recover(): pf_cdelete failed %d", int(fsrpc_errnum()));
        }
        const auto left = uint64_t(uint32_t(mw_get_file_size(mv->fname)));
        if (left != mv->end_pos) {
            if (file.open(mv->fname) < 0 || !file.seek(mv->end_pos)) {
                printk("fmt_isomux_recover(): Cannot seek");
                return fail(-1);
            }
            const uint64_t g = left > mv->end_pos ? left - mv->end_pos : 0;
            if (!write_free(file, g < 9 ? 9 : uint32_t(g)) || file.flush() < 0) {
                printk("fmt_isomux_recover(): put_byte() fail.");
                return fail(-1);
            }
            file.close();
        }
        const auto* io = static_cast<const mw_index_ops_t*>(mv->idx_ops);
        io->close(static_cast<ctx_index_t*>(mv->idx));
        result = 0;
    }
    mv->idx_buf = 0;
    mv->rdbuf = mv->rdbuf_h = 0;
    c->moov_size = 0;
    return result;
}
