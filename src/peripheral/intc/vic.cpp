/*
 * Spreads one flat space of 128 lines over the interrupt controller and three GPIO banks. The
 * single-line calls check the range, locate the register block and bit, and then write there. The
 * kernel drives the same functions through two constant tables. The mask hooks and the save and
 * restore pair work on the controller's 32 lines only.
 */
#include "src/peripheral/intc/vic.h"

#include <bit>
#include <iterator>

#include "sim/soc/regs.h"

namespace {

constexpr uint32_t VIC_BASE = 0x60003000u;

enum vic_reg : uint32_t {
    VIC_STATUS = 0x00,
    VIC_SELECT = 0x0c,    // 1 = FIQ
    VIC_ENABLE = 0x10,    // write 1 to enable; reads the enabled set
    VIC_ENABLE_CLR = 0x14,
    VIC_SENSE = 0x24,     // 1 = level
    VIC_BOTH = 0x28,      // 1 = both edges
    VIC_EVENT = 0x2c,     // 1 = rising / high
    VIC_EDGE_CLR = 0x38,
};

// The same trigger registers in each GPIO bank, then its enable, masked status and clear.
enum gpio_irq_reg : uint32_t {
    GPIO_SENSE = 0x08,
    GPIO_BOTH = 0x0c,
    GPIO_EVENT = 0x10,
    GPIO_IRQ_ENABLE = 0x14,
    GPIO_MASKED_STATUS = 0x20,
    GPIO_IRQ_CLEAR = 0x24,
};

constexpr uint32_t gpio_bank_base[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};
// The controller line that summarises each bank's pin interrupts.
constexpr unsigned gpio_summary_line[3] = {10, 11, 30};

// std::countr_zero gives 32 for zero, which would pass for a line number, so an empty word becomes
// -1.
int lowest_bit(uint32_t v) { return v ? std::countr_zero(v) : -1; }

uint32_t vic_rd(vic_reg r) { return readl(VIC_BASE + r); }
void vic_wr(vic_reg r, uint32_t v) { writel(VIC_BASE + r, v); }

// Where a line's bit lives: the controller (base 0) or a GPIO bank, and the bit.
struct line_loc_t {
    uint32_t bank_base; // 0 for the controller
    uint32_t bit;
};
line_loc_t locate(unsigned line)
{
    if (line < VIC_LINES)
        return {0, 1u << line};
    return {gpio_bank_base[line / 32 - 1], 1u << (line % 32)};
}

uint32_t trig_reg(const line_loc_t& l, vic_reg ctrl_reg, gpio_irq_reg bank_reg)
{
    return l.bank_base == 0 ? VIC_BASE + ctrl_reg : l.bank_base + bank_reg;
}

// For registers that hold plain bits, where the other lines' bits must be read and written back.
void set_bit(uint32_t addr, uint32_t bit, bool on)
{
    uint32_t v = readl(addr);
    writel(addr, on ? v | bit : v & ~bit);
}

struct trigger_t {
    bool sense, both, event;
};
// Indexed by the VIC_TRIG_ constants, so the order must match their values 0-4.
constexpr trigger_t triggers[] = {
    {false, false, true},  // rising edge
    {false, false, false}, // falling edge
    {false, true, false},  // both edges
    {true, false, false},  // low level
    {true, false, true},   // high level
};

} // namespace

int vic_check_line(unsigned line) { return line < IRQ_LINES ? 0 : -1; }

void vic_set_irq_type(unsigned line, int type)
{
    if (vic_check_line(line) != 0)
        return;
    line_loc_t l = locate(line);
    uint32_t sense_addr = trig_reg(l, VIC_SENSE, GPIO_SENSE);
    uint32_t both_addr = trig_reg(l, VIC_BOTH, GPIO_BOTH);
    uint32_t event_addr = trig_reg(l, VIC_EVENT, GPIO_EVENT);
    uint32_t sense = readl(sense_addr);
    uint32_t both = readl(both_addr);
    uint32_t event = readl(event_addr);
    // With any other type the values just read are written back unchanged.
    if (type >= 0 && type < static_cast<int>(std::size(triggers))) {
        const trigger_t& t = triggers[type];
        sense = t.sense ? sense | l.bit : sense & ~l.bit;
        both = t.both ? both | l.bit : both & ~l.bit;
        event = t.event ? event | l.bit : event & ~l.bit;
    }
    writel(sense_addr, sense);
    writel(both_addr, both);
    writel(event_addr, event);
}

void vic_enable_irq(unsigned line)
{
    if (vic_check_line(line) != 0)
        return;
    line_loc_t l = locate(line);
    // The controller's enable register acts only on the ones written, so no read is needed; a
    // bank's enable register must keep its other bits.
    if (l.bank_base == 0)
        vic_wr(VIC_ENABLE, l.bit);
    else
        set_bit(l.bank_base + GPIO_IRQ_ENABLE, l.bit, true);
}

void vic_disable_irq(unsigned line)
{
    if (vic_check_line(line) != 0)
        return;
    line_loc_t l = locate(line);
    if (l.bank_base == 0) {
        vic_wr(VIC_ENABLE_CLR, l.bit);
    } else {
        // Masked first and cleared second, so an event latched before the clear does not fire when
        // the line is enabled again.
        set_bit(l.bank_base + GPIO_IRQ_ENABLE, l.bit, false);
        writel(l.bank_base + GPIO_IRQ_CLEAR, l.bit);
    }
}

int vic_clear_irq(unsigned line)
{
    if (vic_check_line(line) != 0)
        return 0;
    line_loc_t l = locate(line);
    if (l.bank_base == 0)
        vic_wr(VIC_EDGE_CLR, l.bit);
    else
        writel(l.bank_base + GPIO_IRQ_CLEAR, l.bit);
    return 0;
}

void vic_init()
{
    vic_wr(VIC_SENSE, 0);
    vic_wr(VIC_EVENT, 0);
    vic_wr(VIC_SELECT, 0);
    vic_wr(VIC_ENABLE_CLR, 0xffffffffu);
    vic_wr(VIC_EDGE_CLR, 0xffffffffu);
}

uint32_t vic_get_enable_mask() { return vic_rd(VIC_ENABLE); }
uint32_t vic_mask_zero() { return 0; }
void vic_disable_mask(uint32_t mask) { vic_wr(VIC_ENABLE_CLR, mask); }
void vic_mask_nop() {}
void vic_enable_mask(uint32_t mask) { vic_wr(VIC_ENABLE, mask); }
void vic_mask_nop2() {}

// C++ requires designated initialisers in declaration order, so the entries must follow the fields
// of T_KMSKHOOK.
const vic_mask_hooks_t vic_mask_hooks = {
    .get_enable_mask = vic_get_enable_mask,
    .zero = vic_mask_zero,
    .disable_mask = vic_disable_mask,
    .nop1 = vic_mask_nop,
    .enable_mask = vic_enable_mask,
    .nop2 = vic_mask_nop2,
};

int vic_pending_line()
{
    const int line = lowest_bit(vic_rd(VIC_STATUS));
    if (line < 0)
        return -1;
    for (unsigned b = 0; b < std::size(gpio_bank_base); b++) {
        if (unsigned(line) == gpio_summary_line[b]) {
            const int pin = lowest_bit(readl(gpio_bank_base[b] + GPIO_MASKED_STATUS));
            // Pin 5 of the second bank gives 32 * 2 + 5 = 69. A summary line with no pin pending
            // gives -1, so the summary line's own number is never returned.
            return pin < 0 ? -1 : int(VIC_LINES * (b + 1)) + pin;
        }
    }
    return line;
}

const T_KINTCTL vic_intctl = {
    .mskhook = &vic_mask_hooks,
    .disable_line = vic_disable_irq,
    .enable_line = vic_enable_irq,
    .clear_line = vic_clear_irq,
    .pending_line = vic_pending_line,
};

int vic_save_and_mask_all(uint32_t saved[2])
{
    saved[0] = vic_rd(VIC_ENABLE);
    saved[1] = 0;
    vic_wr(VIC_ENABLE_CLR, saved[0]);
    return 0;
}

int vic_restore_mask(const uint32_t saved[2])
{
    // Zeros have no effect in this register, so the saved set is added to whatever was enabled
    // since the save and does not replace it.
    vic_wr(VIC_ENABLE, saved[0]);
    return 0;
}
