/*
 * Keeps the running I/O totals of one drive in a prf_stats_t the caller owns. While enabled is
 * set, prf_stats_count() adds each finished request to the sums; prf_stats_read() copies them out
 * without resetting them. Nothing here locks.
 */
#include "src/fio/prf/prf_stats.h"

#include <cstring>

#include "src/comsvc/mempool.h"

namespace {
constexpr uint32_t SECTOR = 512;
}

int prf_stats_enable(prf_stats_t& st, int flag)
{
    if (flag) {
        st = prf_stats_t{};
        st.enabled = 1;
    } else {
        // The totals stay in place but prf_stats_read() refuses them from now on, and the next
        // switch-on clears them.
        st.enabled = 0;
    }
    return 0;
}

int prf_stats_read(const prf_stats_t& st, uint64_t* rb, uint64_t* wb, uint32_t* rt, uint32_t* wt, uint32_t* rh,
                   uint32_t* wh)
{
    if (!st.enabled)
        return -1;
    if (rb) *rb = st.rd_bytes;
    if (wb) *wb = st.wr_bytes;
    if (rt) *rt = st.rd_time;
    if (wt) *wt = st.wr_time;
    if (rh) std::memcpy(rh, st.rd_hist, sizeof st.rd_hist);
    if (wh) std::memcpy(wh, st.wr_hist, sizeof st.wr_hist);
    return 0;
}

void prf_stats_count(prf_stats_t& st, bool write, uint32_t count, const SYSTIM& t0)
{
    if (!st.enabled)
        return;
    SYSTIM t1{};
    const uint32_t elapsed = get_time_end(&t0, &t1);
    // Default for requests above 32768 sectors; otherwise the smallest sufficient power wins: 8
    // sectors give bucket 3, 9 give bucket 4.
    int bucket = PRF_STATS_HIST - 1;
    for (int i = 0; i < PRF_STATS_HIST; ++i)
        if ((1u << i) >= count) {
            bucket = i;
            break;
        }
    if (write) {
        st.wr_time += elapsed;
        st.wr_bytes += uint64_t(SECTOR) * count;
        ++st.wr_hist[bucket];
    } else {
        st.rd_time += elapsed;
        st.rd_bytes += uint64_t(SECTOR) * count;
        ++st.rd_hist[bucket];
    }
}
