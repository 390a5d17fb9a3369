/*
 * Copies each picture's records into a ring in DSP memory, split at the limit when needed, at an
 * offset kept 32-byte aligned between calls.
 */
#include "sim/dsp/dsp_cavlc_ring.h"

#include <algorithm>
#include <cstring>

#include "sim/dsp/dsp_fifo.h"

namespace sim {

bool dsp_cavlc_ring::set(uint32_t base, uint32_t limit)
{
    // Cleared before the checks, so a refused set-up also disables the previous ring.
    size_ = 0;
    off_ = 0;
    if (limit < base || base % 32 || (limit - base + 1) % 32 || !dsp_dram(base, limit - base + 1))
        return false;
    base_ = base;
    size_ = limit - base + 1;
    return true;
}

bool dsp_cavlc_ring::put(std::span<const uint8_t> records)
{
    if (!size_ || records.size() > size_)
        return false;
    const uint32_t n = uint32_t(records.size()), first = std::min(n, size_ - off_);
    std::memcpy(dsp_dram(base_ + off_, first), records.data(), first);
    if (n > first)
        std::memcpy(dsp_dram(base_, n - first), records.data() + first, n - first);
    // With size 128 and offset 96, 40 bytes split 32 and 8; rounded to 64, the next offset is 32.
    off_ = uint32_t((uint64_t(off_) + ((n + 31) & ~31u)) % size_);
    return true;
}

} // namespace sim
