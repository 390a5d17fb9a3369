// The macroblock ring of CAVLC recording: the DSP writes each picture's macroblock records here
// (the header bytes go to the bitstream FIFO's bits ring, which the set-up points at the header
// ring). A picture's records start 32-byte aligned from the ring's base and run on past the limit
// from the base; the ring's size is a multiple of 32, so no record word straddles the limit and
// the ARM's coder finds the next picture where the rounded-up previous one ended.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

class dsp_cavlc_ring {
public:
    // False, and the ring stays unusable, for an empty, inverted, unaligned or out-of-DRAM ring.
    // The DSP never waits for the coder: one that falls a ring behind reads overwritten records.
    bool set(uint32_t base, uint32_t limit);
    bool ready() const { return size_ != 0; }
    void rewind() { off_ = 0; }
    // One picture's records; false (nothing written) when they are larger than the ring.
    bool put(std::span<const uint8_t> records);
    uint32_t base() const { return base_; }
    uint32_t offset() const { return off_; }

private:
    uint32_t base_ = 0, size_ = 0, off_ = 0;
};

} // namespace sim
