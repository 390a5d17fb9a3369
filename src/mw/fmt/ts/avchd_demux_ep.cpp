// The AVCHD demuxer's entry-point search, GOP probe and packet-count tables. Each reads the EP map
// from the clip information file itself (opened, read and closed per call), walking the fine
// entries in order so that every source-packet number is carried on from its predecessor; the
// coarse and fine tables are read in small pieces, each piece bounded by the file.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/ts/avchd_demux.h"
#include "src/mw/fmt/ts/avchd_demux_io.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_services.h"

namespace {

constexpr uint32_t PIECE = 128; // entries read at a time

// One sequence's entries in order: each fine entry resolved through the coarse entry covering it.
class ep_reader {
  public:
    ep_reader(avchddemux_file_t& f, const avchddemux_epseq_t& s) : f_(f), s_(s) {}

    // The next entry; false at the sequence's end or when the file cannot give it.
    bool next(uint32_t& spn, uint64_t& pts)
    {
        if (i_ >= s_.fine_n)
            return false;
        while (c_ + 1 < s_.coarse_n && coarse_ref(c_ + 1) <= i_) {
            if (!ok_)
                return false;
            ++c_;
        }
        if (!ok_)
            return false;
        const uint32_t cw0 = coarse_word(c_, 0), cspn = coarse_word(c_, 1);
        const uint32_t fw = fine_word(i_);
        if (!ok_)
            return false;
        uint32_t cpts = cw0 & 0x3fff;
        uint64_t t = uint64_t(cpts) << 19 | uint64_t(fw >> 17 & 0x7ff) << 9;
        if (i_ > 0 && t < last_pts_)
            t = uint64_t(cpts + 1) << 19 | uint64_t(fw >> 17 & 0x7ff) << 9;
        uint32_t p = (cspn & ~0x1ffffu) | (fw & 0x1ffff);
        const uint32_t floor = std::max(cspn & ~0x1ffffu, i_ > 0 ? last_spn_ : 0u);
        if (p < floor) {
            // A fine SPN below its predecessor has passed a 17-bit boundary.
            printk("pts cross two range so pktcnt need adjust one more");
            p += (floor - p + 0x1ffff) & ~0x1ffffu;
        }
        spn = last_spn_ = p;
        pts = last_pts_ = t;
        ++i_;
        return true;
    }

  private:
    uint32_t coarse_ref(uint32_t k) { return coarse_word(k, 0) >> 14; }
    uint32_t coarse_word(uint32_t k, uint32_t w)
    {
        if (k < cbase_ || k >= cbase_ + cn_) {
            cbase_ = k;
            cn_ = std::min(PIECE, s_.coarse_n - k);
            ok_ = ok_ && f_.read_at(uint64_t(s_.coarse_at) + uint64_t(k) * 8, cn_ * 8, cbuf_);
        }
        const uint8_t* p = cbuf_ + (k - cbase_) * 8 + w * 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint32_t fine_word(uint32_t k)
    {
        if (k < fbase_ || k >= fbase_ + fn_) {
            fbase_ = k;
            fn_ = std::min(PIECE, s_.fine_n - k);
            ok_ = ok_ && f_.read_at(uint64_t(s_.fine_at) + uint64_t(k) * 4, fn_ * 4, fbuf_);
        }
        const uint8_t* p = fbuf_ + (k - fbase_) * 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    avchddemux_file_t& f_;
    const avchddemux_epseq_t& s_;
    uint32_t i_ = 0, c_ = 0;
    uint32_t last_spn_ = 0;
    uint64_t last_pts_ = 0;
    uint8_t cbuf_[PIECE * 8];
    uint8_t fbuf_[PIECE * 4];
    uint32_t cbase_ = 0, cn_ = 0, fbase_ = 0, fn_ = 0;
    bool ok_ = true;
};

uint32_t seq_of_entry(const fmt_avchddemux_ctx_t* c, uint32_t i)
{
    uint32_t k = 0;
    while (k + 1 < c->ep_n && c->ep[k + 1].first <= i)
        ++k;
    return k;
}

// The table for a window of n entries: a larger block when the one held is too small.
bool table_room(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t n)
{
    if (c->table && c->table_cap >= n)
        return true;
    fmt_avchddemux_release_table(c);
    const uint32_t bytes = std::max<uint32_t>(256, (n * 4 + 255) & ~255u);
    void* p = nullptr;
    void* raw = nullptr;
    if (mw_mpl_get(0xffff, &p, &raw, bytes) != 0) {
        printk("mem allocate fail");
        mv->err = 1;
        return false;
    }
    c->table = static_cast<uint32_t*>(p);
    c->table_raw = raw;
    c->table_cap = bytes / 4;
    return true;
}

} // namespace

bool fmt_avchddemux_ep_walk_fn(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t from, uint32_t to,
                               void (*each)(void*, uint32_t, uint32_t, uint64_t), void* arg)
{
    to = std::min(to, c->fine_total);
    if (from >= to)
        return true;
    avchddemux_file_t f(mv->p_idx, c->clpi_name);
    if (!f.ok())
        return false;
    for (uint32_t k = seq_of_entry(c, from); k < c->ep_n && c->ep[k].first < to; ++k) {
        ep_reader r(f, c->ep[k]);
        uint32_t spn = 0;
        uint64_t pts = 0;
        for (uint32_t i = c->ep[k].first; i < to && r.next(spn, pts); ++i)
            if (i >= from)
                each(arg, i, spn, pts);
    }
    return f.ok();
}

uint32_t fmt_avchddemux_time_search(fmt_movie_t* mv, uint64_t target, fmt_avchddemux_ctx_t* c)
{
    c->gop_probe = 0;
    c->idr_mark = 0;
    mv->pktcnt = c->stc_n ? c->stc[0].spn : 0;
    c->stc_cur = 0;
    if (c->fine_total == 0)
        return 0;
    // The sequence: the last whose start (for the first, less the reorder delay) is not later
    // than the target.
    uint32_t k = 0;
    for (uint32_t s = 1; s < c->stc_n && s < c->ep_n; ++s)
        if (target >= c->stc[s].start90)
            k = s;
    c->stc_cur = k;
    const avchddemux_epseq_t& s = c->ep[k];
    if (s.fine_n == 0)
        return s.first;
    uint32_t found = s.first, pkt = 0;
    bool any = false;
    // Entries are taken while not later than the target; with none, the first.
    fmt_avchddemux_ep_walk(mv, c, s.first, s.first + s.fine_n, [&](uint32_t i, uint32_t spn, uint64_t t) {
        if (!any || t <= target) {
            found = i;
            pkt = spn;
        }
        any = true;
    });
    // An entry past the clip's packets is not taken: the clip's first packet serves.
    mv->pktcnt = any && pkt < c->end_pkt ? pkt : (c->stc_n ? c->stc[k].spn : 0);
    c->gop_probe = fmt_avchddemux_gop_probe(mv, c);
    return found;
}

uint8_t fmt_avchddemux_gop_probe(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c)
{
    const uint64_t keep_vpts = mv->vpts, keep_vdts = mv->vdts;
    uint32_t count = 0;
    bool first_p = false;
    uint8_t r = 0;
    avchddemux_packet_t p;
    for (uint32_t k = mv->pktcnt; k < c->end_pkt; ++k) {
        if (!avchddemux_read_packet(mv, c, k, p))
            break;
        if (!p.sync) {
            mv->err = 1;
            break;
        }
        if (p.pid != TS_PID_VIDEO || !p.pusi || !p.pay_len)
            continue;
        const uint32_t h = fmt_avchddemux_get_pts_dts(mv, 1, nullptr, p.b + p.pay, p.pay_len);
        if (h < 9 || p.pay + h + 6 > AVCHD_SP)
            continue;
        const uint8_t type = p.b[p.pay + h + 5];
        if (count++ == 0)
            continue; // the I picture the GOP starts with
        if (type == 0x10)
            continue;
        if (type == 0x50) {
            if (count - 1 == 2 && first_p)
                r = 1;
            if (count - 1 >= 2 || (mv->M < 4 && count - 1 == 2))
                break;
            first_p = false;
            continue;
        }
        if (count - 1 >= 2)
            break;
        first_p = true;
    }
    mv->vpts = keep_vpts;
    mv->vdts = keep_vdts;
    return r;
}

uint32_t fmt_avchddemux_table_bytes(uint32_t entries)
{
    const uint64_t b = uint64_t(entries) * 4;
    return b > AVCHDDEMUX_TABLE_BYTES ? AVCHDDEMUX_TABLE_BYTES : uint32_t(b & ~uint64_t(255)) + 256;
}

void fmt_avchddemux_release_table(fmt_avchddemux_ctx_t* c)
{
    if (c->table_raw)
        mw_mpl_rel(0xffff, c->table_raw);
    c->table = nullptr;
    c->table_raw = nullptr;
    c->table_cap = 0;
}

int fmt_avchddemux_build_fw_pktcnt_table(fmt_movie_t* mv, uint32_t bytes, fmt_avchddemux_ctx_t* c)
{
    c->tbl_count = c->fine_cnt = c->tbl_cursor = 0;
    if (c->fine_total == 0) {
        c->tbl_at_end = 1;
        return 0;
    }
    const uint32_t from = std::min(c->iidr_cnt, c->fine_total - 1);
    const uint32_t n = std::min(bytes / 4, c->fine_total - from);
    if (!table_room(mv, c, n))
        return -1;
    c->tbl_at_end = from + n >= c->fine_total ? 1 : 0;
    c->window_bound = from + n;
    const bool ok = fmt_avchddemux_ep_walk(mv, c, from, from + n, [&](uint32_t, uint32_t spn, uint64_t) {
        if (c->tbl_count < c->table_cap && spn < c->end_pkt)
            c->table[c->tbl_count++] = spn;
    });
    if (!ok) {
        mv->err = 1;
        return -1;
    }
    // Entries past the clip's packets end the window there.
    if (c->tbl_count < n)
        c->tbl_at_end = 1;
    return 0;
}

int fmt_avchddemux_build_bw_pktcnt_table(fmt_movie_t* mv, uint32_t bytes, fmt_avchddemux_ctx_t* c)
{
    c->tbl_count = c->idr_mark = 0;
    if (c->fine_total == 0) {
        c->tbl_at_end = 1;
        c->tbl_cursor = 0;
        return 0;
    }
    if (c->iidr_cnt == 0 || c->iidr_cnt > c->fine_total)
        c->iidr_cnt = c->fine_total;
    const uint32_t end = c->iidr_cnt;
    const uint32_t n = std::min(bytes / 4, end);
    const uint32_t from = end - n;
    if (!table_room(mv, c, n))
        return -1;
    c->window_bound = from;
    c->tbl_at_end = from == 0 ? 1 : 0;
    bool past = false;
    const bool ok = fmt_avchddemux_ep_walk(mv, c, from, end, [&](uint32_t, uint32_t spn, uint64_t) {
        if (spn >= c->end_pkt)
            past = true;
        if (!past && c->tbl_count < c->table_cap)
            c->table[c->tbl_count++] = spn;
    });
    if (!ok) {
        mv->err = 1;
        return -1;
    }
    c->tbl_cursor = c->tbl_count;
    c->stc_last_search = c->stc_cur;
    if (c->tbl_count)
        mv->pktcnt = c->table[c->tbl_count - 1];
    return 0;
}
