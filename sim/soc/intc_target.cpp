// The interrupt controller as a kernel reaches it when no firmware driver hands it over: the
// controller's and the GPIO banks' registers, as the models define them. Lines 0-31 are the
// controller's, 32-127 the pins of the three banks.
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"

#include <bit>

namespace sim {
namespace {

struct line_bit {
    uint32_t bank_base; // 0: the controller
    uint32_t bit;
};

line_bit locate(UINT line)
{
    if (line < 32)
        return {0, 1u << line};
    return {GPIO_BANK_BASE[(line - 32) / 32], 1u << (line % 32)};
}

void disable_line(UINT line)
{
    const line_bit l = locate(line);
    if (l.bank_base == 0) {
        // This register acts only on bits written as 1, so no read is needed; the GPIO enable
        // below holds the whole set and must be read, changed and written back.
        writel(INTC_BASE + INTC_ENABLE_CLR, l.bit);
        return;
    }
    writel(l.bank_base + GPIO_IRQ_ENABLE, readl(l.bank_base + GPIO_IRQ_ENABLE) & ~l.bit);
    // A pin also has its latched interrupt cleared, once it is masked; a controller line keeps its
    // latched edge.
    writel(l.bank_base + GPIO_IRQ_CLEAR, l.bit);
}

void enable_line(UINT line)
{
    const line_bit l = locate(line);
    if (l.bank_base == 0)
        writel(INTC_BASE + INTC_ENABLE, l.bit);
    else
        writel(l.bank_base + GPIO_IRQ_ENABLE, readl(l.bank_base + GPIO_IRQ_ENABLE) | l.bit);
}

int clear_line(UINT line)
{
    const line_bit l = locate(line);
    writel(l.bank_base == 0 ? INTC_BASE + INTC_EDGE_CLR : l.bank_base + GPIO_IRQ_CLEAR, l.bit);
    return 0;
}

// countr_zero(0) would return 32, which could pass for a line number, hence the separate -1.
int lowest(uint32_t v) { return v ? std::countr_zero(v) : -1; }

int pending_line()
{
    const int bit = lowest(readl(INTC_BASE + INTC_STATUS));
    if (bit < 0)
        return -1;
    for (unsigned b = 0; b < GPIO_BANKS; b++) {
        if (unsigned(bit) == GPIO_SUMMARY_LINE[b]) {
            // The summary line tells only which bank is pending, so the bank is asked for the pin:
            // pin 5 of bank 2 becomes 32 + 64 + 5 = 101.
            const int pin = lowest(readl(GPIO_BANK_BASE[b] + GPIO_MASKED_STATUS));
            return pin < 0 ? -1 : int(32 + 32 * b) + pin;
        }
    }
    return bit;
}

UW enabled_set() { return readl(INTC_BASE + INTC_ENABLE); }
UW zero() { return 0; }
// 1 bits turn lines off here and on in unmask_set(); 0 bits change nothing.
void mask_set(UW mask) { writel(INTC_BASE + INTC_ENABLE_CLR, mask); }
void unmask_set(UW mask) { writel(INTC_BASE + INTC_ENABLE, mask); }
void nothing() {}

constexpr T_KMSKHOOK mask_hooks = {
    .get_enable_mask = enabled_set,
    .zero = zero,
    .disable_mask = mask_set,
    .nop1 = nothing,
    .enable_mask = unmask_set,
    .nop2 = nothing,
};

} // namespace

const T_KINTCTL soc_intctl = {
    .mskhook = &mask_hooks,
    .disable_line = disable_line,
    .enable_line = enable_line,
    .clear_line = clear_line,
    .pending_line = pending_line,
};

} // namespace sim
