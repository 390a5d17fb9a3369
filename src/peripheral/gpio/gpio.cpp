/*
 * Drives 96 pins through three register banks: the pin number divided by 32 picks the bank, the
 * remainder picks the bit. gpio_init loads each bank's start-up values and then enables the banks'
 * summary interrupt lines, so the IRQ manager has to be ready before it runs. Later changes go
 * through set_bit, which rewrites one bit of a register, while reads go straight to the bank's
 * registers.
 */
#include "src/peripheral/gpio/gpio.h"

#include "sim/soc/regs.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

enum gpio_reg : uint32_t {
    GPIO_DATA = 0x00,
    GPIO_DIR = 0x04,       // 1 = output
    GPIO_FUNC = 0x18,      // 1 = hardware function
    GPIO_IRQ_CLEAR = 0x24,
    GPIO_MASK = 0x28,      // 1 = data bit writable
    GPIO_ENABLE = 0x2c,
};

struct gpio_bank_t {
    uint32_t base;
    unsigned summary_line;
    // Start-up values, written in this order.
    uint32_t enable, func, dir, mask, data, irq_clear;
};
// A zero bit in func leaves that pin to software. In the second bank 0xfbfd9fff clears bits 13,
// 14, 17 and 26, which are pins 45, 46, 49 and 58; the mask 0x04026000 opens the same four for
// data writes.
constexpr gpio_bank_t banks[3] = {
    {0x70009000u, 10, 1, 0xffffffffu, 0x00000000u, 0xffffffffu, 0x0000u, 0xffffffffu},
    {0x7000a000u, 11, 1, 0xfbfd9fffu, 0xfbffffffu, 0x04026000u, 0x6000u, 0xffffffffu},
    {0x7000e000u, 30, 1, 0xfffffffeu, 0xfffffffeu, 0x00000001u, 0x0000u, 0xffffffffu},
};

constexpr int GPIO_PIN_COUNT_REPORTED = 81;

uint32_t reg(unsigned pin, gpio_reg r) { return banks[pin / GPIO_PINS_PER_BANK].base + r; }
uint32_t bit(unsigned pin) { return 1u << (pin % GPIO_PINS_PER_BANK); }

// The read and the write are separate bus accesses, so a change made between them would be lost;
// gpio_set and gpio_clr hold the CPU lock around the call. The pin must be below 96, as it indexes
// the bank table unchecked.
void set_bit(unsigned pin, gpio_reg r, bool on)
{
    uint32_t addr = reg(pin, r);
    uint32_t v = readl(addr);
    writel(addr, on ? v | bit(pin) : v & ~bit(pin));
}

// Keeps a summary line enabled at the controller; pins are served on their own lines.
void summary_handler(uintptr_t) {}

} // namespace

uint32_t gpio_bank_base(unsigned pin) { return pin < GPIO_PINS ? banks[pin / GPIO_PINS_PER_BANK].base : 0; }

unsigned gpio_summary_line(unsigned pin)
{
    return pin < GPIO_PINS ? banks[pin / GPIO_PINS_PER_BANK].summary_line : 0;
}

void gpio_config(unsigned pin, int mode)
{
    if (pin >= GPIO_PINS)
        return;
    if (mode == GPIO_MODE_HW) {
        set_bit(pin, GPIO_FUNC, true);
        set_bit(pin, GPIO_MASK, false);
        set_bit(pin, GPIO_MASK, true);
        return;
    }
    set_bit(pin, GPIO_FUNC, false);
    set_bit(pin, GPIO_MASK, true);
    // Hardware mode has already returned and left the direction as it was. Here any nonzero mode,
    // such as 5 or -1, selects output.
    set_bit(pin, GPIO_DIR, mode != GPIO_MODE_INPUT);
    set_bit(pin, GPIO_MASK, true);
}

void gpio_set(unsigned pin)
{
    if (pin >= GPIO_PINS)
        return;
    ctx_cpu_lock lock;
    set_bit(pin, GPIO_DATA, true);
}

void gpio_clr(unsigned pin)
{
    if (pin >= GPIO_PINS)
        return;
    ctx_cpu_lock lock;
    set_bit(pin, GPIO_DATA, false);
}

void gpio_get(unsigned pin, uint16_t* level)
{
    if (pin >= GPIO_PINS || level == nullptr)
        return;
    *level = (readl(reg(pin, GPIO_DATA)) & bit(pin)) ? 1 : 0;
}

// Either pointer may be null to skip that value. The result is 0 for pins out of range too, and
// their outputs are left untouched.
int gpio_get_config(unsigned pin, uint8_t* is_hw, uint8_t* level)
{
    if (pin >= GPIO_PINS)
        return 0;
    if (is_hw)
        *is_hw = (readl(reg(pin, GPIO_FUNC)) & bit(pin)) ? 1 : 0;
    if (level)
        *level = (readl(reg(pin, GPIO_DATA)) & bit(pin)) ? 1 : 0;
    return 0;
}

int gpio_get_count() { return GPIO_PIN_COUNT_REPORTED; }

void gpio_init()
{
    for (const auto& b : banks) {
        writel(b.base + GPIO_ENABLE, b.enable);
        writel(b.base + GPIO_FUNC, b.func);
        writel(b.base + GPIO_DIR, b.dir);
        // The mask comes before the data because it decides which data bits a write can change.
        writel(b.base + GPIO_MASK, b.mask);
        writel(b.base + GPIO_DATA, b.data);
        writel(b.base + GPIO_IRQ_CLEAR, b.irq_clear);
    }
    for (const auto& b : banks) {
        vic_set_irq_type(b.summary_line, VIC_TRIG_HIGH);
        // The same handler is passed to the request and the enable, which ties both calls to one
        // entry on the line.
        irq_request(b.summary_line, IRQ_FLAG_MASK | IRQ_FLAG_SHARED, summary_handler, 0);
        irq_enable(b.summary_line, summary_handler);
    }
}
