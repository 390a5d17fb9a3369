// Division and crop of one AVI file: the chunks move to the outputs by cluster cuts (the ISO
// editor's cut with its journal), each output gets a header area in front, written by the muxer's
// own close from index entries the editor lays out in memory; the source keeps only its header
// and goes. An output's first cluster still holds the bytes that shared it with the data before
// the cut: a JUNK head at the end of the header area swallows them. Headers of extension RIFFs
// inside an output's data become 24-byte JUNK chunks: every output is one RIFF.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_edit.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/avi/avi_mux_finish.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

using isoedit::ascii_t;

namespace aviedit {

namespace {

constexpr uint32_t POOL_CACHED = 1;
constexpr uint32_t RDBUF_SIZE = 0x40000;
constexpr uint32_t KEY_BIT = 0x80000000u;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

using isoedit::file_t;

// One chunk of a track: where its data lie in the file and its size (bit 31: not a key frame).
struct chunk_t {
    uint32_t pos = 0, size = 0;
    uint32_t end(uint32_t align) const { return round_up(pos + (size & ~KEY_BIT), align); }
};

// Reads the n entries of the standard index chunk at ix into absolute positions; each must lie in
// the file after the one before.
bool read_ix(file_t& f, uint32_t ix, uint32_t n, uint32_t flen, std::vector<chunk_t>& out)
{
    out.clear();
    if (n == 0)
        return true;
    uint8_t head[32];
    if (!ix || uint64_t(ix) + 32 + 8ull * n > flen || !f.read(ix, head, sizeof head) || le32(head + 12) < n)
        return false;
    const uint64_t base = uint64_t(le32(head + 20)) | uint64_t(le32(head + 24)) << 32;
    out.resize(n);
    std::vector<uint8_t> buf(8 * 4096);
    uint32_t last = 0;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(n - done, 4096);
        if (!f.read(ix + 32 + 8ull * done, buf.data(), 8 * k))
            return false;
        for (uint32_t i = 0; i < k; ++i) {
            const uint64_t pos = base + le32(&buf[8 * i]);
            const uint32_t size = le32(&buf[8 * i + 4]);
            if (pos < 8 || pos + (size & ~KEY_BIT) > flen || pos < last)
                return false;
            out[done + i] = {uint32_t(pos), size};
            last = uint32_t(pos);
        }
        done += k;
    }
    return true;
}

bool read_be_table(file_t& f, uint32_t at, uint32_t n, uint32_t flen, std::vector<uint32_t>& out)
{
    out.resize(n);
    if (n == 0)
        return true;
    if (!at || uint64_t(at) + 4ull * n > flen)
        return false;
    std::vector<uint8_t> buf(4ull * n);
    if (!f.read(at, buf.data(), 4 * n))
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = be32(&buf[4 * i]);
    return true;
}

} // namespace

// A source parsed for editing: the demuxer's record and every index entry in memory.
struct source_t {
    fmt_avidemux_ctx_t dc{};
    fmt_movie_t mv{};
    std::vector<chunk_t> v, a;
    std::array<std::vector<chunk_t>, AVI_MISC_MAX> m;
    std::vector<uint32_t> keys, pts;
    uint32_t first_head = 0;    // the first media chunk's head
    std::vector<uint32_t> avix; // heads of the extension RIFFs
};

std::unique_ptr<source_t> open_source(const char16_t* name, const char* who)
{
    auto s = std::make_unique<source_t>();
    wstr_cpy(s->mv.fname, name);
    wstr_cpy(s->dc.fname, name);
    file_t f(name, u"r");
    if (!f.ok()) {
        printk("%s: cannot open real file %s", who, ascii_t(name).s);
        return nullptr;
    }
    fmt_movie_t& mv = s->mv;
    if (fmt_avidemux_parse(&s->dc, &mv, f.ops(), f.ctx()) != 0 || !mv.valid || !mv.vcfno || !s->dc.kcnt ||
        !mv.vrate || !mv.vscale || mv.misc_n > AVI_MISC_MAX) {
        printk("%s: cannot parse the movie", who);
        return nullptr;
    }
    const uint32_t flen = s->dc.flen;
    bool ok = read_ix(f, s->dc.ix_v_pos, mv.vcfno, flen, s->v) &&
              (!mv.atype || read_ix(f, s->dc.ix_a_pos, mv.acfno, flen, s->a)) &&
              read_be_table(f, s->dc.kfrm_pos, s->dc.kcnt, flen, s->keys) &&
              read_be_table(f, s->dc.pts_pos, mv.vcfno, flen, s->pts);
    for (uint32_t i = 0; ok && i < mv.misc_n; ++i)
        ok = read_ix(f, s->dc.ix_m_pos[i], mv.misc[i].mcfno, flen, s->m[i]);
    // Key frames: rising frame numbers inside the movie, each a key frame in the index.
    for (uint32_t i = 0; ok && i < s->keys.size(); ++i)
        ok = s->keys[i] >= 1 && s->keys[i] <= mv.vcfno && (i == 0 || s->keys[i] > s->keys[i - 1]) &&
             !(s->v[s->keys[i] - 1].size & KEY_BIT);
    if (!ok) {
        printk("%s: the movie's indexes are not the recorder's", who);
        return nullptr;
    }
    uint32_t first = s->v[0].pos;
    if (!s->a.empty())
        first = std::min(first, s->a[0].pos);
    for (uint32_t i = 0; i < mv.misc_n; ++i)
        if (!s->m[i].empty())
            first = std::min(first, s->m[i][0].pos);
    s->first_head = first - 8;
    // The extension RIFFs follow the first one back to back.
    for (uint64_t at = s->dc.riff_size8; at + 24 <= flen && s->avix.size() < 64;) {
        uint8_t h[12];
        if (!f.read(at, h, sizeof h) || le32(h) != avi_cc("RIFF") || le32(h + 8) != avi_cc("AVIX"))
            break;
        s->avix.push_back(uint32_t(at));
        at += 8 + uint64_t(le32(h + 4)) + (le32(h + 4) & 1);
    }
    return s;
}

// Where a cut at a key frame falls: the key frame's entry and what lies before its chunk.
struct cursor_t {
    uint32_t v = 0;   // the key frame's video entry
    uint32_t key = 0; // its key-frame entry
    uint32_t a = 0;   // audio chunks before it
    std::array<uint32_t, AVI_MISC_MAX> m{};
    uint32_t head = 0; // its chunk head
};

// The key frame at or before time t (ticks from the file's start).
cursor_t target_pos(const source_t& s, uint32_t t)
{
    const double d = double(s.mv.vscale) * 90000.0 / s.mv.vrate;
    const auto frame = uint32_t(std::min<double>(double(t) / d, double(s.mv.vcfno - 1)));
    cursor_t c;
    for (uint32_t k = 0; k < s.keys.size() && s.keys[k] - 1 <= frame; ++k)
        c.key = k;
    c.v = s.keys[c.key] - 1;
    c.head = s.v[c.v].pos - 8;
    const auto below = [&](const std::vector<chunk_t>& e) {
        return uint32_t(std::lower_bound(e.begin(), e.end(), c.head + 8,
                                         [](const chunk_t& x, uint32_t p) { return x.pos < p; }) -
                        e.begin());
    };
    c.a = below(s.a);
    for (uint32_t i = 0; i < s.mv.misc_n; ++i)
        c.m[i] = below(s.m[i]);
    return c;
}

namespace {

// A stretch of a source that goes into an output: entries [from.., to..) and the cut it starts at.
struct range_t {
    cursor_t from, to;
};

cursor_t start_of(const source_t& s)
{
    cursor_t c;
    c.head = s.first_head;
    return c;
}
cursor_t end_of(const source_t& s)
{
    cursor_t c;
    c.v = s.mv.vcfno;
    c.key = uint32_t(s.keys.size());
    c.a = uint32_t(s.a.size());
    for (uint32_t i = 0; i < s.mv.misc_n; ++i)
        c.m[i] = uint32_t(s.m[i].size());
    c.head = s.dc.flen;
    return c;
}

// The scratch index store the muxer's writers read an output's entries from: in memory.
struct store_t {
    std::vector<uint8_t> b;
};
store_t* store_of(ctx_index_t* ctx, uint32_t off, uint32_t len)
{
    auto* s = ctx ? static_cast<store_t*>(ctx->inst) : nullptr;
    return s && uint64_t(off) + len <= s->b.size() ? s : nullptr;
}
int32_t store_read(ctx_index_t* c, uint32_t o, uint32_t l, void* b)
{
    store_t* s = store_of(c, o, l);
    if (!s || !b)
        return -1;
    std::memcpy(b, s->b.data() + o, l);
    return int32_t(l);
}
int32_t store_write(ctx_index_t* c, uint32_t o, uint32_t l, const void* b)
{
    store_t* s = store_of(c, o, l);
    if (!s || !b)
        return -1;
    std::memcpy(s->b.data() + o, b, l);
    return int32_t(l);
}
const mw_index_ops_t STORE_OPS = {
    .head = {},
    .set = nullptr,
    .get = nullptr,
    .open = nullptr,
    .close = nullptr,
    .read = store_read,
    .write = store_write,
    .sync = nullptr,
};

constexpr uint32_t region_round(uint32_t x) { return (x + 2048) & ~2047u; }

// A JUNK chunk's head of the given size written into a file under the journal.
int junk_head(const char16_t* name, uint32_t at, uint32_t size)
{
    uint8_t h[8];
    put_le32(h, avi_cc("JUNK"));
    put_le32(h + 4, size);
    return isoedit::journal_patch(name, at, h);
}

// A stretch of the source in an output, and how far its bytes moved: output position = source
// position - shift.
struct piece_t {
    const source_t* src;
    range_t r;
    int64_t shift = 0;
};

// Writes the output made of the pieces (the first cut from the source at its from.head): its
// header area, indexes and private record. The output's file holds the pieces' data, the first
// preceded by what shared its first cluster.
int finish_output(std::span<const piece_t> pieces, const char16_t* name, const char* who)
{
    const uint32_t cs = isoedit::cluster_size();
    if (!cs || pieces.empty())
        return -1;
    const source_t& s = *pieces[0].src;
    const uint32_t lead = uint32_t(pieces[0].r.from.head - pieces[0].shift);
    const uint32_t lead_head = lead ? 8 : 0;
    // The writers add the index area's size to each entry; an entry counts from a "movi" fourcc
    // 4 bytes before the area's data, behind the lead's JUNK head.
    const auto out_of = [](uint32_t pos, int64_t shift) { return uint32_t(int64_t(pos) - shift); };

    auto mv = std::make_unique<fmt_movie_t>(s.mv);
    auto c = std::make_unique<ctx_fmt_avimux_t>();
    wstr_cpy(mv->fname, name);
    mv->vcfno = mv->acfno = 0;
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        mv->misc[i].mcfno = 0;
    for (const piece_t& p : pieces) {
        mv->vcfno += p.r.to.v - p.r.from.v;
        mv->acfno += mv->atype ? p.r.to.a - p.r.from.a : 0;
        for (uint32_t i = 0; i < mv->misc_n; ++i)
            mv->misc[i].mcfno += p.r.to.m[i] - p.r.from.m[i];
        c->kcfno += p.r.to.key - p.r.from.key;
    }
    mv->vno = mv->ano = 0;
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    std::snprintf(mv->date_text, sizeof mv->date_text, "%.4d-%.2d-%.2d", int(tm.year), int(tm.mon + 1), int(tm.mday));
    std::snprintf(mv->time_text, sizeof mv->time_text, "%.2d:%.2d:%.2d", int(tm.hour), int(tm.min), int(tm.sec));

    c->hdr_at_close = 1;
    c->priv_idx = 1;
    c->inam_en = s.dc.inam_present;
    c->isft_en = s.dc.isft_present;
    std::memcpy(c->inam, s.dc.inam, sizeof c->inam);
    std::memcpy(c->isft, s.dc.isft, sizeof c->isft);
    c->info_size = fmt_avimux_info_size(c->inam_en, c->isft_en);
    c->thm_size = mv->thm_size;
    c->riff_limit_mb = 0xffffffffu;
    c->vdelta_q24 = uint64_t(double(mv->vscale) * 90000.0 / mv->vrate * 16777216.0);
    const uint32_t streams = (mv->vtype ? 1 : 0) + (mv->atype ? 1 : 0);
    // The regions of the store, each on a 2 KB boundary.
    uint32_t at = 0;
    const auto region = [&](uint32_t& start, uint32_t& cur, uint32_t bytes) {
        start = at;
        cur = at + bytes;
        at = region_round(at + bytes);
    };
    region(c->vid_start, c->vid_cur, 8 * mv->vcfno);
    region(c->aud_start, c->aud_cur, 8 * mv->acfno);
    region(c->key_start, c->key_cur, 4 * c->kcfno);
    region(c->pts_start, c->pts_cur, 4 * mv->vcfno);
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        region(c->misc_start[i], c->misc_cur[i], 8 * mv->misc[i].mcfno);
        c->misc_id[i] = fmt_avimux_misc_id(streams, i, mv->misc[i].fourcc);
    }
    c->idx_end = at;
    store_t store;
    store.b.resize(at);
    uint8_t* b = store.b.data();
    uint32_t end = lead + 8; // the end of the kept data in the output
    uint32_t nv = 0, na = 0, nk = 0;
    std::array<uint32_t, AVI_MISC_MAX> nm{};
    for (const piece_t& p : pieces) {
        const range_t& r = p.r;
        const source_t& ps = *p.src;
        uint32_t piece_end = r.from.head + 8; // in the source
        const auto put_entries = [&](const std::vector<chunk_t>& e, uint32_t from, uint32_t to, uint32_t dst,
                                     uint32_t align, uint32_t& biggest) {
            for (uint32_t i = from; i < to; ++i) {
                put_le32(b + dst + 8 * (i - from), out_of(e[i].pos, p.shift) + 4 + lead_head);
                put_le32(b + dst + 8 * (i - from) + 4, e[i].size);
                piece_end = std::max(piece_end, e[i].end(align));
                biggest = std::max(biggest, e[i].size & ~KEY_BIT);
            }
        };
        put_entries(ps.v, r.from.v, r.to.v, c->vid_start + 8 * nv, 2, c->max_vchunk);
        if (mv->atype)
            put_entries(ps.a, r.from.a, r.to.a, c->aud_start + 8 * na, 4, c->max_aframe);
        for (uint32_t i = 0; i < mv->misc_n; ++i)
            put_entries(ps.m[i], r.from.m[i], r.to.m[i], c->misc_start[i] + 8 * nm[i], 2, c->max_msample[i]);
        // Key frames renumbered to the output's frames.
        for (uint32_t k = r.from.key; k < r.to.key; ++k)
            put_be32(b + c->key_start + 4 * (nk + k - r.from.key), ps.keys[k] - r.from.v + nv);
        for (uint32_t v = r.from.v; v < r.to.v; ++v)
            put_be32(b + c->pts_start + 4 * (nv + v - r.from.v), ps.pts[v]);
        piece_end = std::min(piece_end, r.to.head);
        end = std::max(end, out_of(piece_end, p.shift));
        nv += r.to.v - r.from.v;
        na += mv->atype ? r.to.a - r.from.a : 0;
        nk += r.to.key - r.from.key;
        for (uint32_t i = 0; i < mv->misc_n; ++i)
            nm[i] += r.to.m[i] - r.from.m[i];
        // The moved data's own bytes change only through the journal, so an undo gives the source
        // back whole: the old extension heads inside the data become JUNK chunks of their 24 bytes.
        for (uint32_t x : ps.avix) {
            if (x >= r.from.head && x + 24 <= piece_end && junk_head(name, out_of(x, p.shift), 16) < 0)
                return -1;
        }
    }
    mv->end_pos = end;
    // What follows the kept data in the file (the source's tail) becomes one JUNK chunk. The file
    // does not grow: the journal knows its size.
    const int64_t size_now = isoedit::file_size(name);
    if (size_now < int64_t(mv->end_pos))
        return -1;
    const auto tail = uint32_t(size_now - mv->end_pos);
    if (tail) {
        if (tail < 8 || junk_head(name, mv->end_pos, tail - 8) < 0)
            return -1;
        mv->end_pos += tail;
    }

    ctx_index_t ictx{0, &store};
    mv->idx_ops = &STORE_OPS;
    mv->idx = &ictx;
    fmt_mpl_block idx_buf(POOL_CACHED, AVI_IDX_BUF_SIZE);
    fmt_mpl_block rdbuf(MW_MPL_DSP, RDBUF_SIZE);
    if (!idx_buf.get() || !rdbuf.get()) {
        printk("%s: couldn't get mpl", who);
        return -1;
    }
    mv->idx_buf = idx_buf.addr();
    mv->rdbuf = mv->rdbuf_h = rdbuf.addr();
    mv->rdbuf_size = RDBUF_SIZE;
    const mw_stream_ops_t* so = isoedit::data_ops();
    mw_stream_t* sctx = mw_stream_ctx_alloc();
    if (!so || !sctx)
        return -1;
    mv->p_source = {so, sctx};

    avi_finish_t fin;
    fin.cs = cs;
    fin.who = who;
    fin.lead = lead;
    fin.v_on_file = mv->vcfno;
    fin.a_on_file = mv->acfno;
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        fin.m_on_file[i] = mv->misc[i].mcfno;
    const uint32_t T = fmt_avimux_close_area(mv.get(), c.get(), fin);
    int w = T && isoedit::journal_insert(name, T) >= 0 ? 0 : -1;
    if (w >= 0)
        w = fmt_avimux_finish_at_close(mv.get(), c.get(), fin);
    // The writers leave the output open once they opened it.
    if (so->close(sctx) < 0 && w >= 0)
        w = -1;
    mw_stream_ctx_free(sctx);
    if (so->func)
        so->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname));
    if (w < 0) {
        printk("%s: cannot write %s", who, ascii_t(name).s);
        return -1;
    }
    return 0;
}

// A range cut from the source at its start: the output's first cluster begins with the bytes
// before it in that cluster.
piece_t piece_of(const source_t& s, const range_t& r)
{
    const uint32_t cs = isoedit::cluster_size();
    return {&s, r, cs ? int64_t(r.from.head - r.from.head % cs) : 0};
}

// The end of a range's data in the source (its chunks' fill included).
uint32_t data_end(const source_t& s, const range_t& r)
{
    uint32_t end = r.from.head + 8;
    const auto grow = [&](const std::vector<chunk_t>& e, uint32_t from, uint32_t to, uint32_t align) {
        for (uint32_t i = from; i < to; ++i)
            end = std::max(end, e[i].end(align));
    };
    grow(s.v, r.from.v, r.to.v, 2);
    grow(s.a, r.from.a, r.to.a, 4);
    for (uint32_t i = 0; i < s.mv.misc_n; ++i)
        grow(s.m[i], r.from.m[i], r.to.m[i], 2);
    return std::min(end, r.to.head);
}

// Appends the file t (a piece cut from its source at t_head) to o from o's next cluster on, the
// gap between o's data (ending at o_end) and t's first chunk covered by a JUNK chunk. The shift
// of t's piece.
int join(const char16_t* o, uint32_t o_end, const char16_t* t, uint32_t t_head, int64_t& shift, const char* who)
{
    const uint32_t cs = isoedit::cluster_size();
    const int64_t o_size = isoedit::file_size(o);
    if (!cs || o_size < int64_t(o_end))
        return -1;
    const auto at = uint32_t((uint64_t(o_size) + cs - 1) / cs * cs);
    const uint32_t lead_t = t_head % cs;
    const uint32_t gap = at + lead_t - o_end;
    shift = int64_t(t_head) - lead_t - at;
    if (gap && gap < 8) {
        printk("%s: a gap of %d bytes takes no JUNK chunk", who, int(gap));
        return -1;
    }
    if (isoedit::journal_combine(o, t, at) < 0 || ff_combine(o, t) < 0 || (gap && junk_head(o, o_end, gap - 8) < 0)) {
        printk("%s: pf_combine %s failed(errnum %d)", who, ascii_t(o).s, int(fsrpc_errnum()));
        return -1;
    }
    return 0;
}

// An output name left by an earlier edit goes first.
void clear_output(const char16_t* name, const char* who)
{
    if (isoedit::file_exists(name)) {
        printk("%s: the temp file(*.edt) exists. deleteeeeeee!!!", who);
        ff_remove(name);
    }
}

} // namespace

} // namespace aviedit

using namespace aviedit;

int avi_divide(uint32_t t, const char16_t* S, const char16_t* L, const char16_t* R)
{
    auto src = open_source(S, "avi_divide()");
    if (!src) {
        printk("avi_divide(): avi_edit_get_target_pos() failed");
        return -1;
    }
    const cursor_t c = target_pos(*src, t);
    // A key frame with one frame or none before it leaves nothing worth a left part.
    if (c.v <= 1)
        return -3;
    const range_t left{start_of(*src), c}, right{c, end_of(*src)};
    clear_output(R, "avi_edit_divide_prepare_fout()");
    clear_output(L, "avi_edit_divide_prepare_fout()");
    if (isoedit::journal_begin() < 0)
        return -1;
    int r = isoedit::noted_cut(S, R, c.head);
    if (r >= 0)
        r = isoedit::noted_cut(S, L, src->first_head);
    if (r < 0) {
        printk("avi_divide(): avi_edit_divide_prepare_fout() %s failed", ascii_t(R).s);
    } else if ((r = finish_output(std::array{piece_of(*src, left)}, L, "avi_edit_divide_close_fout1()")) < 0) {
        printk("avi_divide(): closing 1st file %s failed", ascii_t(L).s);
    } else if ((r = finish_output(std::array{piece_of(*src, right)}, R, "avi_edit_divide_close_fout2()")) < 0) {
        printk("avi_divide(): closing 2nd file %s failed", ascii_t(R).s);
    } else if ((r = isoedit::journal_commit(S)) < 0) {
        printk("avi_divide(): couldn't remove garbage file %s", ascii_t(S).s);
    }
    const int settled = isoedit::journal_settle();
    return r < 0 ? -1 : settled;
}

int avi_crop(uint32_t A, uint32_t B, const char16_t* S, const char16_t* O)
{
    printk("avi_crop(): %d %d %s %s", int(A), int(B), ascii_t(S).s, ascii_t(O).s);
    auto src = open_source(S, "avi_crop()");
    if (!src) {
        printk("avi_crop(): avi_edit_get_target_pos() failed");
        return -1;
    }
    cursor_t a = target_pos(*src, A), b = target_pos(*src, B);
    if (a.v == b.v) {
        printk("avi_crop(): crop interval is 0; vno_a = vno_b = %d", int(a.v) - 1);
        return -3;
    }
    if (b.v < a.v)
        std::swap(a, b);
    const range_t kept{a, b};
    char16_t T[FMT_NAME_CHARS];
    iso_edit_name_spare(T, S, u'U');
    clear_output(T, "avi_edit_crop_prepare_fout()");
    clear_output(O, "avi_edit_crop_prepare_fout()");
    if (isoedit::journal_begin() < 0)
        return -1;
    int r = isoedit::noted_cut(S, T, b.head);
    if (r >= 0)
        r = isoedit::noted_cut(S, O, a.head);
    if (r < 0) {
        printk("avi_crop(): avi_edit_crop_prepare_fout() failed");
    } else if ((r = finish_output(std::array{piece_of(*src, kept)}, O, "avi_edit_divide_close_fout2()")) < 0) {
        printk("avi_crop(): avi_edit_crop_close() failed");
    } else if ((r = isoedit::journal_commit(T, S)) < 0) {
        printk("avi_crop(): couldn't remove garbage file %s", ascii_t(S).s);
    }
    const int settled = isoedit::journal_settle();
    return r < 0 ? -1 : settled;
}

int avi_edit_movie_info(const char16_t* name, fmt_movie_t& out, const char* who)
{
    auto s = open_source(name, who);
    if (!s)
        return -1;
    out = s->mv;
    return 0;
}

int avi_partial_delete(uint32_t A, uint32_t B, const char16_t* S, const char16_t* O)
{
    printk("avi_partial_delete(): %d %d %s %s", int(A), int(B), ascii_t(S).s, ascii_t(O).s);
    auto src = open_source(S, "avi_partial_delete()");
    if (!src) {
        printk("avi_partial_delete(): avi_edit_get_target_pos() failed");
        return -1;
    }
    cursor_t a = target_pos(*src, A), b = target_pos(*src, B);
    if (b.v < a.v)
        std::swap(a, b);
    // Nothing between the key frames, or nothing left before the first.
    if (a.v == b.v || a.v == 0)
        return -3;
    char16_t T[FMT_NAME_CHARS], M[FMT_NAME_CHARS];
    iso_edit_name_spare(T, S, u'U');
    iso_edit_name_spare(M, S, u'V');
    clear_output(T, "avi_edit_partial_delete_prepare_fout()");
    clear_output(M, "avi_edit_partial_delete_prepare_fout()");
    clear_output(O, "avi_edit_partial_delete_prepare_fout()");
    if (isoedit::journal_begin() < 0)
        return -1;
    // The part after the interval, the interval, then the part before it leave the source; the
    // part after is appended to the part before.
    const piece_t left = piece_of(*src, {start_of(*src), a});
    piece_t right{src.get(), {b, end_of(*src)}, 0};
    int r = isoedit::noted_cut(S, T, b.head);
    if (r >= 0)
        r = isoedit::noted_cut(S, M, a.head);
    if (r >= 0)
        r = isoedit::noted_cut(S, O, src->first_head);
    if (r < 0)
        printk("avi_partial_delete(): avi_edit_divide_prepare_fout() %s failed", ascii_t(O).s);
    else
        r = join(O, uint32_t(a.head - left.shift), T, b.head, right.shift, "avi_partial_delete()");
    if (r >= 0 && (r = finish_output(std::array{left, right}, O, "avi_edit_divide_close_fout1()")) < 0) {
        printk("avi_partial_delete(): closing file %s failed", ascii_t(O).s);
    } else if (r >= 0 && (r = isoedit::journal_commit(M, S)) < 0) {
        printk("avi_partial_delete(): couldn't remove garbage file %s", ascii_t(S).s);
    }
    const int settled = isoedit::journal_settle();
    return r < 0 ? -1 : settled;
}

int avi_merge(const char16_t* first, const char16_t* second, const char16_t* O)
{
    printk("avi_merge(): %s %s %s", ascii_t(first).s, ascii_t(second).s, ascii_t(O).s);
    auto s1 = open_source(first, "avi_merge()");
    auto s2 = open_source(second, "avi_merge()");
    if (!s1 || !s2)
        return -1;
    char16_t T[FMT_NAME_CHARS];
    iso_edit_name_spare(T, first, u'U');
    clear_output(T, "avi_edit_merge_prepare_fout()");
    clear_output(O, "avi_edit_merge_prepare_fout()");
    if (isoedit::journal_begin() < 0)
        return -1;
    // Both data parts leave their headers; the second is appended to the first.
    const range_t all1{start_of(*s1), end_of(*s1)};
    const piece_t p1 = piece_of(*s1, all1);
    piece_t p2{s2.get(), {start_of(*s2), end_of(*s2)}, 0};
    int r = isoedit::noted_cut(second, T, s2->first_head);
    if (r >= 0)
        r = isoedit::noted_cut(first, O, s1->first_head);
    if (r < 0)
        printk("avi_merge(): avi_edit_divide_prepare_fout() %s failed", ascii_t(O).s);
    else
        r = join(O, uint32_t(data_end(*s1, all1) - p1.shift), T, s2->first_head, p2.shift, "avi_merge()");
    if (r >= 0 && (r = finish_output(std::array{p1, p2}, O, "avi_edit_divide_close_fout1()")) < 0) {
        printk("avi_merge(): closing file %s failed", ascii_t(O).s);
    } else if (r >= 0 && (r = isoedit::journal_commit(first, second)) < 0) {
        printk("avi_merge(): couldn't remove garbage file %s", ascii_t(first).s);
    }
    const int settled = isoedit::journal_settle();
    return r < 0 ? -1 : settled;
}
