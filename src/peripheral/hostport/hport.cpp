/*
 * Drives the host port's registers and sends packets into its transmit FIFO by DMA. Setup takes
 * blocks for descriptors, report words and one ten-word header from the non-cached pool; a send
 * fills them in, starts the channel and returns while the transfer runs. The order is
 * hport_tx_init, hport_tx_setup, then sends each followed by hport_tx_wait_done, which gives back
 * the one-count semaphore the send took. The transmit state lives in the single static tx.
 */
#include "src/peripheral/hostport/hport.h"

#include <initializer_list>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/dma/dma.h"

namespace {

constexpr uint32_t HPORT_BASE = 0x6000b000u;
constexpr uint32_t HPORT_CONTROL_REG = HPORT_BASE + 0x24;
constexpr uint32_t HPORT_STATUS_REG = HPORT_BASE + 0x28;
constexpr uint32_t HPORT_STATUS2_REG = HPORT_BASE + 0x34;
constexpr uint32_t HPORT_REG44 = HPORT_BASE + 0x44;
constexpr uint32_t HPORT_REG48 = HPORT_BASE + 0x48;
constexpr uint32_t HPORT_ENABLE_REG = HPORT_BASE + 0x4c;
constexpr uint32_t HPORT_TX_FIFO = HPORT_BASE + 0xc0;
constexpr uint32_t RCT_HPORT_CLK_REG = 0x70170048u;

constexpr uint32_t CTL_DONE = 1u << 0;
constexpr uint32_t CTL_RX = 1u << 1;
constexpr uint32_t CTL_TX = 1u << 2;

// The order of the configuration words of hport_write_config.
constexpr uint32_t CONFIG_REGS[10] = {HPORT_BASE + 0x00, HPORT_BASE + 0x04, HPORT_BASE + 0x08, HPORT_BASE + 0x0c,
                                      HPORT_BASE + 0x10, HPORT_BASE + 0x14, HPORT_BASE + 0x20, HPORT_BASE + 0x18,
                                      HPORT_BASE + 0x1c, RCT_HPORT_CLK_REG};

struct hport_tx_t {
    ID sem;
    uint32_t size, count;
    void* desc_raw;
    void* report_raw;
    void* header_raw;
    dma_desc_t* desc;  // count + 1 descriptors
    uint32_t* report;  // count + 1 report words
    uint32_t* header;  // ten words
    // ready: the memory is in place. idle: no send is waiting for hport_tx_wait_done. active:
    // hport_tx_enable has set the TX bit.
    bool ready, set_up, idle, active;
};
hport_tx_t tx;

// Read-modify-write, because the done, RX and TX bits share one control register and the others
// must keep their values.
void set_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) | bits); }
void clr_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) & ~bits); }

void* align8(void* p) { return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t(7)); }

// The 8 extra bytes leave room for align8 to move the start up by as much as 7. The unaligned
// pointer is returned, since that is the one rel_mpl must get back.
void* hport_alloc(uint32_t bytes, const char* failure)
{
    VP blk = nullptr;
    if (get_mpl(MPL_NONCACHED, bytes + 8, &blk) != E_OK) {
        printk("%s", failure);
        return nullptr;
    }
    return blk;
}

// Clearing each raw pointer makes a repeated call harmless. The aligned pointers keep their old
// values, so ready has to go false to keep the sends off them.
void hport_tx_free()
{
    for (void** p : {&tx.desc_raw, &tx.report_raw, &tx.header_raw}) {
        if (*p)
            rel_mpl(MPL_NONCACHED, *p);
        *p = nullptr;
    }
    tx.ready = false;
}

void hport_tx_go()
{
    dma_start_desc(tx.desc, HPORT_TX_DMA_CHANNEL);
    tx.idle = false;
    if (!tx.active)
        hport_tx_enable();
}

} // namespace

void hport_write_config(const uint32_t words[10])
{
    for (int i = 0; i < 10; ++i)
        writel(CONFIG_REGS[i], words[i]);
}
void hport_port_enable() { set_bits(HPORT_ENABLE_REG, 1); }
void hport_port_disable() { clr_bits(HPORT_ENABLE_REG, 1); }
void hport_set_tx_bit() { set_bits(HPORT_CONTROL_REG, CTL_TX); }
void hport_clr_tx_bit() { clr_bits(HPORT_CONTROL_REG, CTL_TX); }
void hport_set_rx_bit() { set_bits(HPORT_CONTROL_REG, CTL_RX); }
void hport_clr_rx_bit() { clr_bits(HPORT_CONTROL_REG, CTL_RX); }
void hport_set_done_bit() { set_bits(HPORT_CONTROL_REG, CTL_DONE); }
void hport_set_reg44(uint32_t v) { writel(HPORT_REG44, v); }
void hport_set_reg48(uint32_t v) { writel(HPORT_REG48, v); }
uint32_t hport_get_status() { return readl(HPORT_STATUS_REG); }
uint32_t hport_get_status2() { return readl(HPORT_STATUS2_REG); }

// Reprograms the port while it is disabled and leaves the TX and RX bits clear. The seventh word,
// which goes to offset 0x20, joins the low five bits of value with mode bits: value 5 gives 0x3e5
// in mode 0, 0x25 in mode 1 and 5 otherwise.
void hport_config(int mode, uint32_t value)
{
    hport_port_disable();
    hport_clr_tx_bit();
    hport_clr_rx_bit();
    const uint32_t words[10] = {4,   mode == 0 ? 2u : 0u, mode == 0 ? 0x28u : 8u, 0xf, 0, 0,
                                (value & 0x1f) | (mode == 0 ? 0x3e0u : (mode == 1 ? 0x20u : 0u)),
                                0x30, 0x20, 2};
    hport_write_config(words);
    hport_port_enable();
}

// Must run before the first setup: it zeroes tx, pool pointers included, and creates the semaphore
// the sends wait on.
void hport_tx_init()
{
    printk("Initialize Host Port Tx Module");
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    tx = hport_tx_t{};
    tx.sem = acre_sem(&csem);
    tx.idle = true;
}

int hport_tx_setup(uint32_t size, uint32_t count, uint32_t header_word)
{
    if (size == 0 || count == 0)
        return -1;
    // A repeated setup replaces the old memory, so no transfer may still be using it.
    hport_tx_free();
    tx.desc_raw = hport_alloc((count + 1) * 64, "alloc tx_req_bufs for DMA transfer error");
    tx.report_raw = tx.desc_raw ? hport_alloc((count + 1) * 44, "alloc tx_rpts_bufs for DMA transfer error") : nullptr;
    tx.header_raw = tx.report_raw ? hport_alloc(0x50, "alloc header_descriptor for DMA transfer error") : nullptr;
    // Each allocation is tried only if the one before succeeded, so this one test catches a
    // failure of any of the three.
    if (tx.header_raw == nullptr) {
        hport_tx_free();
        return -1;
    }
    tx.desc = static_cast<dma_desc_t*>(align8(tx.desc_raw));
    tx.report = static_cast<uint32_t*>(align8(tx.report_raw));
    tx.header = static_cast<uint32_t*>(align8(tx.header_raw));
    for (int i = 0; i < 10; ++i)
        tx.header[i] = 0;
    tx.header[0] = header_word;
    tx.size = size;
    tx.count = count;
    tx.ready = true;
    tx.set_up = true;
    return 0;
}

int hport_tx_send_header(const uint32_t words[8])
{
    if (!tx.ready || words == nullptr)
        return -1;
    // The header is shared by all packets and must not change until the previous send has been
    // waited for.
    wai_sem(tx.sem);
    // The top bit says that a payload follows; the old length below it stays. The caller words
    // stored next also go out with later hport_tx_send packets, which do not touch them.
    tx.header[1] &= ~0x80000000u;
    for (int i = 0; i < 8; ++i)
        tx.header[2 + i] = words[i];
    tx.report[0] = 0;
    tx.desc[0] = dma_desc_t{.src = dram_phys(tx.header), .dst = HPORT_TX_FIFO, .next = dram_phys(&tx.desc[0]),
                            .report = dram_phys(&tx.report[0]), .count = HPORT_HEADER_BYTES,
                            .ctrl = HPORT_TX_CTRL_LAST};
    hport_tx_go();
    return 0;
}

int hport_tx_send(const void* data, uint32_t length)
{
    if (!tx.ready)
        return -1;
    // The descriptor memory holds the header and count payload pieces: a longer packet would run
    // past it.
    const uint64_t room = uint64_t(tx.count) * tx.size;
    const uint32_t phys = data ? dram_phys(data) : 0;
    // Refusing before wai_sem means a bad packet never holds the semaphore.
    if (length == 0 || length > room || phys == 0 || !dram_contains(phys, length)) {
        printk("hport_tx_send: length %u refused (at most %llu bytes from DRAM)", length,
               static_cast<unsigned long long>(room));
        return -1;
    }
    wai_sem(tx.sem);
    tx.header[1] = length | 0x80000000u;
    // One header descriptor plus the pieces, rounded up: 2500 bytes with size 1024 give k = 4,
    // that is the header, 1024, 1024 and 452 bytes.
    const uint32_t k = length / tx.size + 1 + (length % tx.size ? 1 : 0);
    tx.desc[0] = dma_desc_t{.src = dram_phys(tx.header), .dst = HPORT_TX_FIFO, .next = dram_phys(&tx.desc[1]),
                            .report = dram_phys(&tx.report[0]), .count = HPORT_HEADER_BYTES, .ctrl = HPORT_TX_CTRL};
    for (uint32_t i = 1; i < k; ++i) {
        const bool last = i == k - 1;
        const uint32_t n = last ? (length % tx.size ? length % tx.size : tx.size) : tx.size;
        tx.report[i] = 0;
        // The engine reads the payload straight from the caller's memory, which must stay
        // unchanged until hport_tx_wait_done returns.
        tx.desc[i] = dma_desc_t{.src = phys + (i - 1) * tx.size, .dst = HPORT_TX_FIFO,
                                .next = dram_phys(&tx.desc[last ? 0 : i + 1]), .report = dram_phys(&tx.report[i]),
                                .count = n, .ctrl = last ? HPORT_TX_CTRL_LAST : HPORT_TX_CTRL};
    }
    hport_tx_go();
    return 0;
}

// Needed once after each successful send, or the next one blocks in wai_sem. A failed dma_wait
// gives 1, but the port's status is still polled and acknowledged.
int hport_tx_wait_done()
{
    const int r = dma_wait(HPORT_TX_DMA_CHANNEL);
    tx.idle = true;
    sig_sem(tx.sem);
    while (!(hport_get_status() & 1)) {
    }
    hport_set_done_bit();
    return r == 0 ? 0 : 1;
}

// With a send outstanding this only waits for it; memory and the TX bit are released by a call
// that finds the transmitter idle.
void hport_tx_close()
{
    if (!tx.idle) {
        if (hport_tx_wait_done() != 0)
            printk("Host Port Tx is busy....");
        return;
    }
    if (tx.ready)
        hport_tx_free();
    if (tx.active)
        hport_tx_disable();
    tx.set_up = false;
}

void hport_tx_enable()
{
    hport_set_tx_bit();
    tx.active = true;
}

void hport_tx_disable()
{
    hport_clr_tx_bit();
    tx.active = false;
}
