// The editor's building blocks: a source parsed for editing, the key frame a time falls on, the
// cluster cut at any byte, the header area in front of moved data, and an output's sample tables
// and moov, written by the muxer's own box writers from a table file beside the output.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/fmt/iso/isomux_recover.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

namespace isoedit {

namespace {

constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800ull;
constexpr uint32_t PIECE = 16384; // bytes of table moved at a time

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}


// The table file: the output's name with "idx" for its extension, read by the moov writers as an
// index store. It goes when the output is written. What the editor writes there it also keeps in
// memory, up to MIRROR_MAX, and the writers read it back from there: otherwise the moov of a long
// movie costs a file-system request for every 2 KB of its tables.
constexpr uint32_t MIRROR_MAX = 16u << 20;
struct table_file_t {
    ff_file_t* f = nullptr;
    uint32_t pos = 0;            // the file's position after the last request
    std::vector<uint8_t> mirror; // the whole file, or empty
};
int32_t tf_rw(ctx_index_t* ctx, uint32_t off, uint32_t len, void* rd, const void* wr)
{
    auto* t = ctx ? static_cast<table_file_t*>(ctx->inst) : nullptr;
    if (!t || !t->f || off > 0x7fffffffu)
        return -1;
    const bool mirrored = uint64_t(off) + len <= t->mirror.size();
    if (rd && mirrored) {
        std::memcpy(rd, t->mirror.data() + off, len);
        return int32_t(len);
    }
    if (off != t->pos && ff_fseek(t->f, int32_t(off), 0) < 0)
        return -1;
    t->pos = off;
    const int n = rd ? ff_fread(rd, 1, len, t->f) : ff_fwrite(wr, 1, len, t->f);
    if (n != int(len)) {
        t->pos = UINT32_MAX; // unknown: the next request seeks
        return -1;
    }
    t->pos = off + len;
    if (wr && mirrored)
        std::memcpy(t->mirror.data() + off, wr, len);
    return int32_t(len);
}
int32_t tf_read(ctx_index_t* c, uint32_t o, uint32_t l, void* b) { return tf_rw(c, o, l, b, nullptr); }
int32_t tf_write(ctx_index_t* c, uint32_t o, uint32_t l, const void* b) { return tf_rw(c, o, l, nullptr, b); }
const mw_index_ops_t TABLE_OPS = {
    .head = {},
    .set = nullptr,
    .get = nullptr,
    .open = nullptr,
    .close = nullptr,
    .read = tf_read,
    .write = tf_write,
    .sync = nullptr,
};

void table_name(char16_t* out, const char16_t* name)
{
    wstr_cpy(out, name);
    for (int i = 0; out[i]; ++i) {
        if (out[i] == u'.') {
            if (out[i + 1] && out[i + 2] && out[i + 3]) {
                out[i + 1] = u'i';
                out[i + 2] = u'd';
                out[i + 3] = u'x';
            }
            return;
        }
    }
}

constexpr uint32_t region_round(uint32_t x) { return (x + 2048) & ~2047u; }

} // namespace

const mw_stream_ops_t* data_ops()
{
    if (const mw_stream_ops_t* s = fmt_isoedit_state().src_ops)
        return s;
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)),
                      reinterpret_cast<mw_arg_t>(&ops)) < 0)
        return nullptr;
    return ops;
}

uint32_t cluster_size()
{
    const int drive = mw_get_active_drive_idx();
    const int cs = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
    return cs > 0 ? uint32_t(cs) : 0;
}

int64_t file_size(const char16_t* name)
{
    ff_stat_t st{};
    if (ff_fstat(name, &st) != 0)
        return -1;
    return int64_t(st.size);
}
bool file_exists(const char16_t* name) { return file_size(name) >= 0; }

namespace {

// A profile MP4's chunked tables one entry a sample (source_t), each table inside the file.
bool expand_profile(source_t& s, file_t& f)
{
    const fmt_isodemux_ctx_t& d = s.dc;
    const fmt_movie_t& m = s.mv;
    const auto fits = [&](uint32_t pos, uint32_t head, uint64_t n, uint32_t e) {
        return pos && uint64_t(pos) + head + n * e <= d.flen;
    };
    const bool audio = m.atype == FMT_ATYPE_AAC;
    if (m.misc_n != 0 || (m.atype && !audio) || m.vcfno > PROFILE_MAX_SAMPLES || m.acfno > PROFILE_MAX_SAMPLES ||
        s.first_voff < 8 || s.first_voff >= d.flen || !fits(d.v_stsz, 20, m.vcfno, 4) ||
        !fits(d.v_stco, 16, d.v_chunks, 4) || !fits(d.v_stsc, 16, d.v_stsc_cnt, 12) ||
        !fits(d.stss, 16, d.stss_cnt, 4) || (d.ctts && !fits(d.ctts, 16, d.ctts_cnt, 8)) ||
        (audio && (!fits(d.a_stsz, 20, m.acfno, 4) || !fits(d.a_stco, 16, d.a_chunks, 4) ||
                   !fits(d.a_stsc, 16, d.a_stsc_cnt, 12))))
        return false;
    std::vector<uint8_t> sizes(4 * size_t(std::max(m.vcfno, m.acfno)));
    s.v_off.resize(4 * size_t(m.vcfno));
    s.ctts.resize(8 * size_t(m.vcfno));
    if (!fmt_isodemux_track_entries(&s.dc, &s.mv, f.ops(), f.ctx(), true, m.vcfno, sizes.data(), s.v_off.data(),
                                    s.ctts.data()))
        return false;
    s.a_off.resize(4 * size_t(audio ? m.acfno : 0));
    return !audio || fmt_isodemux_track_entries(&s.dc, &s.mv, f.ops(), f.ctx(), false, m.acfno, sizes.data(),
                                                s.a_off.data(), nullptr);
}

// n entries of e bytes of a source table from entry i on: from memory where the source holds the
// table (mem non-empty), else from the file, whose table's entries start at pos.
bool table_read(file_t& f, const std::vector<uint8_t>& mem, uint32_t pos, uint32_t i, uint32_t n, uint32_t e,
                uint8_t* out)
{
    if (mem.empty())
        return f.read(pos + i * e, out, n * e);
    if ((uint64_t(i) + n) * e > mem.size())
        return false;
    std::memcpy(out, mem.data() + size_t(i) * e, size_t(n) * e);
    return true;
}

} // namespace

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
    uint8_t head[12];
    s->type = f.read(0, head, sizeof head) && be32(head + 4) == 0x66747970u ? fmt_iso_brand_type(be32(head + 8)) : 0;
    f.ops()->seek(f.ctx(), 0, 0);
    const bool profile = s->type == ISOMUX_MSMP4;
    if (fmt_isodemux_parse(&s->dc, &s->mv, f.ops(), f.ctx()) < 0 || !s->mv.parsed || !s->mv.valid ||
        !s->dc.parsed || !s->mv.vrate || !s->mv.vscale || !s->mv.vcfno || !s->dc.stss_cnt ||
        (s->type != ISOMUX_MP4 && s->type != ISOMUX_MOV && s->type != ISOMUX_3GP && !profile)) {
        printk("%s: cannot parse the movie", who);
        return nullptr;
    }
    s->first_voff = s->dc.first_voff;
    if (profile) {
        if (!expand_profile(*s, f)) {
            printk("%s: the movie's tables are not the recorder's", who);
            return nullptr;
        }
        return s;
    }
    // The muxer's layout: one sample per chunk in both tracks, the media behind the header, every
    // table inside the file. Anything else is not a file this editor made or can move.
    const uint32_t flen = s->dc.flen;
    const auto fits = [&](uint32_t pos, uint32_t head, uint64_t n, uint32_t e) {
        return pos && uint64_t(pos) + head + n * e <= flen;
    };
    const fmt_movie_t& m = s->mv;
    bool ok = s->first_voff >= 8 && s->first_voff < flen && fits(s->dc.v_stsz, 20, m.vcfno, 4) &&
              fits(s->dc.v_stco, 16, m.vcfno, 4) && fits(s->dc.stss, 16, s->dc.stss_cnt, 4) &&
              (!s->dc.ctts || fits(s->dc.ctts, 16, m.vcfno, 8)) && s->dc.v_chunks == m.vcfno &&
              (!m.atype || (s->dc.a_chunks == m.acfno && fits(s->dc.a_stco, 16, m.acfno, 4) &&
                            (m.atype != FMT_ATYPE_AAC || fits(s->dc.a_stsz, 20, m.acfno, 4))));
    for (int i = 0; ok && i < m.misc_n && i < MISC; ++i)
        ok = fits(s->dc.misc[i].stsz_pos, 20, m.misc[i].mcfno, 4) && fits(s->dc.misc[i].stco_pos, 16, m.misc[i].mcfno, 4);
    if (!ok || m.misc_n > MISC) {
        printk("%s: the movie's tables are not the recorder's", who);
        return nullptr;
    }
    return s;
}

int target_pos(source_t& s, uint32_t t, cursor_t& c)
{
    file_t f(s.mv.fname, u"r");
    if (!f.ok()) {
        printk("iso_edit_get_target_pos(): cannot open real file");
        s.mv.err = 1;
        return -1;
    }
    const auto d = uint32_t(s.mv.vscale * 1.0 * 90000.0 / s.mv.vrate);
    if (!d)
        return -1;
    const uint32_t frame = std::min<uint32_t>(t / d, s.mv.vcfno - 1);
    // The last key frame at or before that frame.
    std::array<uint8_t, PIECE> buf{};
    int32_t key = -1;
    uint32_t key_sample = 0, prev = 0;
    for (uint32_t done = 0; done < s.dc.stss_cnt && key_sample <= frame + 1;) {
        const uint32_t n = std::min<uint32_t>(s.dc.stss_cnt - done, PIECE / 4);
        if (!f.read(s.dc.stss + 16 + done * 4, buf.data(), n * 4))
            return -1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t e = be32(&buf[i * 4]);
            if (e <= prev || e > s.mv.vcfno) {
                printk("ISO_EDIT get_target_pos(): key frame table broken");
                return -1;
            }
            prev = e;
            if (e - 1 > frame) {
                key_sample = e;
                break;
            }
            key = int32_t(done + i);
            key_sample = e;
        }
        done += n;
        if (key_sample - 1 > frame)
            break;
    }
    if (key < 0)
        return -1;
    uint8_t w[4];
    if (!f.read(s.dc.stss + 16 + uint32_t(key) * 4, w, 4))
        return -1;
    const uint32_t kidx = be32(w) - 1;
    if (!table_read(f, s.v_off, s.dc.v_stco + 16, kidx, 1, 4, w))
        return -1;
    c.pos = be32(w);
    c.vno = int32_t(kidx) - 1;
    c.key = key - 1;
    // The last sample of a track stored before pos (offsets rise through the file).
    const auto last_below = [&](const std::vector<uint8_t>& mem, uint32_t stco, uint32_t n, int32_t& out) {
        out = -1;
        for (uint32_t done = 0; done < n;) {
            const uint32_t k = std::min<uint32_t>(n - done, PIECE / 4);
            if (!table_read(f, mem, stco + 16, done, k, 4, buf.data()))
                return false;
            for (uint32_t i = 0; i < k; ++i) {
                if (be32(&buf[i * 4]) >= c.pos)
                    return true;
                out = int32_t(done + i);
            }
            done += k;
        }
        return true;
    };
    if (s.mv.atype && !last_below(s.a_off, s.dc.a_stco, s.mv.acfno, c.ano))
        return -1;
    for (int i = 0; i < s.mv.misc_n && i < MISC; ++i) {
        if (!last_below({}, s.dc.misc[i].stco_pos, s.mv.misc[i].mcfno, c.mno[i]))
            return -1;
    }
    return int(c.pos);
}

int cut_file(const char16_t* src, const char16_t* dst, uint32_t offset)
{
    const uint32_t C = cluster_size();
    const int64_t size = file_size(src);
    if (!C || size < 0 || offset >= size)
        return -1;
    const uint32_t r = offset % C, at = offset - r;
    std::vector<uint8_t> head(r);
    if (r) {
        file_t f(src, u"r");
        if (!f.read(at, head.data(), r))
            return -1;
    }
    int result;
    if (at == 0) {
        // The whole file moves; the source keeps a new cluster with the bytes before offset.
        result = ff_rename(src, dst) == 0 ? 0 : -1;
        if (result == 0) {
            file_t f(src, u"w");
            if (!f.ok() || (r && !f.write(0, head.data(), r)) || f.close() < 0)
                return -1;
        }
        return result;
    }
    result = ff_divide(src, dst, at);
    if (result < 0)
        return result;
    if (r) {
        file_t f(src, u"r+");
        if (!f.write(at, head.data(), r) || f.close() < 0)
            return -1;
    }
    return 0;
}

area_t plan_area(uint32_t H, uint32_t r, uint32_t skip)
{
    area_t a;
    a.C = cluster_size();
    a.H = H;
    a.r = r;
    a.skip = skip;
    if (!a.C)
        return a;
    // ftyp and the writers' free box fill the first cluster, the moov starts 4 bytes before its
    // end; a free box of at least 12 bytes takes the room up to the mdat header.
    a.P = H % a.C ? a.C - H % a.C : 0;
    if (a.P + r + skip < 16)
        a.P += a.C;
    a.N = (H + a.C + a.P) / a.C;
    a.data_start = a.N * a.C + r + skip;
    return a;
}

int lay_header_area(const char16_t* out, const area_t& a, uint32_t mdat_size, const char* who)
{
    const int64_t S = file_size(out);
    if (!a.C || S < 0)
        return -1;
    if (ff_cinsert(out, 0, a.N * a.C) != 0) {
        printk("ISO_EDIT %s: pf_cinsert %s fail(%d)", who, ascii_t(out).s, fsrpc_errnum());
        return -1;
    }
    const uint32_t free_at = a.H + a.C - 4, mdat_at = a.data_start - 8;
    uint8_t mdat[8];
    put_be32(mdat, mdat_size ? mdat_size : uint32_t(S - a.r - a.skip + 8));
    std::memcpy(mdat + 4, "mdat", 4);
    // The source's own mdat header moved with its cluster: changed through the journal, so an
    // undone edit gives the source back byte for byte.
    const bool moved_header = a.skip >= 8;
    if (moved_header && journal_patch(out, mdat_at, mdat) < 0) {
        printk("ISO_EDIT %s: file open %s fail(%d)", who, ascii_t(out).s, fsrpc_errnum());
        return -1;
    }
    file_t f(out, u"r+");
    if (!f.ok()) {
        printk("ISO_EDIT %s: file open %s fail(%d)", who, ascii_t(out).s, fsrpc_errnum());
        return -1;
    }
    uint8_t box[8];
    put_be32(box, mdat_at - free_at);
    std::memcpy(box + 4, "free", 4);
    const bool ok = f.write(free_at, box, 8) && (moved_header || f.write(mdat_at, mdat, 8));
    return ok && f.close() >= 0 ? 0 : -1;
}

uint32_t plan_v(const plan_t& p)
{
    uint32_t n = 0;
    for (int i = 0; i < p.n; ++i)
        n += p.r[i].v1 - p.r[i].v0;
    return n;
}
uint32_t plan_a(const plan_t& p)
{
    uint32_t n = p.apad.n;
    for (int i = 0; i < p.n; ++i)
        n += p.r[i].a1 - p.r[i].a0;
    return n;
}
uint32_t plan_k(const plan_t& p)
{
    uint32_t n = 0;
    for (int i = 0; i < p.n; ++i)
        n += p.r[i].k1 - p.r[i].k0;
    return n;
}
uint32_t plan_m(const plan_t& p, int t)
{
    uint32_t n = p.mpad[t].n;
    for (int i = 0; i < p.n; ++i)
        n += p.r[i].m1[t] - p.r[i].m0[t];
    return n;
}

namespace {

// The muxer's text mode writes every misc track as a QuickTime text track. A track of another
// sample type (the recorder's "gps " data) keeps its type, as the recorder wrote it: as text its
// binary samples would read as subtitles.
uint8_t text_mode_for(const fmt_movie_t& mv, uint8_t configured)
{
    constexpr uint32_t TEXT = 0x74657874; // "text"
    for (int i = 0; i < mv.misc_n && i < MISC; ++i)
        if (mv.misc[i].fourcc != TEXT)
            return 0;
    return configured;
}

} // namespace

int make_output(const plan_t& p, const char16_t* name, output_t& o)
{
    const source_t& s = *p.r[0].src;
    o.mv = s.mv;
    wstr_cpy(o.mv.fname, name);
    o.type = s.type == ISOMUX_MSMP4 ? ISOMUX_MP4 : s.type;
    o.mv.type = o.type;
    o.mv.is_msmp4 = 0;
    o.mv.vcfno = plan_v(p);
    o.mv.acfno = s.mv.atype ? plan_a(p) : 0;
    for (int i = 0; i < s.mv.misc_n && i < MISC; ++i)
        o.mv.misc[i].mcfno = plan_m(p, i);
    o.mv.idx_buf = o.mv.rdbuf = 0;
    o.mv.rdbuf_size = 0;
    ctx_fmt_isomux_t& c = o.c;
    c = ctx_fmt_isomux_t{};
    const fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    c.type = o.type;
    c.sps_len = std::min<uint32_t>(s.dc.sps_len, sizeof c.sps);
    std::memcpy(c.sps, s.dc.sps, c.sps_len);
    c.pps_len = std::min<uint32_t>(s.dc.pps_len, sizeof c.pps);
    std::memcpy(c.pps, s.dc.pps, c.pps_len);
    c.kcfno = plan_k(p);
    c.ctime = s.dc.ctime;
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    c.mtime = uint64_t(rtc_tm_to_sec(&tm)) + SECONDS_1904_TO_1970;
    c.maker_ver_major = cfg.maker_ver_major;
    c.maker_ver_minor = cfg.maker_ver_minor;
    c.maker_size = c.maker_ver_major ? 128 : c.maker_ver_minor ? 40 : 36;
    c.udta_size = cfg.udta_size;
    c.text_mode = text_mode_for(s.mv, cfg.text_mode);
    c.stts_alt = o.mv.vscale == 3003 && o.mv.vtimescale == 90000;
    c.tags = o.type == ISOMUX_MOV ? fmt_movmux_tags() : fmt_mp4mux_tags();
    c.idx_flushed = c.snap_written = 1;
    // The regions, each on a 2 KB boundary.
    const uint32_t a = o.mv.acfno, v = o.mv.vcfno;
    const uint32_t sizes[RGN_COUNT] = {4 * a, 4 * a, 4 * v, 4 * v, 4 * c.kcfno, 8 * v};
    uint32_t at = 0;
    for (int i = 0; i < RGN_COUNT; ++i) {
        c.rgn_start[i] = at;
        at = region_round(at + sizes[i]);
    }
    for (int i = 0; i < o.mv.misc_n && i < MISC; ++i) {
        c.misc_size_start[i] = at;
        at = region_round(at + 4 * o.mv.misc[i].mcfno);
        c.misc_off_start[i] = at;
        at = region_round(at + 4 * o.mv.misc[i].mcfno);
    }
    c.idx_end = at;
    return 0;
}

uint32_t moov_size(output_t& o) { return fmt_isomux_size_moov(o.type, &o.c, &o.mv); }

namespace {

// Copies count entries of e bytes from pos in src into the table file at dst, each piece
// rewritten by conv.
template <typename Conv>
bool copy_entries(file_t& src, uint32_t pos, uint32_t count, uint32_t e, ctx_index_t* tf, uint32_t dst, Conv conv,
                  const std::vector<uint8_t>& mem = {}, uint32_t first = 0)
{
    std::vector<uint8_t> buf(PIECE);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min<uint32_t>(count - done, PIECE / e);
        if (!(mem.empty() ? src.read(pos + done * e, buf.data(), n * e)
                          : table_read(src, mem, 0, first + done, n, e, buf.data())))
            return false;
        conv(buf.data(), n, done);
        if (tf_write(tf, dst + done * e, n * e, buf.data()) < 0)
            return false;
        done += n;
    }
    return true;
}

// File offsets become native words the writers turn big-endian again.
auto offsets(int64_t delta)
{
    return [delta](uint8_t* p, uint32_t n, uint32_t) {
        for (uint32_t i = 0; i < n; ++i) {
            const auto v = uint32_t(int64_t(be32(p + 4 * i)) + delta);
            std::memcpy(p + 4 * i, &v, 4);
        }
    };
}
constexpr auto same = [](uint8_t*, uint32_t, uint32_t) {};

bool put_native(ctx_index_t* tf, uint32_t at, uint32_t v) { return tf_write(tf, at, 4, &v) >= 0; }
bool put_big(ctx_index_t* tf, uint32_t at, uint32_t v)
{
    uint8_t b[4];
    put_be32(b, v);
    return tf_write(tf, at, 4, b) >= 0;
}

bool write_tables(const plan_t& p, output_t& o, ctx_index_t* tf)
{
    const ctx_fmt_isomux_t& c = o.c;
    uint32_t vbase = 0, abase = 0, kbase = 0, mbase[MISC] = {};
    for (int ri = 0; ri < p.n; ++ri) {
        const range_t& r = p.r[ri];
        source_t& s = *r.src;
        file_t f(s.mv.fname, u"r");
        if (!f.ok())
            return false;
        const uint32_t nv = r.v1 - r.v0, na = r.a1 - r.a0, nk = r.k1 - r.k0;
        bool ok = copy_entries(f, s.dc.v_stsz + 20 + 4 * r.v0, nv, 4, tf, c.rgn_start[RGN_VSIZE] + 4 * vbase, same) &&
                  copy_entries(f, s.dc.v_stco + 16 + 4 * r.v0, nv, 4, tf, c.rgn_start[RGN_VOFF] + 4 * vbase,
                               offsets(r.delta), s.v_off, r.v0);
        if (ok && s.dc.ctts) {
            ok = copy_entries(f, s.dc.ctts + 16 + 8 * r.v0, nv, 8, tf, c.rgn_start[RGN_CTTS] + 8 * vbase, same, s.ctts,
                              r.v0);
        } else if (ok) {
            for (uint32_t i = 0; ok && i < nv; ++i)
                ok = put_big(tf, c.rgn_start[RGN_CTTS] + 8 * (vbase + i), 1) &&
                     put_big(tf, c.rgn_start[RGN_CTTS] + 8 * (vbase + i) + 4, 0);
        }
        // Key frames renumbered to the output's samples.
        const int64_t shift = int64_t(vbase) - int64_t(r.v0);
        ok = ok && copy_entries(f, s.dc.stss + 16 + 4 * r.k0, nk, 4, tf, c.rgn_start[RGN_KEY] + 4 * kbase,
                                [shift](uint8_t* q, uint32_t n, uint32_t) {
                                    for (uint32_t i = 0; i < n; ++i)
                                        put_be32(q + 4 * i, uint32_t(int64_t(be32(q + 4 * i)) + shift));
                                });
        if (ok && o.mv.atype) {
            if (s.mv.atype == FMT_ATYPE_AAC)
                ok = copy_entries(f, s.dc.a_stsz + 20 + 4 * r.a0, na, 4, tf, c.rgn_start[RGN_ASIZE] + 4 * abase, same);
            ok = ok && copy_entries(f, s.dc.a_stco + 16 + 4 * r.a0, na, 4, tf, c.rgn_start[RGN_AOFF] + 4 * abase,
                                    offsets(r.delta), s.a_off, r.a0);
        }
        for (int i = 0; ok && i < o.mv.misc_n && i < MISC; ++i) {
            const uint32_t nm = r.m1[i] - r.m0[i];
            ok = copy_entries(f, s.dc.misc[i].stsz_pos + 20 + 4 * r.m0[i], nm, 4, tf,
                              c.misc_size_start[i] + 4 * mbase[i], same) &&
                 copy_entries(f, s.dc.misc[i].stco_pos + 16 + 4 * r.m0[i], nm, 4, tf, c.misc_off_start[i] + 4 * mbase[i],
                              offsets(r.delta));
            mbase[i] += nm;
        }
        if (!ok)
            return false;
        vbase += nv;
        abase += na;
        kbase += nk;
        if (ri == 0) {
            // The merge's padding follows the first file's own samples.
            for (uint32_t k = 0; k < p.apad.n && o.mv.atype; ++k) {
                if (!put_big(tf, c.rgn_start[RGN_ASIZE] + 4 * abase, p.apad.size) ||
                    !put_native(tf, c.rgn_start[RGN_AOFF] + 4 * abase,
                                uint32_t(int64_t(p.apad.pos) + k * p.apad.size + r.delta)))
                    return false;
                ++abase;
            }
            for (int i = 0; i < o.mv.misc_n && i < MISC; ++i) {
                for (uint32_t k = 0; k < p.mpad[i].n; ++k) {
                    if (!put_big(tf, c.misc_size_start[i] + 4 * mbase[i], p.mpad[i].size) ||
                        !put_native(tf, c.misc_off_start[i] + 4 * mbase[i],
                                    uint32_t(int64_t(p.mpad[i].pos) + k * p.mpad[i].size + r.delta)))
                        return false;
                    ++mbase[i];
                }
            }
        }
    }
    return true;
}

// The first two key frames tell whether the output's first group is short (an open GOP's phase).
void set_gop_phase(output_t& o, ctx_index_t* tf)
{
    o.mv.gop_phase = 0;
    if (o.c.kcfno < 2)
        return;
    uint8_t k[8];
    if (tf_read(tf, o.c.rgn_start[RGN_KEY], 8, k) < 0)
        return;
    const uint32_t P = uint32_t(o.mv.N) * o.mv.idr_interval;
    if (P + 1 >= o.mv.M && P - o.mv.M + 1 == be32(k + 4) - be32(k))
        o.mv.gop_phase = 1;
}

// ftyp, the first cluster's free box and the moov over the mdat header's place, from the
// stream's start.
bool put_boxes(output_t& o, const fmt_isomux_out_t& w, uint32_t H)
{
    return w.ops->seek(w.ctx, 0, 0) >= 0 && fmt_isomux_put_header(o.type, w, 0) >= 0 &&
           w.ops->seek(w.ctx, -8, 1) >= 0 && fmt_isomux_put_moov(o.type, &o.c, &o.mv, w, H) >= 0;
}

// The header goes to the file through a window of memory: the box writers' many small writes
// gather there and reach the file in pieces of the window's size (the whole header in one write
// when it fits), not as hundreds of file-system requests. The window follows the writers' seeks
// within what it holds; a seek outside it hands the gathered bytes on first.
struct header_window_t {
    file_t* out;
    uint8_t* buf;
    uint32_t cap;
    uint32_t base = 0, len = 0; // the window holds the file's bytes [base, base + len)
    uint32_t pos = 0;
    bool flush()
    {
        const uint32_t n = len;
        len = 0;
        return n == 0 || out->write(base, buf, n);
    }
    // The window moved to start at pos, what it held written.
    bool rebase()
    {
        if (!flush())
            return false;
        base = pos;
        return true;
    }
};
header_window_t* window_of(mw_stream_t* ctx) { return static_cast<header_window_t*>(ctx->inst); }
int32_t window_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    header_window_t& w = *window_of(ctx);
    if (size < 0 || uint64_t(w.pos) + uint32_t(size) > UINT32_MAX)
        return -1;
    const auto* p = static_cast<const uint8_t*>(src);
    for (uint32_t left = uint32_t(size); left > 0;) {
        if ((w.pos < w.base || w.pos > w.base + w.len || w.pos - w.base == w.cap) && !w.rebase())
            return -1;
        const uint32_t at = w.pos - w.base, n = std::min(left, w.cap - at);
        std::memcpy(w.buf + at, p, n);
        w.len = std::max(w.len, at + n);
        w.pos += n;
        p += n;
        left -= n;
    }
    return size;
}
int window_seek(mw_stream_t* ctx, int64_t offset, int32_t origin)
{
    header_window_t& w = *window_of(ctx);
    const int64_t to = (origin == 0 ? 0 : origin == 1 ? int64_t(w.pos) : -1) + offset;
    if (origin > 1 || to < 0 || to > int64_t(UINT32_MAX))
        return -1;
    w.pos = uint32_t(to);
    return 0;
}
int64_t window_pos(mw_stream_t* ctx) { return window_of(ctx)->pos; }
const mw_stream_ops_t WINDOW_OPS = {
    .init = nullptr,
    .set_param = nullptr,
    .get_param = nullptr,
    .open = nullptr,
    .close = nullptr,
    .read = nullptr,
    .write = window_write,
    .seek = window_seek,
    .get_eos = nullptr,
    .get_pos = window_pos,
    .get_length = nullptr,
    .func = nullptr,
};

// The header written through a window on the memory stream's block (a DRAM block, which the
// card's DMA reads in place). 1 written, 0 no memory stream (nothing written), -1 a failed write.
int put_boxes_windowed(output_t& o, file_t& out, uint32_t H)
{
    const mw_stream_ops_t* mem = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().mem_stream_id)),
                      reinterpret_cast<mw_arg_t>(&mem)) < 0 || !mem)
        return 0;
    mw_arg_t room = 0;
    if (mem->get_param(nullptr, MW_STREAM_BUF_SIZE, &room) < 0 || room < 512 || room > UINT32_MAX)
        return 0;
    mw_stream_t* m = mw_stream_ctx_alloc();
    if (!m)
        return 0;
    int r = 0;
    mw_arg_t buf = 0;
    if (mem->open(m, nullptr, u"w") >= 0) {
        if (mem->get_param(m, MW_STREAM_BUF_ADDR, &buf) >= 0 && buf) {
            header_window_t w{&out, reinterpret_cast<uint8_t*>(buf), uint32_t(room)};
            mw_stream_t s{0, &w};
            r = put_boxes(o, {&WINDOW_OPS, &s}, H) && w.flush() && out.close() >= 0 ? 1 : -1;
        }
        mem->close(m);
    }
    mw_stream_ctx_free(m);
    return r;
}

} // namespace

int write_output(const plan_t& p, output_t& o, const char* who)
{
    char16_t tname[FMT_NAME_CHARS];
    table_name(tname, o.mv.fname);
    table_file_t t;
    if (journal_temp(tname) < 0)
        return -1;
    t.f = ff_fopen(tname, u"w+");
    if (!t.f) {
        printk("ISO_EDIT %s: idxfile_open fail", who);
        return -1;
    }
    if (o.c.idx_end <= MIRROR_MAX)
        t.mirror.assign(o.c.idx_end, 0);
    ctx_index_t tf{0, &t};
    int result = -1;
    // Laid out at its full size first: the regions are filled in any order.
    const std::vector<uint8_t> zeros(PIECE);
    bool laid = true;
    for (uint32_t at = 0; laid && at < o.c.idx_end; at += PIECE)
        laid = tf_write(&tf, at, std::min<uint32_t>(PIECE, o.c.idx_end - at), zeros.data()) >= 0;
    if (!laid || !write_tables(p, o, &tf)) {
        printk("ISO_EDIT %s: cannot write correctly", who);
    } else {
        set_gop_phase(o, &tf);
        o.mv.idx_ops = &TABLE_OPS;
        o.mv.idx = &tf;
        file_t out(o.mv.fname, u"r+");
        const uint32_t H = moov_size(o);
        int windowed = 0;
        if (!out.ok()) {
            printk("ISO_EDIT %s: file open fail(%d)", who, fsrpc_errnum());
        } else if ((windowed = put_boxes_windowed(o, out, H)) > 0 ||
                   (windowed == 0 && put_boxes(o, out.out(), H) && out.close() >= 0)) {
            result = 0;
        } else {
            printk("ISO_EDIT %s: cannot write the header", who);
        }
        o.mv.idx_ops = nullptr;
        o.mv.idx = nullptr;
    }
    ff_fclose(t.f);
    ff_remove(tname);
    return result;
}

} // namespace isoedit
