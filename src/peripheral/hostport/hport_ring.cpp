// The host port's descriptor rings: the generic transmit and receive rings over one buffer area,
// and the external-audio ring that the audio path runs on channel 1 or 3.
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/hostport/hport.h"

namespace {

constexpr uint32_t HPORT_RX_FIFO = 0x6000b080u;
constexpr uint32_t HPORT_TX_FIFO = 0x6000b0c0u;
constexpr uint32_t RING_TX_CTRL = 0x00710007u;
constexpr uint32_t RING_RX_CTRL = 0x00b10007u;
constexpr uint32_t RING_ALIGN = 32;
constexpr uint32_t RING_MAX_DESCS = 4096;
constexpr uint32_t EXTAUD_STOP_AHEAD = 3;

// raw is what rel_align_buf takes back, desc the aligned start in the same block, and index the
// report word hport_ring_check looks at next.
struct hport_ring_t {
    void* raw;
    dma_desc_t* desc;
    uint32_t* report;
    uint32_t count;
    uint32_t index;
};
hport_ring_t rings[2]; // 0 transmit, 1 receive

// The external-audio ring: the audio ring's fields without time stamps and start index.
struct extaud_ring_t {
    uint32_t channel;
    dma_desc_t* descs;
    uint32_t count;
    uint32_t bytes;
    uint32_t current;
    uint32_t running;
    uint32_t completed;
    uint32_t stopped;
};
extaud_ring_t extaud;

} // namespace

// Arguments are checked before the old ring is released, so a refused call leaves that ring as it
// was, while a failed allocation leaves none. The engine must not be running on the old ring.
int hport_ring_build(int direction, uint32_t base, uint32_t size, uint32_t count)
{
    hport_ring_t& r = rings[direction == 0 ? 0 : 1];
    if (count == 0 || count > RING_MAX_DESCS || size == 0 || !dram_contains(base, uint64_t(size) * count)) {
        printk("hport_ring_build: %u buffers of %u bytes at 0x%08x refused", count, size, base);
        return -1;
    }
    if (r.raw != nullptr)
        rel_align_buf(r.raw, 0);
    r = hport_ring_t{};
    void* aligned = nullptr;
    // One block holds the descriptors followed by one 4-byte report word each; the limit on count
    // keeps this product within 32 bits.
    const uint32_t bytes = count * (uint32_t(sizeof(dma_desc_t)) + 4);
    if (get_align_buf(&aligned, &r.raw, bytes, RING_ALIGN, 0) != 0) {
        printk("get_align_buf failed");
        r.raw = nullptr;
        return -1;
    }
    r.desc = static_cast<dma_desc_t*>(aligned);
    r.report = reinterpret_cast<uint32_t*>(r.desc + count);
    r.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t buf = base + i * size;
        r.report[i] = 0;
        // The modulo closes the ring: with count 4, descriptor 3 links back to descriptor 0.
        r.desc[i] = dma_desc_t{.src = direction == 0 ? buf : HPORT_RX_FIFO,
                               .dst = direction == 0 ? HPORT_TX_FIFO : buf,
                               .next = dram_phys(&r.desc[(i + 1) % count]),
                               .report = dram_phys(&r.report[i]),
                               .count = size,
                               .ctrl = direction == 0 ? RING_TX_CTRL : RING_RX_CTRL};
    }
    return 0;
}

int hport_ring_start(int direction)
{
    const hport_ring_t& r = rings[direction == 0 ? 0 : 1];
    if (r.desc == nullptr)
        return -1;
    return dma_start(&r.desc[0], direction == 0 ? HPORT_TX_DMA_CHANNEL : HPORT_RX_DMA_CHANNEL);
}

// Works on the transmit ring only. A set of 0 puts DMA_CTRL_EOC into the first count descriptors,
// and any other value takes it out.
void hport_ring_set_eoc(int set, uint32_t count)
{
    hport_ring_t& r = rings[0];
    for (uint32_t i = 0; i < count && i < r.count; ++i) {
        if (set == 0)
            r.desc[i].ctrl |= DMA_CTRL_EOC;
        else
            r.desc[i].ctrl &= ~DMA_CTRL_EOC;
    }
}

void hport_ring_check()
{
    hport_ring_t& r = rings[0];
    if (r.count == 0)
        return;
    // The expected word is the byte count with fixed status bits: 1024 bytes give 0x8400400. The
    // index moves on after a mismatch too, so call this once per finished descriptor.
    const uint32_t expected = r.desc[r.index].count | 0x8400000u;
    if (r.report[r.index] == expected)
        r.report[r.index] = 0;
    else
        printk("status = 0x%X reg = 0x%X", r.report[r.index], expected);
    r.index = (r.index + 1) % r.count;
}

// The descriptors stay the caller's and are used by pointer from the interrupt, so they must
// outlive the ring.
int extaud_ring_start(dma_desc_t* descs, unsigned channel, uint32_t count)
{
    if (descs == nullptr || count == 0) {
        printk("Can not issue DMA");
        return -1;
    }
    extaud.descs = descs;
    extaud.count = count;
    extaud.bytes = count * uint32_t(sizeof(dma_desc_t));
    extaud.channel = channel;
    extaud.current = 0;
    extaud.completed = 0;
    extaud.stopped = 0;
    const int er = dma_start_desc(descs, channel);
    if (er != 0)
        printk("Can not issue DMA");
    extaud.running = 1;
    return er;
}

// Asks for a stop without waiting for it; extaud_ring_isr sets stopped once the chain end is
// reported. The marks wrap with the ring: current 6 of 8 marks 7, 0 and 1.
int extaud_ring_stop()
{
    if (extaud.descs == nullptr || extaud.count == 0)
        return 0;
    for (uint32_t i = 1; i <= EXTAUD_STOP_AHEAD; ++i)
        extaud.descs[(extaud.current + i) % extaud.count].ctrl |= DMA_CTRL_EOC;
    return 0;
}

// Handles at most one descriptor per call, the one at current.
void extaud_ring_isr(uintptr_t)
{
    extaud_ring_t& r = extaud;
    if (r.running != 1 || r.descs == nullptr || r.count == 0)
        return;
    const dma_desc_t& d = r.descs[r.current];
    if (!dram_contains(d.report, sizeof(uint32_t)))
        return;
    auto* report = static_cast<uint32_t*>(dram_virt(d.report));
    uint32_t word = *report;
    // One word can carry both flags, so the chain end does not return early and the last
    // descriptor is still counted below. The handled bits are cleared in the stored word so that
    // the next lap does not count them again.
    if (word & DMA_REPORT_CHAIN_END) {
        r.stopped = 1;
        r.running = 0;
        word &= ~DMA_REPORT_CHAIN_END;
    }
    if (word & DMA_REPORT_DESC_DONE) {
        r.completed += 1;
        word &= ~DMA_REPORT_DESC_DONE;
        r.current = (r.current + 1) % r.count;
    }
    *report = word;
}

void extaud_ring_get_state(uint32_t* completed, uint32_t* current, uint32_t* stopped)
{
    // Held over all three reads so that the interrupt cannot change the state between them. A null
    // pointer skips that value.
    ctx_cpu_lock lock;
    if (completed != nullptr)
        *completed = extaud.completed;
    if (current != nullptr)
        *current = extaud.current;
    if (stopped != nullptr)
        *stopped = extaud.stopped;
}
