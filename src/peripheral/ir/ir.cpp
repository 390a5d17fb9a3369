/*
 * Receives remote control frames: lengths are drained from the hardware FIFO into a ring, the
 * chosen decoder is tried at successive positions, and each code is handed to the registered
 * handlers through the peripheral task. ir_init must run before the enable, disable and handler
 * calls, which otherwise only print a message. ir_isr does all the receiving and runs both from
 * the interrupt and from a cyclic handler, so the two share the ring.
 */
#include "src/peripheral/ir/ir.h"

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"
#include "src/peripheral/ir/ir_ring.h"

namespace {

constexpr uint32_t IR_BASE = 0x70006000u;
constexpr uint32_t IR_CONTROL_REG = IR_BASE + 0x00;
constexpr uint32_t IR_LEVEL_REG = IR_BASE + 0x04;
constexpr uint32_t IR_DATA_REG = IR_BASE + 0x08;

constexpr uint32_t CTL_OVERFLOW = 1u << 3;
constexpr uint32_t CTL_REARM = 0x1000;
constexpr uint32_t CTL_RESET = 0x4000;
constexpr uint32_t CTL_RUN = 0x2000 | 0x100 | 0x80 | 0x04;
constexpr unsigned IR_PIN = 35;
// The line is requested unshared, and it stays masked while ir_isr runs.
constexpr uint32_t IR_IRQ_FLAGS = IRQ_FLAG_MASK | IRQ_FLAG_MARK;

struct ir_state_t {
    bool initialised;
    peri_ir_fn handlers[IR_HANDLERS];
    ir_decoder_fn decoder;
    ID cyc;
};

ir_state_t ir;
ir_ring_t ring;

constexpr const char* NOT_INIT = "IR is not initialized!";

// The added size keeps the difference positive after a wrap: wr 3 and rd 510 give (3 + 512 - 510)
// % 512 = 5. Equal indices mean empty, so at most 511 lengths can be counted.
uint32_t ir_avail() { return (ring.wr + IR_RING_SIZE - ring.rd) % IR_RING_SIZE; }

void ir_restart_capture()
{
    writel(IR_CONTROL_REG, CTL_RESET);
    writel(IR_CONTROL_REG, readl(IR_CONTROL_REG) | CTL_RUN);
}

void ir_cyclic(VP_INT) { ir_isr(0); }

} // namespace

ir_ring_t& ir_ring() { return ring; }

void ir_init()
{
    // A second call must not request the line or create the cyclic handler again.
    if (ir.initialised)
        return;
    rct_set_ir_clk();
    gpio_config(IR_PIN, GPIO_MODE_HW);
    ir = ir_state_t{};
    ring = ir_ring_t{};
    // The decoder and the empty ring must be in place before the line is enabled below, as ir_isr
    // uses both.
    ir.decoder = ir_decoder_for(IR_PROTO_NEC);
    writel(IR_CONTROL_REG, CTL_RESET);
    vic_set_irq_type(IR_IRQ, VIC_TRIG_HIGH);
    irq_request(IR_IRQ, IR_IRQ_FLAGS, ir_isr, 0);
    writel(IR_CONTROL_REG, readl(IR_CONTROL_REG) | CTL_RUN);
    const T_CCYC ccyc{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = ir_cyclic, .cyctim = IR_REDECODE_MS,
                      .cycphs = IR_REDECODE_MS};
    ir.cyc = acre_cyc(&ccyc);
    irq_enable(IR_IRQ, ir_isr);
    ir.initialised = true;
}

void ir_shutdown()
{
    // Resets memory only; the interrupt request and the cyclic handler are not touched.
    ir = ir_state_t{};
    ring = ir_ring_t{};
}

void ir_enable()
{
    if (!ir.initialised) {
        printk(NOT_INIT);
        return;
    }
    ir_restart_capture();
    irq_enable(IR_IRQ, ir_isr);
}

void ir_disable()
{
    if (!ir.initialised) {
        printk(NOT_INIT);
        return;
    }
    irq_disable(IR_IRQ, ir_isr);
}

void ir_add_handler(peri_ir_fn handler)
{
    if (!ir.initialised) {
        printk(NOT_INIT);
        return;
    }
    // Takes the first free slot. When all are taken the handler is dropped silently, and one added
    // twice is called twice for each code.
    for (auto& slot : ir.handlers) {
        if (slot == nullptr) {
            slot = handler;
            return;
        }
    }
}

void ir_remove_handler(peri_ir_fn handler)
{
    if (!ir.initialised) {
        printk(NOT_INIT);
        return;
    }
    // Clears every slot that holds the handler, so one call also undoes repeated additions.
    for (auto& slot : ir.handlers)
        if (slot == handler)
            slot = nullptr;
}

void ir_set_protocol(uint32_t protocol)
{
    if (ir.initialised)
        irq_disable(IR_IRQ, ir_isr);
    else
        printk(NOT_INIT);
    {
        // Disabling the line does not stop the cyclic handler, which also runs ir_isr, so the ring
        // and decoder are changed under the lock.
        ctx_cpu_lock lock;
        ring = ir_ring_t{};
        // An unknown protocol keeps the present decoder, but the ring is still emptied.
        if (ir_decoder_fn d = ir_decoder_for(protocol))
            ir.decoder = d;
    }
    if (ir.initialised) {
        ir_restart_capture();
        irq_enable(IR_IRQ, ir_isr);
    } else {
        printk(NOT_INIT);
    }
}

int ir_skip()
{
    if (ring.rd == ring.wr)
        return -1;
    ring.rd = (ring.rd + 1) % IR_RING_SIZE;
    return 0;
}

int ir_skip_n(unsigned n)
{
    // Lengths skipped before the ring runs empty stay consumed.
    for (unsigned i = 0; i < n; ++i)
        if (ir_skip() < 0)
            return -1;
    return 0;
}

uint16_t ir_peek(unsigned index)
{
    // The index is an absolute ring position, not an offset from the read index.
    index %= IR_RING_SIZE;
    return index == ring.wr ? 0 : ring.len[index];
}

void ir_isr(uintptr_t)
{
    irq_ack(IR_IRQ, ir_isr);
    if (readl(IR_CONTROL_REG) & CTL_OVERFLOW) {
        // After an overflow the FIFO's contents are discarded, and the ring keeps what it already
        // had.
        while (readl(IR_LEVEL_REG) != 0)
            (void)readl(IR_DATA_REG);
        writel(IR_CONTROL_REG, readl(IR_CONTROL_REG) | CTL_REARM);
        return;
    }
    uint32_t n = readl(IR_LEVEL_REG);
    if (n == 0)
        return;
    for (uint32_t i = 0; i < n; ++i) {
        ring.len[ring.wr] = uint16_t(readl(IR_DATA_REG));
        ring.wr = (ring.wr + 1) % IR_RING_SIZE;
    }
    writel(IR_CONTROL_REG, readl(IR_CONTROL_REG) | CTL_REARM);
    if (ir.decoder == nullptr)
        return;
    // Remembers the position after the last decoded frame. The search below moves the read index,
    // and without this a partly received frame would be lost.
    uint32_t keep = ring.rd;
    uint32_t avail = ir_avail();
    while (avail > 0) {
        const uint32_t mark = ring.rd;
        uint32_t code = 0;
        // A repeat frame returns 1 and passes too, so the handlers receive code 0 for it.
        if (ir.decoder(&code) >= 0) {
            for (peri_ir_fn h : ir.handlers)
                if (h != nullptr)
                    peri_task_dispatch_ir(h, code);
            keep = ring.rd;
            avail = ir_avail();
            if (avail == 0)
                break;
            --avail;
        } else {
            // A failed decoder may have consumed several lengths. If it began at 10 and stopped at
            // 14, the index goes back to 10 and the next attempt starts at 11.
            ring.rd = mark;
            if (ir_skip() < 0)
                return;
            --avail;
        }
    }
    // Lengths after the last decoded frame stay: a frame still arriving is decoded later.
    ring.rd = keep;
}
