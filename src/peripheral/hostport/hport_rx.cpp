// Host-port receive: a DMA ring of receive buffers on channel 3 and the task that finds packets
// in them and hands each to the consumer in an output buffer of its own.
//
// Everything in the stream comes from the device on the port, so every length in it is bounded
// here: a packet is only delivered when it fits the consumer's buffer.
#include <cstring>
#include <initializer_list>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/hostport/hport.h"

namespace {

constexpr uint32_t HPORT_RX_FIFO = 0x6000b080u;
constexpr FLGPTN FLG_A_BUFFER = 1u << 0;
constexpr FLGPTN FLG_A_STOP = 1u << 31;
constexpr FLGPTN FLG_B_PACKET = 1u << 0;
constexpr PRI RX_TASK_PRI = 40;
constexpr SIZE RX_TASK_STACK = 1024;
constexpr uint32_t PAYLOAD_FLAG = 0x80000000u;
constexpr uint32_t DESC_BYTES = 64;
constexpr uint32_t REPORT_BYTES = 44;
constexpr uint32_t QUEUE_BYTES = 44;
constexpr uint32_t BUFFER_EXTRA = 40;
constexpr uint32_t MAX_SETUP_BYTES = 64u << 20;
// A consumer that returns no buffers: the task looks again every tick, not in a tight loop.
constexpr RELTIM NO_BUFFER_RETRY_MS = 1;

struct parse_t {
    bool have_buf, in_packet;
    int stage; // 1-4: waiting for sync1, sync2, length low, length high
    uint32_t length, remaining, skip;
    uint32_t* out;
    uint32_t out_words, out_pos;
};

struct hport_rx_t {
    bool initialised, ready;
    ID sem, flg_a, flg_b, task, dtq_in, dtq_out;
    uint32_t size, count, index, stride;
    uint32_t sync1, sync2;
    void* bufs_raw;
    void* desc_raw;
    void* report_raw;
    void* in_raw;
    void* out_raw;
    uint8_t* bufs;
    dma_desc_t* desc;
    uint32_t* report;
    parse_t parse;
    uint32_t packets, dropped;
};
hport_rx_t rx;

void* align8(void* p) { return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t(7)); }

void* rx_alloc(uint64_t bytes, const char* failure)
{
    VP blk = nullptr;
    if (bytes == 0 || bytes > MAX_SETUP_BYTES || get_mpl(MPL_NONCACHED, uint32_t(bytes) + 8, &blk) != E_OK) {
        printk("%s", failure);
        return nullptr;
    }
    return blk;
}

void parse_reset(bool keep_buffer)
{
    const parse_t old = rx.parse;
    rx.parse = parse_t{};
    rx.parse.stage = 1;
    if (keep_buffer && old.have_buf) {
        rx.parse.have_buf = true;
        rx.parse.out = old.out;
    }
}

// A buffer to parse into: from the consumer's free queue; false when a stop request came while
// waiting for one.
bool take_output_buffer()
{
    bool told = false;
    for (;;) {
        VP_INT buf = 0;
        if (prcv_dtq(rx.dtq_in, &buf) == E_OK && buf != 0) {
            rx.parse.have_buf = true;
            rx.parse.out = reinterpret_cast<uint32_t*>(buf);
            rx.parse.out_pos = 0;
            return true;
        }
        if (!told)
            printk("No Enough Space for Parsing Data");
        told = true;
        FLGPTN p = 0;
        if (pol_flg(rx.flg_a, FLG_A_STOP, TWF_ORW, &p) == E_OK) {
            set_flg(rx.flg_a, FLG_A_STOP); // leave it for the task's loop
            return false;
        }
        dly_tsk(NO_BUFFER_RETRY_MS);
    }
}

void deliver()
{
    if (psnd_dtq(rx.dtq_out, reinterpret_cast<VP_INT>(rx.parse.out)) == E_OK) {
        parse_reset(false);
        ++rx.packets;
        set_flg(rx.flg_b, FLG_B_PACKET);
    } else {
        // The consumer's queue is full: this packet is lost, its buffer parses the next one.
        printk("Parsed Data can't be sent out");
        parse_reset(true);
    }
}

void start_packet()
{
    parse_t& ps = rx.parse;
    const uint32_t payload = ps.length & ~PAYLOAD_FLAG;
    uint64_t remaining = HPORT_RX_HEADER_UNITS;
    uint32_t skip = 0;
    if (ps.length & PAYLOAD_FLAG) {
        remaining += payload / 2;
        skip = HPORT_RX_HEADER_UNITS;
    }
    const uint64_t deliver_bytes = (remaining - skip) * 4;
    if (deliver_bytes > rx.size) {
        // The peer's length would run past the consumer's buffer: drop the header and look for
        // the next packet start right away.
        printk("hport_rx: packet of %llu bytes does not fit the %u-byte buffer, dropped",
               static_cast<unsigned long long>(deliver_bytes), rx.size);
        ++rx.dropped;
        parse_reset(true);
        return;
    }
    ps.in_packet = true;
    ps.remaining = uint32_t(remaining);
    ps.skip = skip;
}

bool parse_word(uint32_t w)
{
    parse_t& ps = rx.parse;
    for (;;) {
        if (!ps.have_buf && !take_output_buffer())
            return false;
        if (ps.in_packet && ps.remaining > 0) {
            if (ps.skip > 0)
                --ps.skip;
            else
                ps.out[ps.out_pos++] = w;
            --ps.remaining;
            return true;
        }
        if (ps.in_packet) {
            deliver();
            continue; // the same word again, as a header word
        }
        switch (ps.stage) {
        case 1:
            if (w == rx.sync1)
                ps.stage = 2;
            break;
        case 2: ps.stage = w == rx.sync2 ? 3 : (w == rx.sync1 ? 2 : 1); break;
        case 3:
            ps.length = w & 0xffff;
            ps.stage = 4;
            break;
        default:
            ps.length |= (w & 0xffff) << 16;
            ps.stage = 1;
            start_packet();
            break;
        }
        return true;
    }
}

void rx_restart_state()
{
    for (uint32_t i = 0; i < rx.count; ++i)
        rx.desc[i].ctrl &= ~DMA_CTRL_EOC;
    rx.index = 0;
    parse_reset(false);
    rx.packets = 0;
}

// One receive buffer: the one at index, whose report word shows the engine finished it.
void process_buffers()
{
    while (rx.ready && (rx.report[rx.index] & DMA_REPORT_DESC_DONE)) {
        rx.report[rx.index] = 0;
        const auto* words = reinterpret_cast<const uint32_t*>(rx.bufs + rx.index * rx.stride);
        for (uint32_t i = 0; i < rx.size / 4; ++i)
            if (!parse_word(words[i]))
                return;
        rx.index = (rx.index + 1) & (rx.count - 1);
    }
}

void hport_rx_task(VP_INT)
{
    for (;;) {
        FLGPTN p = 0;
        if (wai_flg(rx.flg_a, FLG_A_BUFFER | FLG_A_STOP, TWF_ORW, &p) != E_OK)
            continue;
        if (p & FLG_A_BUFFER)
            process_buffers();
        FLGPTN stop = 0;
        if ((p & FLG_A_STOP) || pol_flg(rx.flg_a, FLG_A_STOP, TWF_ORW, &stop) == E_OK) {
            if (rx.ready)
                rx_restart_state();
        }
    }
}

} // namespace

void hport_rx_init()
{
    printk("Initialize Host Port Rx Module");
    if (rx.initialised)
        return;
    rx = hport_rx_t{};
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    rx.sem = acre_sem(&csem);
    const T_CFLG cflg{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    rx.flg_a = acre_flg(&cflg);
    rx.flg_b = acre_flg(&cflg);
    parse_reset(false);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = hport_rx_task, .itskpri = RX_TASK_PRI,
                      .stksz = RX_TASK_STACK, .stk = nullptr};
    rx.task = acre_tsk(&ctsk);
    if (rx.task > 0)
        set_task_name(rx.task, "hport_rx_task");
    clr_flg(rx.flg_a, ~(FLG_A_BUFFER | FLG_A_STOP));
    clr_flg(rx.flg_b, ~FLG_B_PACKET);
    rx.initialised = true;
}

int hport_rx_setup(uint32_t size, uint32_t count, uint32_t in_depth, uint32_t out_depth, uint32_t sync)
{
    // A buffer is parsed word by word and the ring index wraps with a mask.
    if (!rx.initialised || rx.ready || size == 0 || size % 4 != 0 || count == 0 || (count & (count - 1)) != 0 ||
        in_depth == 0 || out_depth == 0) {
        printk("Host Port RX Memory initialization Error");
        return -1;
    }
    const uint32_t stride = (size + BUFFER_EXTRA + 7) & ~7u;
    rx.bufs_raw = rx_alloc(uint64_t(stride) * count, "alloc rx_req_bufs for DMA transfer error");
    rx.desc_raw = rx.bufs_raw ? rx_alloc(uint64_t(count) * DESC_BYTES, "alloc rx_req_bufs for DMA descriptor error")
                              : nullptr;
    rx.report_raw = rx.desc_raw ? rx_alloc(uint64_t(count) * REPORT_BYTES,
                                           "alloc rx_rpts_bufs for DMA statur report error")
                                : nullptr;
    rx.in_raw = rx.report_raw ? rx_alloc(uint64_t(in_depth) * QUEUE_BYTES, "alloc Rx input data queue error")
                              : nullptr;
    rx.out_raw = rx.in_raw ? rx_alloc(uint64_t(out_depth) * QUEUE_BYTES, "alloc Rx output data queue error")
                           : nullptr;
    if (rx.out_raw == nullptr) {
        printk("Host Port RX Memory initialization Error");
        hport_rx_free();
        return -1;
    }
    rx.size = size;
    rx.count = count;
    rx.stride = stride;
    rx.sync1 = sync & 0xffff;
    rx.sync2 = sync >> 16;
    rx.bufs = static_cast<uint8_t*>(align8(rx.bufs_raw));
    rx.desc = static_cast<dma_desc_t*>(align8(rx.desc_raw));
    rx.report = static_cast<uint32_t*>(align8(rx.report_raw));
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = HPORT_RX_QUEUE_DEPTH, .dtq = nullptr};
    rx.dtq_in = acre_dtq(&cdtq);
    rx.dtq_out = acre_dtq(&cdtq);
    for (uint32_t i = 0; i < count; ++i) {
        rx.report[i] = 0;
        rx.desc[i] = dma_desc_t{.src = HPORT_RX_FIFO, .dst = dram_phys(rx.bufs + i * stride),
                                .next = dram_phys(&rx.desc[(i + 1) & (count - 1)]),
                                .report = dram_phys(&rx.report[i]), .count = size, .ctrl = HPORT_RX_CTRL};
    }
    rx.index = 0;
    parse_reset(false);
    rx.ready = true;
    dma_start_desc(&rx.desc[0], HPORT_RX_DMA_CHANNEL);
    dma_add_handler(HPORT_RX_DMA_CHANNEL, hport_rx_dma_isr, 0);
    dma_enable_handler(HPORT_RX_DMA_CHANNEL, hport_rx_dma_isr);
    return 0;
}

void hport_rx_enable() { hport_set_rx_bit(); }

void hport_rx_stop()
{
    if (!rx.ready)
        return;
    // The engine reads a descriptor when it starts on it, and the task's index may lag the
    // engine's: marking every descriptor ends the chain within the buffer after the current one.
    for (uint32_t i = 0; i < rx.count; ++i)
        rx.desc[i].ctrl |= DMA_CTRL_EOC;
    // A peer that stops sending would leave the ring's last buffer unfilled for ever.
    if (dma_wait_complete(HPORT_RX_DMA_CHANNEL) != 0) {
        printk("Wait Host Port DMA RX Descriptor Stop TimeOut !!!");
        return;
    }
    hport_clr_rx_bit();
    set_flg(rx.flg_a, FLG_A_STOP);
}

int hport_rx_give_buffer(void* buffer)
{
    if (!rx.ready || buffer == nullptr)
        return E_PAR;
    return psnd_dtq(rx.dtq_in, reinterpret_cast<VP_INT>(buffer));
}

intptr_t hport_rx_get_packet()
{
    VP_INT buf = 0;
    if (!rx.ready || prcv_dtq(rx.dtq_out, &buf) != E_OK)
        return HPORT_RX_NONE;
    return intptr_t(buf);
}

intptr_t hport_rx_wait_packet()
{
    FLGPTN p = 0;
    if (!rx.ready || wai_flg(rx.flg_b, FLG_B_PACKET, TWF_ORW, &p) != E_OK)
        return HPORT_RX_NONE;
    return hport_rx_get_packet();
}

void hport_rx_free()
{
    if (rx.ready) {
        dma_disable_handler(HPORT_RX_DMA_CHANNEL, hport_rx_dma_isr);
        dma_remove_handler(HPORT_RX_DMA_CHANNEL, hport_rx_dma_isr);
        del_dtq(rx.dtq_in);
        del_dtq(rx.dtq_out);
    }
    rx.ready = false;
    for (void** p : {&rx.bufs_raw, &rx.desc_raw, &rx.report_raw, &rx.in_raw, &rx.out_raw}) {
        if (*p)
            rel_mpl(MPL_NONCACHED, *p);
        *p = nullptr;
    }
}

void hport_rx_dma_isr(uintptr_t) { iset_flg(rx.flg_a, FLG_A_BUFFER); }

void hport_rx_shutdown() { rx = hport_rx_t{}; }

uint32_t hport_rx_packets() { return rx.packets; }
uint32_t hport_rx_dropped() { return rx.dropped; }
