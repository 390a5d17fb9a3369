// The AVI demuxer's index windows, in the ISO demuxer's layout so that its navigation plays them:
// 16384 video entries from ix00 (file positions from the movi base, sizes without the key bit),
// the audio entries from 256 frames before the window's time, each data track's entries, the
// presentation times from the private pts table. Every entry is tested against the file before
// anything is fed: a size of 0, a chunk past the end, a position not beyond the one before it, an
// audio frame larger than a descriptor's piece make the file invalid.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/iso/iso_demux_io.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t PIECE = 16384; // entries read at a time through the work area

uint32_t file_len(const fmt_movie_t* m)
{
    const int n = mw_get_file_size(m->fname);
    return n > 0 ? uint32_t(n) : 0;
}

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n standard-index entries from entry `first` of the ix chunk at ix_pos into sizes and positions
// (big-endian words), through the work area; every entry checked against the file.
bool load_entries(fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, uint8_t* work, uint32_t ix_pos, uint32_t first,
                  uint32_t n, uint8_t* sizes, uint8_t* offs, uint32_t flen, uint32_t size_cap, const char* what)
{
    uint64_t prev = 0;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(PIECE, n - done);
        const uint64_t at = uint64_t(ix_pos) + 32 + 8 * (uint64_t(first) + done);
        if (at > 0x7fffffffu || fmt_isodemux_load_v(ops, idx, k * 8, uint32_t(at), work) != int32_t(k * 8)) {
            printk("fmt_avidemux_load_v(): loading %s entries failed", what);
            m->err = 1;
            return false;
        }
        for (uint32_t j = 0; j < k; ++j) {
            const uint32_t i = done + j;
            const uint64_t pos = uint64_t(m->movi_base) + get_le32(work + 8 * j);
            const uint32_t size = get_le32(work + 8 * j + 4) & 0x7fffffffu;
            if (pos > flen || (i && pos <= prev)) {
                printk("AVIDEMUX detect %s offset error when load index. off(%d) %x > off(%d) %x or > file size %x ",
                       what, int(first + i), unsigned(pos), int(first + i - 1), unsigned(prev), unsigned(flen));
                m->err = 1;
                return false;
            }
            if (size == 0 || size > flen || pos + size > flen || size > size_cap) {
                printk("AVIDEMUX detect %s size error when load index. size(%d) %x > file size %x", what,
                       int(first + i), unsigned(size), unsigned(flen));
                m->err = 1;
                return false;
            }
            iso_put_be32(sizes + 4 * i, size);
            iso_put_be32(offs + 4 * i, uint32_t(pos));
            prev = pos;
        }
        done += k;
    }
    return true;
}

int load_misc(fmt_isodemux_ctx_t* nav, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, uint32_t i,
              uint32_t first)
{
    fmt_avidemux_ctx_t* c = avidemux_of(nav);
    const isodemux_areas_t ar = isodemux_areas(nav, m);
    const fmt_misc_track_t& t = m->misc[i];
    nav->off_m[i] = std::min(first, t.mcfno);
    const uint32_t n = std::min(t.mcfno - nav->off_m[i], ar.n_m[i]);
    char what[16];
    std::snprintf(what, sizeof what, "misc[%u]", unsigned(i));
    return load_entries(m, ops, idx, ar.pts, c->ix_m_pos[i], nav->off_m[i], n, ar.misc[i], ar.misc[i] + 4 * ar.n_m[i],
                        file_len(m), ISODEMUX_SIZE_MASK, what)
               ? 0
               : -1;
}

// A key frame fed in forward play must lie near its place: its time (less the segment's start)
// within [(n - 1), (n + M)] frame times, n its frame number.
int check_idr(fmt_isodemux_ctx_t*, fmt_movie_t* m, uint64_t pts)
{
    const uint64_t n = uint64_t(m->vno) + 1;
    const uint64_t lower = uint64_t(double(n - 1) * m->vdelta), upper = uint64_t(double(n + m->M) * m->vdelta);
    const uint64_t t = pts >= m->vdts_off ? pts - m->vdts_off : 0;
    if (pts < m->vdts_off || t < lower || t > upper) {
        printk("AVIDEMUX feed_idr(): pts %llu - vdts_off %llu exceeds bounding check. lower %llu, upper: %llu",
               (unsigned long long)pts, (unsigned long long)m->vdts_off, (unsigned long long)lower,
               (unsigned long long)upper);
        printk("AVIDEMUX feed_idr(): M %u, N %u, nxt_idr_frmnum_p %u", unsigned(m->M), unsigned(m->N), unsigned(n));
        m->err = 1;
        return -1;
    }
    return 0;
}

} // namespace

const isodemux_twin_t avidemux_twin = {fmt_avidemux_fw_load_v, load_misc, check_idr};

fmt_avidemux_ctx_t* avidemux_of(fmt_isodemux_ctx_t* nav)
{
    return reinterpret_cast<fmt_avidemux_ctx_t*>(reinterpret_cast<uint8_t*>(nav) - offsetof(fmt_avidemux_ctx_t, nav));
}

int fmt_avidemux_fw_load_v(fmt_isodemux_ctx_t* nav, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, int reload)
{
    fmt_avidemux_ctx_t* c = avidemux_of(nav);
    const uint32_t flen = file_len(m);
    const auto invalid = [&] {
        printk("AVIDEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
        return -1;
    };
    fmt_isodemux_match_k_v(nav, m, ops, idx, reload);
    if (m->err)
        return invalid();
    uint32_t a = 0, b = 0;
    fmt_isodemux_get_k_range(nav, m, &a, &b, nav->k);
    nav->off_v = a >= 2 ? a - 1 : 0;
    const isodemux_areas_t ar = isodemux_areas(nav, m);
    const uint32_t n = std::min(m->vcfno - std::min(nav->off_v, m->vcfno), ISODEMUX_V_WIN);
    if (!load_entries(m, ops, idx, ar.pts, c->ix_v_pos, nav->off_v, n, ar.v_size, ar.v_off, flen, ISODEMUX_SIZE_MASK,
                      "video"))
        return invalid();
    const uint64_t t = uint64_t(double(nav->off_v) * m->vdelta);
    if (m->atype && ar.n_a && m->adelta > 0) {
        const double x = double(t) / m->adelta - 256.0;
        nav->off_a = x > 0 ? uint32_t(std::min(x, double(m->acfno))) : 0;
        const uint32_t na = std::min(m->acfno - std::min(nav->off_a, m->acfno), ar.n_a);
        // A frame larger than an audio descriptor's piece could never be fed.
        const uint32_t piece = iavobj_registry().aud_dec_piece;
        if (!load_entries(m, ops, idx, ar.pts, c->ix_a_pos, nav->off_a, na, ar.a_size, ar.a_off, flen,
                          piece ? piece : flen, "audio"))
            return invalid();
    }
    for (uint32_t i = 0; i < m->misc_n && i < AVIDEMUX_MISC_MAX; ++i) {
        const uint32_t first = uint32_t(std::min<uint64_t>(t / m->misc[i].mdelta, m->misc[i].mcfno));
        if (load_misc(nav, m, ops, idx, i, first) < 0)
            return invalid();
    }
    // The pts entries into the work area's second half, then spread to (1, offset) pairs in place:
    // pair i ends before entry i + 1 begins.
    uint8_t* raw = ar.pts + ISODEMUX_CTTS_AREA / 2;
    if (n && fmt_isodemux_load_v(ops, idx, n * 4, c->pts_pos + 4 * nav->off_v, raw) != int32_t(n * 4)) {
        printk("fmt_avidemux_load_v(): loading cts failed");
        m->err = 1;
        return invalid();
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = iso_get_be32(raw + 4 * i);
        iso_put_be32(ar.pts + 8 * i, 1);
        iso_put_be32(ar.pts + 8 * i + 4, v);
    }
    const uint32_t since = nav->since_key;
    isodemux_tag_window(nav, m, ar.v_size, n);
    nav->since_key = since;
    isodemux_calc_pts(nav, m, ar.pts, n);
    return m->err ? invalid() : 0;
}

int fmt_avidemux_init_mem(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, int dir)
{
    return fmt_isodemux_init_mem(&c->nav, m, ops, idx, dir);
}
