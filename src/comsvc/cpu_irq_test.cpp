/*
 * Drives simulated controller lines and GPIO pins, and checks which line number the search reports
 * and that the IRQ entry runs the installed handler. The search tests keep IRQ masked, so a raised
 * line stays pending to be looked at. The entry test also raises its line under the mask, then
 * unmasks and delays so that the handler can run.
 */
#include <gtest/gtest.h>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/cpu_load.h"
#include "src/comsvc/cpu_support.h"

namespace cpu_irq_test {

// A controller line as a high-level input, enabled.
void intc_level_line(unsigned line)
{
    writel(sim::INTC_BASE + sim::INTC_SENSE, readl(sim::INTC_BASE + sim::INTC_SENSE) | (1u << line));
    writel(sim::INTC_BASE + sim::INTC_EVENT, readl(sim::INTC_BASE + sim::INTC_EVENT) | (1u << line));
    writel(sim::INTC_BASE + sim::INTC_ENABLE, 1u << line);
}

TEST(irq_find_line, lowest_controller_line_first_and_none_pending)
{
    sim::run_in_task([] {
        cpu_irq_disable(); // look at the lines without taking them
        EXPECT_EQ(irq_find_line(), -1);
        intc_level_line(5);
        intc_level_line(20);
        sim::harness_soc().raise(20);
        EXPECT_EQ(irq_find_line(), 20);
        sim::harness_soc().raise(5);
        EXPECT_EQ(irq_find_line(), 5);
        sim::harness_soc().lower(5);
        sim::harness_soc().lower(20);
        EXPECT_EQ(irq_find_line(), -1);
    });
}

TEST(irq_find_line, gpio_pins_are_lines_32_to_127)
{
    struct pin_case {
        unsigned bank;
        unsigned bit;
        int line;
    };
    // The line is 32 + 32 * bank + bit: bank 1, bit 5 gives 69.
    const pin_case cases[] = {{0, 0, 32}, {0, 31, 63}, {1, 5, 69}, {2, 0, 96}, {2, 31, 127}};
    sim::run_in_task([&] {
        cpu_irq_disable();
        for (const pin_case& c : cases) {
            SCOPED_TRACE(c.line);
            const uint32_t base = sim::GPIO_BANK_BASE[c.bank];
            const unsigned summary = sim::GPIO_SUMMARY_LINE[c.bank];
            // Pins reach the controller through their bank's summary line, but the search must
            // report the pin's line, not the summary.
            intc_level_line(summary);
            writel(base + sim::GPIO_BANK_ENABLE, 1);
            writel(base + sim::GPIO_SENSE, 1u << c.bit);
            writel(base + sim::GPIO_EVENT, 1u << c.bit);
            writel(base + sim::GPIO_IRQ_ENABLE, 1u << c.bit);
            const unsigned pin = 32 * c.bank + c.bit;
            sim::harness_soc().gpio_set_input(pin, true);
            EXPECT_EQ(irq_find_line(), c.line);
            sim::harness_soc().gpio_set_input(pin, false);
            EXPECT_EQ(irq_find_line(), -1);
            // Banks 0 and 2 appear twice in the table, so the pin is switched off before the next
            // case.
            writel(base + sim::GPIO_IRQ_ENABLE, 0);
        }
    });
}

int handled;
void line20_handler()
{
    ++handled;
    // The line is level-triggered: left high, it would raise the IRQ again and handled would pass
    // 1.
    sim::harness_soc().lower(20);
}

TEST(irq_entry, runs_the_slot_handler_of_the_pending_line_once)
{
    sim::run_in_task([] {
        handled = 0;
        cpu_set_vector(CPU_VEC_IRQ, irq_entry);
        cpu_irq_disable();
        const T_DINH dinh{.inhatr = TA_HLNG, .inthdr = line20_handler};
        ASSERT_EQ(def_inh(20, &dinh), E_OK);
        intc_level_line(20);
        sim::harness_soc().raise(20);
        const uint32_t hits = cpu_load_irq_hits(20);
        EXPECT_EQ(handled, 0) << "masked";
        cpu_irq_enable();
        dly_tsk(1);
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(cpu_load_irq_hits(20), hits + 1);
        // irq_entry ends with IRQ masked; that mask must not leak into the interrupted task.
        EXPECT_EQ(cpu_cpsr_read() & CPSR_I, 0u) << "the task's own mask is untouched";
    });
}

} // namespace cpu_irq_test
