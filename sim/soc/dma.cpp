/*
 * Runs each channel as a small state machine driven by clock events. Setting the enable bit
 * schedules the first event; in descriptor mode fetch loads the channel's b_ fields from memory,
 * otherwise start fills them from the registers. Then step moves the block chunk by chunk through
 * move, and finish_block either completes the transfer or schedules the next fetch. Completions
 * and errors both pass through signal, which stores the status word, sets the channel's bit and
 * recomputes the shared interrupt line.
 */
#include "sim/soc/dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/soc/regs.h"

namespace sim {
namespace {

// Channel registers end at 0x50 and descriptor registers run from 0x80 to 0x94; offsets in the gap
// reach the bus fault.
inline constexpr uint32_t DMA_CHAN_END = DMA_CHAN_STRIDE * DMA_CHANNELS;
inline constexpr uint32_t DMA_DESC_END = DMA_DESC_ADDR + 4 * DMA_CHANNELS;
inline constexpr uint32_t DMA_DESC_SIZE = 24; // src, dst, next, report, count, ctrl: six LE words


bool is_dram(uint32_t addr) { return addr >= DRAM_PHYS_BASE && addr - DRAM_PHYS_BASE < DRAM_SIZE; }

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

dma_engine::dma_engine(std::function<void(bool)> irq) : irq_(std::move(irq))
{
}

dma_engine::~dma_engine()
{
    // Pending events capture a raw this pointer, so they must be cancelled before the engine goes
    // away.
    for (auto& ch : chans_)
        clock_cancel(ch.ev);
}

uint32_t dma_engine::read32(uint32_t off)
{
    if (off < DMA_CHAN_END) {
        const chan& ch = chans_[off / DMA_CHAN_STRIDE];
        switch (off % DMA_CHAN_STRIDE) {
        case DMA_CTRL: return ch.ctrl;
        case DMA_SRC: return ch.src;
        case DMA_DST: return ch.dst;
        case DMA_STATUS: return ch.status;
        }
    }
    if (off >= DMA_DESC_ADDR && off < DMA_DESC_END && off % 4 == 0)
        return chans_[(off - DMA_DESC_ADDR) / 4].desc_addr;
    if (off == DMA_INT_STATUS)
        return int_status_;
    bus_fault(*this, "read of an undefined register", off, 0);
}

void dma_engine::write32(uint32_t off, uint32_t v)
{
    if (off < DMA_CHAN_END) {
        unsigned c = off / DMA_CHAN_STRIDE;
        chan& ch = chans_[c];
        switch (off % DMA_CHAN_STRIDE) {
        case DMA_CTRL:
            // Stored first, because start takes the mode and the count from ch.ctrl.
            ch.ctrl = v;
            if (v & DMA_CTRL_ENABLE)
                start(c);
            else
                stop(c);
            return;
        case DMA_SRC: ch.src = v; return;
        case DMA_DST: ch.dst = v; return;
        case DMA_STATUS:
            ch.status = v;
            if (v == 0) {
                int_status_ &= ~(1u << c);
                update_line();
            }
            return;
        }
    }
    if (off >= DMA_DESC_ADDR && off < DMA_DESC_END && off % 4 == 0) {
        chans_[(off - DMA_DESC_ADDR) / 4].desc_addr = v;
        return;
    }
    if (off == DMA_INT_STATUS) {
        int_status_ &= v;
        update_line();
        return;
    }
    bus_fault(*this, "write of an undefined register", off, v);
}

void dma_engine::port_ready(unsigned c)
{
    chan& ch = chans_[c];
    // Calls for a channel that is not stalled are ignored, and clearing the flag keeps repeated
    // calls from scheduling two steps. The step runs from the clock, not inside the port's call.
    if (ch.active && ch.stalled) {
        ch.stalled = false;
        ch.ev = clock_in(0, [this, c] { step(c); });
    }
}

// Enabling a channel (re)starts it from its registers; a running transfer is dropped.
void dma_engine::start(unsigned c)
{
    chan& ch = chans_[c];
    // Left pending, the old transfer's event would also step the new block.
    clock_cancel(ch.ev);
    ch.active = true;
    ch.stalled = false;
    ch.desc_mode = (ch.ctrl & DMA_CTRL_DESC_MODE) != 0;
    if (ch.desc_mode) {
        // The chain advances through this copy, so the register keeps the first descriptor and
        // enabling again restarts there.
        ch.desc = ch.desc_addr;
        ch.ev = clock_in(DMA_SETUP_TIME, [this, c] { fetch(c); });
        return;
    }
    ch.b_src = ch.src;
    ch.b_dst = ch.dst;
    ch.b_next = ch.b_report = 0;
    ch.b_count = ch.ctrl & DMA_CTRL_COUNT_MASK;
    ch.b_ctrl = ch.ctrl;
    ch.done = 0;
    ch.ev = clock_in(DMA_SETUP_TIME, [this, c] { step(c); });
}

// Writing the control word without the enable bit halts the channel silently.
void dma_engine::stop(unsigned c)
{
    // The status word, the completion bit and the interrupt line keep their state.
    chan& ch = chans_[c];
    clock_cancel(ch.ev);
    ch.ev = 0;
    ch.active = false;
    ch.stalled = false;
}

void dma_engine::fetch(unsigned c)
{
    chan& ch = chans_[c];
    ch.ev = 0;
    ch.b_report = 0; // the previous descriptor's report word is no longer ours
    if (!dram_contains(ch.desc, DMA_DESC_SIZE)) {
        fail(c, "descriptor outside DRAM", ch.desc);
        return;
    }
    auto* d = static_cast<const uint8_t*>(dram_virt(ch.desc));
    ch.b_src = get_le32(d + 0);
    ch.b_dst = get_le32(d + 4);
    ch.b_next = get_le32(d + 8);
    ch.b_report = get_le32(d + 12);
    ch.b_count = get_le32(d + 16) & DMA_CTRL_COUNT_MASK;
    // The end-of-chain bit is latched here; setting it in memory later counts only when the
    // descriptor is fetched again.
    ch.b_ctrl = get_le32(d + 20);
    ch.done = 0;
    step(c);
}

// Moves the next chunk of the block, or finishes the block once all of it has moved.
void dma_engine::step(unsigned c)
{
    chan& ch = chans_[c];
    ch.ev = 0;
    // A zero count finishes here at once, without calling the port.
    if (ch.done == ch.b_count) {
        finish_block(c);
        return;
    }
    size_t want = std::min<uint32_t>(ch.b_count - ch.done, DMA_CHUNK);
    size_t moved = 0;
    if (!move(c, want, &moved))
        return;
    if (moved == 0) {
        ch.stalled = true; // until the port calls the engine's port_ready
        return;
    }
    ch.done += uint32_t(moved);
    // The bytes have already moved; the delay holds back the next step, so completion comes after
    // the last chunk's time. A full chunk of 4096 bytes costs 4096 * 1000 / 128 = 32000.
    ch.ev = clock_in(dma_xfer_time(moved), [this, c] { step(c); });
}

// Returns false only after fail has ended the channel, so the caller must not schedule anything
// more. True with *moved at 0 means that the port could not move a byte yet.
bool dma_engine::move(unsigned c, size_t n, size_t* moved)
{
    chan& ch = chans_[c];
    bool src_mem = is_dram(ch.b_src), dst_mem = is_dram(ch.b_dst);
    uint32_t src = src_mem ? ch.b_src + ch.done : ch.b_src; // a FIFO address stays put
    uint32_t dst = dst_mem ? ch.b_dst + ch.done : ch.b_dst;
    // Checked per chunk: earlier chunks of a block that crosses the end have already been copied
    // when it fails.
    if (src_mem && !dram_contains(src, n)) {
        fail(c, "source runs past the end of DRAM", src);
        return false;
    }
    if (dst_mem && !dram_contains(dst, n)) {
        fail(c, "destination runs past the end of DRAM", dst);
        return false;
    }
    if (src_mem && dst_mem) {
        std::memmove(dram_virt(dst), dram_virt(src), n);
        *moved = n;
        return true;
    }
    if (!src_mem && !dst_mem) {
        fail(c, "neither end of the transfer is DRAM, source", src);
        return false;
    }
    dma_port* port = ports_[c];
    if (port == nullptr) {
        fail(c, "no device attached for address", src_mem ? dst : src);
        return false;
    }
    size_t got = src_mem ? port->dma_push(dst, static_cast<const uint8_t*>(dram_virt(src)), n)
                         : port->dma_pull(src, static_cast<uint8_t*>(dram_virt(dst)), n);
    *moved = std::min(got, n);
    return true;
}

void dma_engine::finish_block(unsigned c)
{
    chan& ch = chans_[c];
    uint32_t count = ch.b_count & DMA_CTRL_COUNT_MASK;
    if (!ch.desc_mode) {
        complete(c, DMA_ST_BLOCK_DONE | count);
        return;
    }
    bool end = (ch.b_ctrl & DMA_DESC_CTRL_EOC) != 0 || ch.b_next == 0;
    // The masked count cannot touch the outcome bits: 100 bytes in mid-chain give 0x08400064.
    uint32_t word = (end ? DMA_ST_CHAIN_DONE : DMA_ST_DESC_DONE) | count;
    if (ch.b_report != 0) {
        if (!dram_contains(ch.b_report, 4)) {
            fail(c, "report word outside DRAM", ch.b_report);
            return;
        }
        // Written before the interrupt is signalled, so a handler finds the word in memory.
        put_le32(static_cast<uint8_t*>(dram_virt(ch.b_report)), word);
    }
    if (end) {
        complete(c, word);
        return;
    }
    // Each descriptor signals its completion; the chain goes on without waiting for the handler.
    signal(c, word);
    ch.desc = ch.b_next;
    ch.ev = clock_in(DMA_SETUP_TIME, [this, c] { fetch(c); });
}

void dma_engine::complete(unsigned c, uint32_t word)
{
    chan& ch = chans_[c];
    ch.active = false;
    // Cleared before signalling, so the interrupt callback already reads the channel as disabled.
    ch.ctrl &= ~DMA_CTRL_ENABLE;
    signal(c, word);
}

// A bus error: the channel stops with the error bit in its status (and in the current
// descriptor's report word when that is reachable).
void dma_engine::fail(unsigned c, const char* what, uint32_t addr)
{
    std::fprintf(stderr, "dma: channel %u: %s 0x%08x\n", c, what, addr);
    chan& ch = chans_[c];
    if (ch.desc_mode && ch.b_report != 0 && dram_contains(ch.b_report, 4))
        put_le32(static_cast<uint8_t*>(dram_virt(ch.b_report)), DMA_ST_ERROR);
    // The error word carries no byte count, even if some chunks moved.
    complete(c, DMA_ST_ERROR);
}

void dma_engine::signal(unsigned c, uint32_t word)
{
    // A later completion overwrites this word and the bit does not count, so a slow handler sees
    // only the latest descriptor.
    chans_[c].status = word;
    int_status_ |= 1u << c;
    update_line();
}

void dma_engine::update_line()
{
    // Passes the level on each update, changed or not; the receiver must accept repeats.
    if (irq_)
        irq_(int_status_ != 0);
}

void dma_engine::attach_port(unsigned channel, dma_port* port)
{
    // An out-of-range channel is ignored, and attaching a port does not resume a stalled channel.
    if (channel < DMA_CHANNELS)
        ports_[channel] = port;
}

} // namespace sim
