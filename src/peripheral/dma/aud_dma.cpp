// The two audio descriptor rings: circles of descriptors that keep samples flowing, advanced
// one descriptor per completion interrupt of their channel.
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_pts.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/dma/dma.h"

namespace {

constexpr uint32_t AUD_DMA_STOP_AHEAD = 3; // descriptors marked by aud_dma_stop

aud_dma_ring_t aud_rings[2];

// Any number other than 0 selects ring 1, so the index cannot leave the array.
aud_dma_ring_t& aud_ring(unsigned ring) { return aud_rings[ring == 0 ? 0 : 1]; }

// One descriptor is accounted per interrupt: the one at current, by its report word.
void aud_ring_complete(aud_dma_ring_t& r)
{
    // A ring set idle or already ended ignores late interrupts, and a zero count would break the
    // modulo below.
    if (r.running != 1 || r.descs == nullptr || r.count == 0)
        return;
    const dma_desc_t& d = r.descs[r.current];
    if (!dram_contains(d.report, sizeof(uint32_t)))
        return;
    auto* report = static_cast<uint32_t*>(dram_virt(d.report));
    uint32_t word = *report;
    // The last descriptor of a chain can report both bits, so this branch goes on to the next test
    // and that descriptor is still counted.
    if (word & DMA_REPORT_CHAIN_END) {
        r.stopped = 1;
        r.running = 0;
        word &= ~DMA_REPORT_CHAIN_END;
    }
    if (word & DMA_REPORT_DESC_DONE) {
        // The stamp belongs to the descriptor that just finished, so it is stored before current
        // moves on.
        if (r.stamps != nullptr)
            r.stamps[r.current] = iav_get_latest_pts();
        r.completed += 1;
        word &= ~DMA_REPORT_DESC_DONE;
        // With 8 descriptors, current goes from 7 back to 0.
        r.current = (r.current + 1) % r.count;
    }
    *report = word;
}

void aud_ring0_isr(uintptr_t) { aud_ring_complete(aud_rings[0]); }
void aud_ring1_isr(uintptr_t) { aud_ring_complete(aud_rings[1]); }

void aud_get_state(const aud_dma_ring_t& r, uint32_t* completed, uint32_t* current, uint32_t* stopped)
{
    // The completion interrupt changes these fields together; the lock keeps it out so that the
    // three values belong to the same moment.
    ctx_cpu_lock lock;
    if (completed != nullptr)
        *completed = r.completed;
    if (current != nullptr)
        *current = r.current;
    if (stopped != nullptr)
        *stopped = r.stopped;
}

void aud_get_completed(const aud_dma_ring_t& r, uint32_t* completed)
{
    ctx_cpu_lock lock;
    if (completed != nullptr)
        *completed = r.completed;
}

void aud_clear_stopped(aud_dma_ring_t& r)
{
    ctx_cpu_lock lock;
    r.stopped = 0;
}

} // namespace

// Ring 0 is served by channel 2 and ring 1 by channel 1. This must run after dma_init, which
// empties the handler tables.
void aud_dma_init()
{
    aud_rings[0].running = 0;
    aud_rings[1].running = 0;
    dma_add_handler(1, aud_ring1_isr, 0);
    dma_add_handler(2, aud_ring0_isr, 0);
    dma_enable_handler(1, aud_ring1_isr);
    dma_enable_handler(2, aud_ring0_isr);
}

// The descriptors must already be linked into a circle through their next fields. The completion
// handlers are tied to fixed channels, so ring 0 advances only when channel is 2, and ring 1 only
// when it is 1.
int aud_dma_start(unsigned ring, dma_desc_t* descs, unsigned channel, uint32_t count,
                  uint32_t* stamps, uint32_t start)
{
    aud_dma_ring_t& r = aud_ring(ring);
    // The completion handler indexes descs by current modulo count: an empty ring or a start
    // outside it cannot run.
    if (descs == nullptr || count == 0 || start >= count) {
        printk("Can not issue DMA");
        return -1;
    }
    r.channel = channel;
    r.descs = descs;
    r.count = count;
    r.bytes = count * sizeof(dma_desc_t);
    r.stamps = stamps;
    // The counters are reset before the engine starts, so that the first completion counts from
    // zero at the start index.
    r.stopped = 0;
    r.completed = 0;
    r.current = start;
    int er = dma_start_desc(&descs[start], channel);
    if (er != 0)
        printk("Can not issue DMA");
    r.running = 1;
    return er;
}

// Ends the ring by marking descriptors ahead of the current one, without halting the engine. The
// ring stays running until the interrupt reports the end of the chain. With count 8 and current 6,
// descriptors 7, 0 and 1 are marked.
int aud_dma_stop(unsigned ring)
{
    aud_dma_ring_t& r = aud_ring(ring);
    if (r.descs == nullptr || r.count == 0)
        return 0;
    uint32_t current = r.current;
    for (uint32_t i = 1; i <= AUD_DMA_STOP_AHEAD; ++i)
        r.descs[(current + i) % r.count].ctrl |= DMA_CTRL_EOC;
    return 0;
}

void aud_dma_get_state0(uint32_t* completed, uint32_t* current, uint32_t* stopped)
{
    aud_get_state(aud_rings[0], completed, current, stopped);
}

void aud_dma_get_state1(uint32_t* completed, uint32_t* current, uint32_t* stopped)
{
    aud_get_state(aud_rings[1], completed, current, stopped);
}

void aud_dma_get_completed0(uint32_t* completed) { aud_get_completed(aud_rings[0], completed); }
void aud_dma_get_completed1(uint32_t* completed) { aud_get_completed(aud_rings[1], completed); }
void aud_dma_clear_stopped0() { aud_clear_stopped(aud_rings[0]); }
void aud_dma_clear_stopped1() { aud_clear_stopped(aud_rings[1]); }

// Stops only the accounting: the engine is not touched and may go on moving data.
int aud_dma_set_idle(aud_dma_ring_t* ring)
{
    if (ring != nullptr)
        ring->running = 0;
    return 0;
}

aud_dma_ring_t* aud_dma_get_ring(unsigned ring) { return &aud_ring(ring); }
