// Interrupt and CPU-exception slots, and interrupt masking at the interrupt controller.
//
// dis_int, ena_int and clr_int program the controller (lines 0-31) or the GPIO bank of a pin
// (lines 32-127) through the register bus, with IRQ and FIQ masked at the processor meanwhile.
#include "sim/kernel/kernel_impl.h"
#include "sim/soc/regs.h"

namespace sim::kern {
namespace {

// Interrupt controller registers (one bit per line 0-31).
constexpr uint32_t INTC_BASE = 0x60003000;
constexpr uint32_t INTC_STATUS = 0x00;
constexpr uint32_t INTC_ENABLE = 0x10;
constexpr uint32_t INTC_ENABLE_CLR = 0x14;
constexpr uint32_t INTC_EDGE_CLR = 0x38;

// GPIO bank interrupt registers (one bit per pin of the bank); lines 32 + 32 * bank + pin.
constexpr uint32_t GPIO_BANK_BASE[3] = {0x70009000, 0x7000a000, 0x7000e000};
constexpr uint32_t GPIO_BANK_SUMMARY_LINE[3] = {10, 11, 30};
constexpr uint32_t GPIO_IRQ_ENABLE = 0x14;
constexpr uint32_t GPIO_MASKED_STATUS = 0x20;
constexpr uint32_t GPIO_IRQ_CLEAR = 0x24;

// Masks IRQ and FIQ at the processor for the life of the guard.
class irq_fiq_mask {
public:
    irq_fiq_mask() : saved_(CPU().cpsr) { CPU().cpsr |= CPSR_I | CPSR_F; }
    ~irq_fiq_mask() { CPU().cpsr = saved_; }
    irq_fiq_mask(const irq_fiq_mask&) = delete;
    irq_fiq_mask& operator=(const irq_fiq_mask&) = delete;

private:
    uint32_t saved_;
};

int lowest_bit(uint32_t v) { return v ? __builtin_ctz(v) : -1; }

} // namespace

// The kernel's own IRQ entry, used while the firmware has installed none: the lowest pending line
// (a GPIO bank's summary line resolved to its pin's line), one line per entry.
void default_irq_entry()
{
    int bit = lowest_bit(readl(INTC_BASE + INTC_STATUS));
    if (bit < 0)
        return;
    int line = bit;
    for (unsigned b = 0; b < 3; b++) {
        if (uint32_t(bit) == GPIO_BANK_SUMMARY_LINE[b]) {
            int pin = lowest_bit(readl(GPIO_BANK_BASE[b] + GPIO_MASKED_STATUS));
            if (pin < 0)
                return;
            line = int(32 + 32 * b) + pin;
        }
    }
    vcall_inh(INHNO(line));
}

} // namespace sim::kern

using namespace sim::kern;

ER def_inh(INHNO inhno, const T_DINH* pk_dinh)
{
    KCALL_INIT();
    if (inhno >= TMAX_INHNO)
        return E_PAR;
    inhcb& h = K().inh[inhno];
    if (!pk_dinh) {
        h.fn = nullptr;
        h.atr = 0;
        return E_OK;
    }
    if (pk_dinh->inhatr & ~TA_ASM)
        return E_RSATR;
    if (!pk_dinh->inthdr)
        return E_PAR;
    h.fn = pk_dinh->inthdr;
    h.atr = pk_dinh->inhatr;
    return E_OK;
}

ER def_exc(EXCNO excno, const T_DEXC* pk_dexc)
{
    KCALL_INIT();
    if (excno >= TMAX_EXCNO)
        return E_PAR;
    if (pk_dexc && (pk_dexc->excatr & ~TA_ASM))
        return E_RSATR;
    K().exc[excno] = pk_dexc ? pk_dexc->exchdr : nullptr;
    return E_OK;
}

ER dis_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    irq_fiq_mask mask;
    if (intno < 32) {
        writel(INTC_BASE + INTC_ENABLE_CLR, 1u << intno);
    } else {
        uint32_t bank = GPIO_BANK_BASE[(intno - 32) / 32];
        uint32_t bit = 1u << ((intno - 32) % 32);
        writel(bank + GPIO_IRQ_ENABLE, readl(bank + GPIO_IRQ_ENABLE) & ~bit);
        writel(bank + GPIO_IRQ_CLEAR, bit);
    }
    return E_OK;
}

ER ena_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    {
        irq_fiq_mask mask;
        if (intno < 32) {
            writel(INTC_BASE + INTC_ENABLE, 1u << intno);
        } else {
            uint32_t bank = GPIO_BANK_BASE[(intno - 32) / 32];
            uint32_t bit = 1u << ((intno - 32) % 32);
            writel(bank + GPIO_IRQ_ENABLE, readl(bank + GPIO_IRQ_ENABLE) | bit);
        }
    }
    // A line enabled while it is requested interrupts at once.
    if (in_task_context())
        cpu_dispatch_point();
    return E_OK;
}

ER clr_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    irq_fiq_mask mask;
    if (intno < 32) {
        writel(INTC_BASE + INTC_EDGE_CLR, 1u << intno);
    } else {
        uint32_t bank = GPIO_BANK_BASE[(intno - 32) / 32];
        writel(bank + GPIO_IRQ_CLEAR, 1u << ((intno - 32) % 32));
    }
    return E_OK;
}

void vcall_inh(INHNO inhno)
{
    kernel& k = K();
    if (inhno >= TMAX_INHNO || !k.running)
        return;
    inhcb& h = k.inh[inhno];
    h.count++;
    if (!h.fn)
        return; // the default handler does nothing
    sim::sim_time t0 = sim::clock_now();
    h.fn();
    h.time += sim::clock_now() - t0;
}

EXC_FP vref_exc(EXCNO excno)
{
    if (excno >= TMAX_EXCNO)
        return nullptr;
    return K().exc[excno];
}

void vcall_exc(EXCNO excno)
{
    kernel& k = K();
    if (excno >= TMAX_EXCNO)
        return;
    EXC_FP fn = k.exc[excno];
    k.intnest++;
    // Outside the kernel's own critical section every controller line is masked around the handler.
    bool mask_lines = !k.cpu_locked && k.running;
    uint32_t saved = 0;
    if (mask_lines) {
        saved = readl(INTC_BASE + INTC_ENABLE);
        writel(INTC_BASE + INTC_ENABLE_CLR, 0xffffffffu);
    }
    if (fn)
        fn();
    if (mask_lines)
        writel(INTC_BASE + INTC_ENABLE, saved);
    k.intnest--;
}
