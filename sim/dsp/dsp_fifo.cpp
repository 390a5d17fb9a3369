/*
 * Keeps two rings in simulated DRAM, one for coded bytes and one for descriptors. A successful set
 * must come first; until then frames are refused and end marks dropped. Each frame's bytes are
 * copied before its descriptor is written.
 */
#include "sim/dsp/dsp_fifo.h"

#include <algorithm>
#include <cstring>

#include "sim/dsp/dsp_ucode.h"
#include "sim/soc/regs.h"

namespace sim {

uint8_t* dsp_dram(uint32_t dsp_addr, uint32_t len)
{
    const uint32_t a = dsp_addr & 0x0fffffffu;
    if ((dsp_addr >> 28) & ~0xcu)
        return nullptr;
    // Subtracting instead of adding len to a keeps a huge len from wrapping past the check.
    if (a >= DRAM_SIZE || len > DRAM_SIZE - a)
        return nullptr;
    return static_cast<uint8_t*>(dram_virt(DRAM_PHYS_BASE | a));
}

bool dsp_fifo::set(uint32_t bits_base, uint32_t bits_limit, uint32_t info_base, uint32_t info_limit)
{
    // Cleared first, so a failure below leaves ready() false even after an earlier good set-up.
    bits_size_ = 0;
    bits_base &= 0x0fffffffu;
    bits_limit &= 0x0fffffffu;
    info_base &= 0x0fffffffu;
    info_limit &= 0x0fffffffu;
    if (bits_limit < bits_base || info_limit < info_base)
        return false;
    const uint32_t bits = bits_limit - bits_base + 1;
    const uint32_t info = info_limit - info_base + 1;
    if (info < DESC_SIZE || !dsp_dram(bits_base, bits) || !dsp_dram(info_base, info))
        return false;
    bits_base_ = bits_base;
    bits_size_ = bits;
    info_base_ = info_base;
    // A tail shorter than one descriptor goes unused: 40 bytes give two slots.
    info_count_ = info / DESC_SIZE;
    rewind();
    return true;
}

void dsp_fifo::rewind()
{
    bits_off_ = 0;
    info_slot_ = 0;
    frame_no_ = 0;
}

void dsp_fifo::put_desc(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    uint8_t* d = dsp_dram(info_base_ + info_slot_ * DESC_SIZE, DESC_SIZE);
    ucode::put32(d + 0, w0);
    ucode::put32(d + 4, w1);
    ucode::put32(d + 8, w2);
    ucode::put32(d + 12, w3);
    info_slot_ = (info_slot_ + 1) % info_count_;
}

bool dsp_fifo::put_frame(std::span<const uint8_t> data, uint32_t type, uint32_t pts)
{
    if (!put_numbered(data, type, pts, frame_no_))
        return false;
    ++frame_no_;
    return true;
}

bool dsp_fifo::put_numbered(std::span<const uint8_t> data, uint32_t type, uint32_t pts, uint32_t number)
{
    // A length of 0xffffff would read as the end mark; a frame exactly filling the ring is refused
    // too.
    if (!ready() || data.size() >= bits_size_ || data.size() > 0xfffffeu)
        return false;
    const uint32_t len = uint32_t(data.size());
    const uint32_t at = bits_base_ + bits_off_;
    // In a 100-byte ring at offset 90, 30 bytes split into 10 and 20, and the next frame starts at
    // 20.
    const uint32_t first = std::min(len, bits_size_ - bits_off_);
    std::memcpy(dsp_dram(at, first), data.data(), first);
    if (first < len)
        std::memcpy(dsp_dram(bits_base_, len - first), data.data() + first, len - first);
    bits_off_ = (bits_off_ + len) % bits_size_;
    put_desc(number, pts & 0x7fffffffu, at, (type & 0xff) | (len << 8));
    return true;
}

void dsp_fifo::put_end(uint32_t type)
{
    // Takes a descriptor slot but leaves the frame number and byte position alone.
    if (ready())
        put_desc(0xffffffffu, 0, 0xffffffffu, 0xffffff00u | (type & 0xff));
}

} // namespace sim
