// The controller's transfer starts and endpoint operations: descriptor chains, poll demands, the
// received count, FIFO flushes and stalls.
#include <algorithm>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/usb/udc_internal.h"

using namespace udc;

namespace {

// Starts USB transfers by writing 16-byte DMA descriptors into DRAM, cleaning the cache and then
// pointing and polling the controller. The send and receive starts share the per-pipe registers
// and endpoint records of st(): each leaves the descriptor that ends its transfer in r.last, which
// the busy waits, the received count and the flush read later. An IN pipe that cannot leave NAK
// because the receive FIFO holds data is marked in_pending, and the next receive start releases
// it. The limits here count register or descriptor reads, not time.
constexpr uint32_t TX_BUSY_POLLS = 0xffff, IN_TOKEN_POLLS = 0xfffff, RX_EMPTY_POLLS = 0xffff, STALL_POLLS = 10001;
constexpr uint32_t MAX_CHAIN = 32;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Only logs: a misaligned buffer is still handed to the DMA. The second message is for an address
// 4 bytes below a 1 KB boundary, such as one ending in 0x3fc.
void check_align(uint32_t buffer, uint32_t align, unsigned pipe)
{
    if (buffer % align == 0)
        return;
    printk("[usb] data buffer 0x%08x should aligned to %d, ep_id=%d", buffer, int(align), int(pipe));
    if ((buffer + 4) % 1024 == 0)
        printk("[usb] ****ASSERT FAILED on data pointer****");
}

// Rounds up, so 1100 bytes in pieces of 512 give 3. A zero divisor gives 1, and a zero length
// gives 0, which callers raise to 1 so that an empty transfer still gets a descriptor.
uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 1; }

// Fills the pipe's ring (from its first descriptor) with n descriptors over buffer; returns the
// last one.
uint32_t build_in_chain(udc_pipe_regs_t& r, uint32_t buffer, uint32_t length, uint32_t piece, uint32_t n)
{
    uint32_t d = r.ring;
    for (uint32_t i = 0; i < n; ++i) {
        // The last descriptor takes the remainder: 1100 bytes in 3 pieces of 512 become 512, 512
        // and 76. Callers cut length to piece * n beforehand, so the remainder never exceeds one
        // piece.
        const uint32_t bytes = i + 1 < n ? piece : length - piece * (n - 1);
        const uint32_t next = r.ring + 16 * ((i + 1) % r.ring_size);
        udc_set_desc(d, DESC_HOST_READY | (i + 1 == n ? DESC_LAST : 0) | bytes, 0xffffffffu, buffer + piece * i, next);
        if (i + 1 < n)
            d = next;
    }
    return d;
}

void build_tx(unsigned pipe, uint32_t buffer, uint32_t length)
{
    state_t& s = st();
    udc_pipe_regs_t& r = s.pipe[pipe];
    const udc_ep_cfg_t& e = s.ep[pipe];
    if (pipe == 3 && r.ring) {
        // One-shot: the first send after arming gives each descriptor of the ring the same buffer
        // and length, each marked last, so any of them can answer. Later sends build an ordinary
        // chain.
        if (s.sb_in_armed) {
            for (uint32_t i = 0; i < r.ring_size; ++i)
                udc_set_desc(r.ring + 16 * i, DESC_HOST_READY | DESC_LAST | (length & 0xffff), 0xffffffffu, buffer,
                             r.ring + 16 * ((i + 1) % r.ring_size));
            s.sb_in_armed = 0;
            r.last = r.ring;
        } else {
            const uint32_t piece = s.opt.chunk ? s.opt.chunk_size : e.mps_split;
            const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(ceil_div(length, piece), 1), MAX_CHAIN);
            // A length beyond the chain is cut: with pieces of 512, 32 descriptors carry at most
            // 16384 bytes.
            r.last = build_in_chain(r, buffer, std::min(length, piece * n), piece, n);
        }
        writel(r.desc_ptr, r.ring);
    } else if (pipe == 7 && r.ring) {
        const uint32_t mps = e.mps_split;
        const uint32_t n = std::min(std::max<uint32_t>(ceil_div(length, mps), 1), r.ring_size);
        r.last = build_in_chain(r, buffer, std::min(length, mps * n), mps, n);
        writel(r.desc_ptr, r.ring);
    } else {
        // Without a ring the single head descriptor links to itself. The mask keeps the length out
        // of the flag bits in the upper half of the status word.
        udc_set_desc(r.head, DESC_HOST_READY | DESC_LAST | (length & 0xffff), 0xffffffffu, buffer, r.head);
        r.last = r.head;
        writel(r.desc_ptr, r.head);
    }
    // The descriptors and data must reach DRAM before the poll demand, because the controller
    // reads memory and not the CPU's cache.
    dcache_clean_inv_all();
}

void poll(unsigned pipe)
{
    state_t& s = st();
    udc_pipe_regs_t& r = s.pipe[pipe];
    // NAK is cleared only while the receive FIFO is empty. Otherwise the poll demand is made with
    // NAK left in place, and in_pending asks udc_rx_start to clear it later.
    if (udc_rx_fifo_empty()) {
        writel(r.ctrl, readl(r.ctrl) | CTRL_CNAK | CTRL_POLL);
    } else {
        s.ep[pipe].in_pending = 1;
        writel(r.ctrl, readl(r.ctrl) | CTRL_POLL);
    }
}

} // namespace

uint32_t udc_desc_word(uint32_t desc, unsigned word) { return le32(static_cast<const uint8_t*>(dram_virt(desc + 4 * word))); }

// Stores byte by byte, so the descriptor is little-endian whatever the CPU's byte order;
// udc_desc_word reads it back the same way.
void udc_set_desc_word(uint32_t desc, unsigned word, uint32_t value)
{
    auto* p = static_cast<uint8_t*>(dram_virt(desc + 4 * word));
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

void udc_set_desc(uint32_t desc, uint32_t status, uint32_t reserved, uint32_t buffer, uint32_t next)
{
    udc_set_desc_word(desc, 0, status);
    udc_set_desc_word(desc, 1, reserved);
    udc_set_desc_word(desc, 2, buffer);
    udc_set_desc_word(desc, 3, next);
}

// Returns 1 once the transfer is handed to the controller, and 0 for a pipe that is out of range
// or not IN, or when layout 1 has to defer the send.
int udc_tx_start(unsigned pipe, uint32_t buffer, uint32_t length)
{
    state_t& s = st();
    if (pipe >= UDC_PIPES || !is_in(pipe))
        return 0;
    check_align(buffer, 8, pipe);
    udc_pipe_regs_t& r = s.pipe[pipe];
    udc_ep_cfg_t& e = s.ep[pipe];
    if (s.opt.layout == 1) {
        udc_irq_line(false);
        clear_bits(EP_INT_MASK, ep_int_bit(pipe));
        if (e.in_pending) {
            writel(r.ctrl, readl(r.ctrl) | CTRL_CNAK);
            // NAK that still reads as set means the earlier send is still held back. Nothing is
            // built, in_deferred records the request, and the interrupt line must be restored on
            // this exit too.
            if (readl(r.ctrl) & CTRL_NAK) {
                e.in_deferred = 1;
                udc_irq_line(true);
                return 0;
            }
        }
        // NAK holds off the host's IN tokens while the descriptors are rewritten; poll() lifts it
        // again if the receive FIFO is empty.
        writel(r.ctrl, readl(r.ctrl) | CTRL_SNAK);
        build_tx(pipe, buffer, length);
        e.started = 1;
        poll(pipe);
        udc_irq_line(true);
        return 1;
    }
    uint32_t i = 0;
    // The old chain must not be rewritten while the DMA is working on its last descriptor. A
    // timeout is only logged, and the send goes ahead.
    for (; i < TX_BUSY_POLLS && (udc_desc_word(r.last, 0) & DESC_BS_MASK) == DESC_DMA_BUSY; ++i) {
    }
    if (i == TX_BUSY_POLLS)
        printk("tx dma failed");
    build_tx(pipe, buffer, length);
    udc_irq_line(false);
    clear_bits(EP_INT_MASK, ep_int_bit(pipe));
    if (s.opt.wait_in_token) {
        writel(r.ctrl, readl(r.ctrl) | CTRL_CNAK);
        if (pipe == 3 || pipe == 5) {
            uint32_t n = 0;
            // The wait runs with the interrupt line off, and the poll demand follows even after a
            // timeout. Writing the status bit back afterwards acknowledges the token, so the next
            // send waits for a new one.
            for (; n < IN_TOKEN_POLLS && !(readl(r.status) & ST_IN_TOKEN); ++n) {
            }
            if (n == IN_TOKEN_POLLS)
                printk("Wait IN token timeout");
            writel(r.status, ST_IN_TOKEN);
        }
        writel(r.ctrl, readl(r.ctrl) | CTRL_POLL);
    } else {
        poll(pipe);
    }
    udc_irq_line(true);
    return 1;
}

// Points an OUT pipe at the buffer and lets the host send. Pipes that are out of range or IN are
// ignored without a message.
void udc_rx_start(unsigned pipe, uint32_t buffer, uint32_t length)
{
    state_t& s = st();
    if (pipe >= UDC_PIPES || is_in(pipe))
        return;
    check_align(buffer, 32, pipe);
    udc_pipe_regs_t& r = s.pipe[pipe];
    const udc_ep_cfg_t& e = s.ep[pipe];
    // Receive DMA stays off while the descriptors change; udc_rx_dma_enable turns it back on after
    // the cache is cleaned.
    clear_bits(DEV_CTRL, DCTL_RDE);
    if (readl(r.status) & ST_BNA)
        writel(r.status, ST_BNA);
    if (r.ring && (pipe == 2 || (pipe == 6 && s.opt.layout == 2))) {
        if (pipe == 2 && s.sb_out_armed) {
            for (uint32_t i = 0; i < r.ring_size; ++i)
                udc_set_desc(r.ring + 16 * i, 0x08000000u, 0xffffffffu, buffer, r.ring + 16 * ((i + 1) % r.ring_size));
            r.last = r.ring + 16 * (r.ring_size - 1);
        } else {
            const uint32_t mps = std::max<uint32_t>(e.mps_split, 1);
            // One descriptor per packet: 1300 bytes at 512 take 3, with buffers at +0, +512 and
            // +1024. Length 0 still takes one, chunk mode always takes one, and the ring size is
            // the ceiling.
            const uint32_t n = s.opt.chunk ? 1 : std::min(std::max<uint32_t>(ceil_div(length, mps), 1), r.ring_size);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t d = r.ring + 16 * i;
                const bool last = i + 1 == n;
                udc_set_desc(d, last ? DESC_LAST : 0, 0xffffffffu, buffer + mps * i, last ? 0 : d + 16);
                if (last)
                    r.last = d;
            }
        }
        writel(r.desc_ptr, r.ring);
    } else {
        udc_set_desc(r.head, DESC_HOST_READY | DESC_LAST, 0xffffffffu, buffer, r.head);
        r.last = r.head;
        writel(r.desc_ptr, r.head);
    }
    dcache_clean_inv_all();
    clear_bits(EP_INT_MASK, ep_int_bit(pipe));
    udc_rx_dma_enable(pipe);
    uint32_t i = 0;
    // Waits for the FIFO to drain or the transfer to finish, since IN pipes held by poll() can be
    // released only then. A timeout is only logged.
    for (; i < RX_EMPTY_POLLS && !udc_rx_fifo_empty() && (udc_desc_word(r.last, 0) & DESC_BS_MASK) != DESC_DMA_DONE; ++i) {
    }
    if (i == RX_EMPTY_POLLS)
        printk("[usb] wait rx fifo empty timeout");
    spin(1000);
    for (unsigned p = 1; p < UDC_PIPES; p += 2) {
        udc_ep_cfg_t& in = s.ep[p];
        if (!in.in_pending)
            continue;
        writel(s.pipe[p].ctrl, readl(s.pipe[p].ctrl) | CTRL_CNAK);
        // in_pending is dropped only when NAK really reads clear; otherwise the next receive start
        // tries again.
        if (!(readl(s.pipe[p].ctrl) & CTRL_NAK))
            in.in_pending = 0;
    }
    writel(r.ctrl, readl(r.ctrl) | CTRL_CNAK);
}

// The byte count is the low 16 bits of the status word, valid only once the DMA has marked the
// descriptor done. Until then the result is 0xffffffff, which callers must not take for a length.
uint32_t _get_last_desc(unsigned pipe)
{
    const uint32_t status = udc_desc_word(udc_pipe(pipe).last, 0);
    if ((status & DESC_BS_MASK) != DESC_DMA_DONE) {
        printk("[Warning] _get_last_desc() : desc->status = 0x%X.", status);
        return 0xffffffffu;
    }
    return status & 0xffff;
}

uint32_t udc_rx_received(unsigned pipe)
{
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    if (!r.ring || r.last == r.head)
        return _get_last_desc(pipe);
    // A chain: the DMA fills one descriptor a packet and closes it at the last descriptor or at a
    // short packet, marking the closing one last.
    uint32_t total = 0;
    for (uint32_t d = r.ring, i = 0; i < r.ring_size; ++i, d += 16) {
        const uint32_t status = udc_desc_word(d, 0);
        if ((status & DESC_BS_MASK) != DESC_DMA_DONE)
            return 0xffffffffu;
        // Two packets of 512 and 100 bytes, the second marked last, total 612. An unfinished
        // descriptor met before the closing one makes the whole result 0xffffffff, not a partial
        // sum.
        total += status & 0xffff;
        if ((status & DESC_LAST) || d == r.last)
            return total;
    }
    return total;
}

// Rewrites only the descriptors; r.last and the controller's descriptor pointer stay as they were.
void udc_reset_out_ring(unsigned pipe)
{
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    for (uint32_t i = 0; i < r.ring_size; ++i)
        udc_set_desc(r.ring + 16 * i, 0xc8000000u, 0xffffffffu, 0xffffffffu, 0);
    dcache_clean_inv_all();
}

void udc_rx_dma_enable(unsigned pipe)
{
    st().rx_dma_mask |= 1u << (pipe & 7);
    set_bits(DEV_CTRL, DCTL_RDE);
}

// Drops only the pipe's bit in the software mask. DCTL_RDE is shared by the OUT pipes and is not
// touched here.
void udc_rx_dma_disable(unsigned pipe) { st().rx_dma_mask &= ~(1u << (pipe & 7)); }

void _flush_fifo(unsigned pipe, int wait)
{
    state_t& s = st();
    udc_pipe_regs_t& r = s.pipe[pipe & 7];
    if (is_in(pipe)) {
        if (wait && r.last) {
            // Repeats the flush until the DMA marks the last descriptor done, giving up silently
            // at the poll limit. A descriptor already done gets no flush at all.
            for (uint32_t i = 0; i < TX_BUSY_POLLS && (udc_desc_word(r.last, 0) & DESC_BS_MASK) != DESC_DMA_DONE; ++i)
                set_bits(r.ctrl, CTRL_FLUSH);
            return;
        }
        if (!r.last)
            printk("[Warning] _flush_fifo(): no last desc available.");
        set_bits(r.ctrl, CTRL_FLUSH);
        return;
    }
    if (!udc_rx_fifo_empty()) {
        // An OUT pipe is not flushed, only reported. The message goes out once per arming, while
        // the log line is printed each time.
        if (s.rx_report_armed) {
            s.rx_report_armed = 0;
            udc_hmsg(USB_HMSG_RX_NOT_EMPTY);
        }
        printk("[USB] _flush_fifo: RX not empty");
    }
}

void _stall_endpoint(unsigned pipe)
{
    udc_pipe_regs_t& r = udc_pipe(pipe);
    if (is_in(pipe)) {
        set_bits(r.ctrl, CTRL_STALL | CTRL_FLUSH);
    } else {
        uint32_t i = 0;
        // Data already received gets a chance to drain before the OUT pipe stalls; after a timeout
        // the stall is set anyway.
        for (; i < STALL_POLLS && !udc_rx_fifo_empty(); ++i) {
        }
        if (i == STALL_POLLS)
            printk("[USB] _stall_endpoint: failed");
        set_bits(r.ctrl, CTRL_STALL);
    }
    // The delay suspends the calling task, so this must run in task context, not in an interrupt
    // handler.
    dly_tsk(1);
}

void udc_clear_stall(unsigned pipe)
{
    udc_pipe_regs_t& r = udc_pipe(pipe);
    if (st().special)
        set_bits(r.ctrl, CTRL_CNAK);
    clear_bits(r.ctrl, CTRL_STALL);
}

// Returns 0xff for a bad index or operation or an endpoint without a pipe, else 0, even when a
// transfer start was refused. Operations 0, 1 and 7 are accepted and do nothing.
int udc_ep_control(unsigned index, int op)
{
    if (index > 7 || op < 0 || op > 7)
        return 0xff;
    const udc_ep_cfg_t& e = udc_ep(index);
    if (e.pipe == UDC_NO_PIPE)
        return 0xff;
    const unsigned pipe = e.pipe;
    switch (op) {
    case 2: _flush_fifo(pipe, 0); break;
    case 3: _stall_endpoint(pipe); break;
    case 4: udc_clear_stall(pipe); break;
    case 5:
        // The zero-length packet is left in the FIFO for the host's IN token: a flush behind it
        // would take it away again.
        udc_tx_start(pipe | 1, udc_pipe(pipe | 1).data, 0);
        break;
    // Clearing the low bit picks the OUT pipe of the pair, so 3 becomes 2, just as setting it in
    // operation 5 picks the IN pipe.
    case 6: udc_rx_start(pipe & ~1u, udc_pipe(pipe & ~1u).data, 0); break;
    default: break;
    }
    return 0;
}
