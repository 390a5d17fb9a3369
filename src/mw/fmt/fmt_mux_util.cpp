/*
 * Turns encoder frames into what a container needs: stream numbers, 64-bit times, temporal levels,
 * parameter sets and AAC header words, and gives scope-bound ownership of mutexes, pool blocks and
 * half-finished opens. The timing state lives in the caller's fmt_movie_t: the reset clears its
 * counters, and the time stamp calculation reads them but leaves advancing them to the caller. The
 * GOP levels sit in one table shared by all movies, which a query for frame 0 rebuilds, so that
 * query has to come before those for later frames.
 */
#include "src/mw/fmt/fmt_mux_util.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_services.h"

namespace {

// The mask splits a 64-bit time into the encoder's 30-bit value and the count of wraps above it.
constexpr uint64_t PTS_WRAP = uint64_t(1) << 30;
constexpr uint64_t PTS_MASK = PTS_WRAP - 1;

// Entry 0 the number of levels, entries 1..M the level of each frame position.
constexpr int GOP_LEVELS_MAX = 256;
std::array<uint8_t, GOP_LEVELS_MAX + 1> g_gop_levels{};

// The position in this list is the MPEG-4 sampling-frequency index, so the order is fixed and the
// three leading rates must stay although the lookup skips them.
constexpr uint32_t AAC_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

bool start_code4(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Offset of the next 4-byte start code at or after from, below len; -1 when there is none.
int64_t find_start_code4(const uint8_t* p, uint32_t from, uint32_t len)
{
    // The bound keeps the four-byte compare inside len; fewer than four bytes left gives -1.
    for (uint32_t i = from; i + 4 <= len; ++i) {
        if (start_code4(p + i))
            return i;
    }
    return -1;
}

void rebuild_gop_levels(uint32_t m, uint32_t pts_mode)
{
    auto& t = g_gop_levels;
    t.fill(0);
    // The table stays all zero for a period it cannot hold.
    if (m == 0 || m > GOP_LEVELS_MAX)
        return;
    if (pts_mode == 0) {
        t[0] = 1;
        t[1] = 0;
        for (uint32_t i = 2; i <= m; ++i)
            t[i] = 1;
        return;
    }
    // A step is never 0, or the loops below would not advance: with M = 2, m / 4 is 0 and becomes
    // 1.
    const auto step = [m](uint32_t d) { return m / d ? m / d : 1; };
    const uint32_t s1 = step(2), s2 = step(4), s3 = step(8), s4 = step(16), s5 = step(32);
    // The level count is the number of halvings that bring M to 1, capped at 5: M = 8 gives 4, 2,
    // 1 and so 3, M = 6 gives 3, 1 and so 2.
    t[0] = m / 2 == 1 ? 1 : m / 4 == 1 ? 2 : m / 8 == 1 ? 3 : m / 16 == 1 ? 4 : 5;
    t[1] = 0;
    uint32_t k = 2;
    const auto put = [&](uint8_t level) {
        if (k <= m)
            t[k++] = level;
    };
    // Each loop emits the frame of its own step, then fills the interval with finer steps. The end
    // of an interval belongs to the enclosing level and is skipped there. M = 4 has steps 2 and 1:
    // level 1, then 2, then at a = 4 only 2, so positions 1 to 4 read 0, 1, 2, 2.
    for (uint32_t a = s1; a <= m; a += s1) {
        if (a != m)
            put(1);
        for (uint32_t b = s2; b <= s1; b += s2) {
            if (b != s1)
                put(2);
            for (uint32_t c = s3; c <= s2; c += s3) {
                if (c != s2)
                    put(3);
                for (uint32_t d = s4; d <= s3; d += s4) {
                    if (d != s3)
                        put(4);
                    for (uint32_t e = s5; e <= s4; e += s5) {
                        if (e != s4)
                            put(5);
                        for (uint32_t f = 1; f <= s5; ++f) {
                            if (f != s5)
                                put(6);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

uint32_t fmt_check_frame_desc(const bits_info_t* desc)
{
    const uint32_t type = desc->len_type & 7u;
    // The type decides first, because a misc frame may carry any frame number, even 0xffffffff.
    if (type == 5 || type == 6)
        return 2;
    // This value also has the top bit set, so it must be tested before the second-stream check.
    if (desc->frame_num == 0xffffffffu)
        return 0;
    if (desc->frame_num == 0x7fffffffu || (desc->frame_num & 0x80000000u))
        return 1;
    return 0;
}

// Returns the frame's time relative to first_pts, halved and scaled by speed, while vpts keeps the
// unscaled 64-bit time. It also sets pts_off on the first frame of some recordings and moves the
// anchor.
int64_t fmt_mux_calc_pts(fmt_movie_t* mv, uint32_t pts)
{
    const uint64_t anchor = mv->vpts_anchor;
    // A value below the anchor's low 30 bits is taken as wrapped: anchor 0x3fffff00 and pts 0x100
    // give 0x40000100. This holds while no frame is earlier than the anchor or a full wrap after
    // it.
    uint64_t e = (anchor & ~PTS_MASK) + pts;
    if (pts < (anchor & PTS_MASK))
        e += PTS_WRAP;
    int64_t d = int64_t(e - mv->first_pts);
    if (mv->pts_half)
        d /= 2;
    if (mv->speed != 1.0) {
        // Rounding works on the magnitude, so negative times mirror positive ones. Exactly one
        // half rounds towards zero: 3 at speed 0.5 gives 1, 3 at 0.9 gives 3.
        const double r = std::fabs(double(d)) * mv->speed;
        auto q = int64_t(r);
        if (r - double(q) > 0.5)
            q = int64_t(r + 1.0);
        d = d < 0 ? -q : q;
    }
    mv->vpts = e;
    if (mv->vcfno == 0 && mv->rdbuf_enable > 1) {
        if (mv->prerec == 2) {
            const auto p = int64_t(double(int64_t(mv->vpts_anchor - mv->first_pts)) * mv->speed);
            // The frame duration is doubled under pts_half to cancel the halving of the sum below,
            // which is meant for the encoder time alone.
            double v = mv->vdelta;
            if (mv->pts_half)
                v *= 2;
            if (mv->M > 1)
                v *= 2;
            auto off = int64_t(double(p) + v);
            if (mv->pts_half)
                off >>= 1;
            mv->pts_off = uint64_t(off);
        } else if (mv->gop_phase) {
            mv->pts_off = 0;
        } else {
            // Negative, held in an unsigned member: M = 3 and vdelta = 3003 store -6006.
            mv->pts_off = uint64_t(-int64_t(double(mv->M - 1) * mv->vdelta));
        }
    }
    const uint32_t m = mv->M ? mv->M : 1;
    // The anchor moves once per period, since reordered frames inside it can step back in time and
    // would look like a wrap. With M = 3 it moves at frames 0, 3, 6 with a GOP phase, otherwise at
    // 2, 5, 8.
    if (mv->gop_phase) {
        if (mv->vframes % m == 0)
            mv->vpts_anchor = e;
    } else if (mv->vframes % m == m - 1) {
        mv->vpts_anchor = e;
    } else if (mv->vframes == 0 && mv->rdbuf_enable == 1) {
        // The anchor is set M + 1 frame times early, leaving room for frames that follow in the
        // stream but precede this one in time.
        mv->vpts_anchor = e - uint64_t(int64_t(double(mv->M + 1) * mv->vdelta_src));
    }
    return d;
}

// Leaves vpts_anchor and first_pts alone, so time extension carries on across the reset.
int fmt_mux_reset_state(fmt_movie_t* mv)
{
    mv->limit &= ~0x80000000u;
    mv->acfno = 0;
    mv->ano = 0;
    mv->vcfno = 0;
    mv->vframes = 0;
    mv->vno = 0;
    mv->av_shift = 0;
    mv->adts_delay = 0;
    if (mv->rdbuf_enable == 1) {
        mv->vdts_off = 0;
        mv->adts_off = 0;
    }
    // A track that does not exist gets the largest possible time, MAX_TIMESTAMP.
    if (mv->atype == 0)
        mv->adts = ~uint64_t(0);
    if (mv->vtype == 0)
        mv->vdts = ~uint64_t(0);
    for (uint32_t i = 0; i < mv->misc_n && i < FMT_MISC_MAX; ++i) {
        mv->misc[i].mno = 0;
        mv->misc[i].mcfno = 0;
    }
    return 0;
}

uint32_t fmt_gop_level(const fmt_movie_t* mv, uint32_t n)
{
    const uint32_t m = mv->M;
    if (n == 0) {
        rebuild_gop_levels(m, mv->pts_mode);
        return g_gop_levels[0];
    }
    if (m == 0 || m > GOP_LEVELS_MAX)
        return 0;
    // Maps a frame to position 1..M, where remainder 0 means M: with M = 4, frame 3 without a
    // phase and frame 4 with phase 1 both read entry 4.
    uint32_t r = mv->gop_phase != 1 ? (n + 1) % m : n % m;
    if (r == 0)
        r = m;
    return g_gop_levels[r];
}

uint32_t fmt_ring_get_sei_size(uint32_t pos, uint32_t base, uint32_t limit)
{
    if (pos < base || pos >= limit) {
        printk("FMT: ptr %x out of (%x, %x)", pos, base, limit);
        return 0;
    }
    const uint32_t ring = limit - base;
    const auto* b = static_cast<const uint8_t*>(dram_virt(base));
    // Indexes from pos and folds at the ring's end: in a 64-byte ring, byte 4 of a unit at offset
    // 62 is at offset 2.
    const auto byte = [&](uint64_t i) { return b[(pos - base + i) % ring]; };
    if (ring < 5 || (byte(4) & 0x1f) != 6)
        return 0;
    // Once round the ring at most: a unit without a following start code has no size.
    uint32_t zeros = 0;
    for (uint64_t i = 4; i < ring; ++i) {
        const uint8_t c = byte(i);
        // The 1 ends the next start code, whose first zero lies three bytes back: a 1 at index 27
        // gives a size of 24.
        if (c == 1 && zeros >= 3)
            return uint32_t(i - 3);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return 0;
}

uint32_t fmt_extract_sps_pps(uint32_t* sps_size, uint32_t* pps_size, uint8_t* sps_buf, uint8_t* pps_buf,
                             const uint8_t* frame, uint16_t* sps_fill, uint16_t* pps_fill, uint32_t frame_len,
                             uint32_t buf_size)
{
    if (frame_len < 5 || !start_code4(frame) || (frame[4] & 0x1f) != 7)
        return 0;
    const int64_t pps_at = find_start_code4(frame, 5, frame_len);
    if (pps_at < 0)
        return 0;
    const int64_t next_at = find_start_code4(frame, uint32_t(pps_at) + 4 + 1, frame_len);
    if (next_at < 0)
        return 0;
    // With the second start code at 14 and the third at 22, the bodies are 10 and 4 bytes; adding
    // two start codes gives the returned 22.
    const auto sps_body = uint32_t(pps_at - 4);
    const auto pps_body = uint32_t(next_at - pps_at - 4);
    // A non-zero size marks the sets as already extracted: the buffers stay as they are and only
    // the byte count is returned.
    if (*sps_size != 0)
        return sps_body + pps_body + 8;
    const auto fill_up = [buf_size](uint8_t* dst, const uint8_t* src, uint32_t n, uint32_t* size, uint16_t* fill) {
        // 10 bytes need 2 of padding, 12 need none. The stored size includes the padding, which
        // fill reports separately.
        const uint32_t pad = (4 - n % 4) % 4;
        if (uint64_t(n) + pad > buf_size)
            return false;
        std::memcpy(dst, src, n);
        std::memset(dst + n, 0, pad);
        *fill = uint16_t(pad);
        *size = n + pad;
        return true;
    };
    // The SPS may have been copied before the PPS failed; clearing its size lets a later key frame
    // try again.
    if (!fill_up(sps_buf, frame + 4, sps_body, sps_size, sps_fill) ||
        !fill_up(pps_buf, frame + pps_at + 4, pps_body, pps_size, pps_fill)) {
        *sps_size = 0;
        return 0;
    }
    return sps_body + pps_body + 8;
}

int fmt_aac_rate_index(uint32_t srate)
{
    // Starts at 48000, index 3, so the three higher rates answer -1.
    for (int i = 3; i < int(std::size(AAC_RATES)); ++i) {
        if (AAC_RATES[i] == srate)
            return i;
    }
    return -1;
}

uint16_t fmt_aac_asc(uint32_t srate, uint32_t channels)
{
    const int idx = fmt_aac_rate_index(srate);
    if (idx < 0)
        return 0;
    // AudioSpecificConfig: object type 2 (AAC LC) in 5 bits, then 4 bits each of rate index and
    // channels. 48000 Hz stereo gives 0x1190.
    return uint16_t((2u << 11) | (uint32_t(idx) << 7) | ((channels & 0xf) << 3));
}

uint16_t fmt_aac_adts_head(uint32_t srate)
{
    const int idx = fmt_aac_rate_index(srate);
    if (idx < 0)
        return 0;
    // The second and third bytes of an ADTS header: 48000 Hz gives 0xf94c.
    return uint16_t(0xf900u | 0x40u | (uint32_t(idx) << 2));
}

fmt_mux_lock::fmt_mux_lock(int16_t mtx) : id_(mtx) { loc_mtx(id_); }
fmt_mux_lock::~fmt_mux_lock() { unl_mtx(id_); }

fmt_mpl_block::fmt_mpl_block(uint32_t pool, uint32_t size) : pool_(pool)
{
    if (mw_mpl_get(pool, &p_, nullptr, size) < 0)
        p_ = nullptr;
}
fmt_mpl_block::~fmt_mpl_block()
{
    if (p_)
        mw_mpl_rel(pool_, p_);
}

void fmt_mux_release_rdbuf(fmt_movie_t* mv)
{
    if (mv->rdbuf_h) {
        mw_mpl_rel(MW_MPL_DSP, reinterpret_cast<void*>(mv->rdbuf_h));
        // Clearing the handle makes a second release do nothing.
        mv->rdbuf_h = mv->rdbuf = 0;
    }
}

fmt_mux_open_undo::~fmt_mux_open_undo()
{
    if (done_)
        return;
    // The index store hears its close even after a refused open, or it stays taken.
    if (index)
        static_cast<const mw_index_ops_t*>(mv_->idx_ops)->close(static_cast<ctx_index_t*>(mv_->idx));
    if (file)
        mv_->p_source.ops->close(mv_->p_source.ctx);
    if (rdbuf)
        fmt_mux_release_rdbuf(mv_);
    // Pool contexts are claimed under this mutex. Clearing in_use lets another open take the
    // context at once, so it comes after the index, file and buffer are given back.
    fmt_mux_lock lock(mtx_);
    clear_(c_);
    ctx_->inst = nullptr;
}
