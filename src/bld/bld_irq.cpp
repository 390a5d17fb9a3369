// The bootloader's IRQ dispatch and interrupt-controller functions. Of the device sources only
// the first pending one is served per entry; a line still pending enters again at once.
#include "src/bld/bld_irq.h"

#include "sim/cpu/cpu.h"
#include "sim/soc/regs.h"
#include "src/bld/bld_usb.h"

namespace {

constexpr uint32_t VIC = 0x60003000;
enum : uint32_t {
    VIC_STATUS = 0x00,
    VIC_ENABLE = 0x10,
    VIC_DISABLE = 0x14,
    VIC_SENSE = 0x24,
    VIC_BOTH = 0x28,
    VIC_EVENT = 0x2c,
    VIC_EDGE_CLR = 0x38,
};

struct irq_source {
    unsigned line;
    void (*serve)();
};
// In the order the handler tests them.
constexpr irq_source SOURCES[] = {
    {4, bld_udc_isr},
};

void set_bit(uint32_t reg, uint32_t bit, bool on)
{
    const uint32_t v = readl(VIC + reg);
    writel(VIC + reg, on ? v | bit : v & ~bit);
}

} // namespace

void bld_vic_set_type(unsigned line, int type)
{
    if (line > 31)
        return;
    // Sense, both edges, event per type. The high level (4) is the line held up by the device
    // until its cause is cleared, as the controller senses a level at the event's polarity.
    struct trig {
        bool sense, both, event;
    };
    constexpr trig TYPES[] = {{false, false, true}, {false, false, false}, {false, true, false},
                              {true, false, false}, {true, false, true}};
    if (type < 0 || type > 4)
        return;
    const uint32_t bit = 1u << line;
    set_bit(VIC_SENSE, bit, TYPES[type].sense);
    set_bit(VIC_BOTH, bit, TYPES[type].both);
    set_bit(VIC_EVENT, bit, TYPES[type].event);
}

void bld_vic_enable(unsigned line)
{
    if (line <= 31)
        writel(VIC + VIC_ENABLE, 1u << line);
}

void bld_vic_disable(unsigned line)
{
    if (line <= 31)
        writel(VIC + VIC_DISABLE, 1u << line);
}

void bld_vic_clear(unsigned line)
{
    if (line <= 31)
        writel(VIC + VIC_EDGE_CLR, 1u << line);
}

void bld_irq_handler()
{
    const uint32_t pending = readl(VIC + VIC_STATUS);
    for (const irq_source& s : SOURCES) {
        if (pending & (1u << s.line)) {
            s.serve();
            return;
        }
    }
}

bld_irq_scope::bld_irq_scope() : saved_cpsr_(cpu_cpsr_read())
{
    cpu_set_vector(CPU_VEC_IRQ, bld_irq_handler);
    cpu_cpsr_write(saved_cpsr_ & ~CPSR_I);
}

bld_irq_scope::~bld_irq_scope()
{
    cpu_cpsr_write(cpu_cpsr_read() | CPSR_I);
    cpu_set_vector(CPU_VEC_IRQ, nullptr);
    cpu_cpsr_write(saved_cpsr_);
}
