/*
 * Runs the GPIO driver on a simulated chip and compares its effect both in the raw registers and
 * in the pin state the simulator reports. Test bodies run inside a simulated task and begin with
 * start_up, which prepares the IRQ manager and then the pins. The interrupt tests register a
 * handler, change an input from outside, wait a tick with dly_tsk and then look at globals the
 * handler wrote, so those globals are reset before the stimulus.
 */
#include "src/peripheral/gpio/gpio.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/gpio.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/cpu_support.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace gpio_test {

// Written out here instead of asked from gpio_bank_base, so a wrong address in the driver's table
// makes a test fail.
constexpr uint32_t BANK[3] = {0x70009000, 0x7000a000, 0x7000e000};

// The driver start-up on a fresh machine (the controller is reset; the harness's kernel tick keeps
// line 12 enabled).
void start_up()
{
    // gpio_init requests and enables its summary lines through the IRQ manager, so the manager is
    // set up first.
    irq_manager_init();
    gpio_init();
}

TEST(gpio, start_up_values_and_summary_lines)
{
    sim::run_in_task([] {
        start_up();
        struct Reg {
            uint32_t addr, value;
        };
        // Offsets 0x2c, 0x18, 0x04 and 0x28 are enable, function, direction and mask. The data
        // register is not compared here; its start-up value is checked through the output pins
        // below.
        const Reg regs[] = {
            {BANK[0] + 0x2c, 1}, {BANK[0] + 0x18, 0xffffffff}, {BANK[0] + 0x04, 0}, {BANK[0] + 0x28, 0xffffffff},
            {BANK[1] + 0x2c, 1}, {BANK[1] + 0x18, 0xfbfd9fff}, {BANK[1] + 0x04, 0xfbffffff}, {BANK[1] + 0x28, 0x04026000},
            {BANK[2] + 0x2c, 1}, {BANK[2] + 0x18, 0xfffffffe}, {BANK[2] + 0x04, 0xfffffffe}, {BANK[2] + 0x28, 1},
        };
        for (const Reg& r : regs)
            EXPECT_EQ(readl(r.addr), r.value) << std::hex << r.addr;
        // The software pins of the second bank: 45 and 46 high, 49 low, 58 an input.
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(45));
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(46));
        EXPECT_TRUE(sim::harness_soc().gpio_is_output(49));
        EXPECT_FALSE(sim::harness_soc().gpio_get_output(49));
        EXPECT_FALSE(sim::harness_soc().gpio_is_output(58));
        // Pin 64 is bit 0 of the third bank, the one bit that 0xfffffffe leaves clear in both
        // function and direction.
        EXPECT_FALSE(sim::harness_soc().gpio_is_output(64));
        for (unsigned line : {10u, 11u, 30u}) {
            irq_line_t l = irq_line_get(line);
            EXPECT_EQ(l.count, 1u) << line;
            EXPECT_EQ(l.shared, 1u) << line;
            EXPECT_EQ(l.handlers[0].mask_while_running, 1u) << line;
            EXPECT_EQ(l.handlers[0].enabled, 1u) << line;
            EXPECT_EQ((readl(0x60003010) >> line) & 1, 1u) << line << " enabled at the controller";
            // Level sensing here and the high polarity on the next line together make up the
            // VIC_TRIG_HIGH setting that gpio_init asks for.
            EXPECT_EQ((readl(0x60003024) >> line) & 1, 1u) << line << " level sensed";
            EXPECT_EQ((readl(0x6000302c) >> line) & 1, 1u) << line << " high";
        }
        EXPECT_EQ(gpio_get_count(), 81);
    });
}

TEST(gpio, config_modes)
{
    sim::run_in_task([] {
        start_up();
        struct Case {
            unsigned pin;
            int mode;
            bool hw, output;
        };
        // The rows run in order and build on each other. The hardware row for pin 3 expects an
        // output because the row before it, mode 5, left the direction bit set.
        const Case cases[] = {
            {3, GPIO_MODE_OUTPUT, false, true}, {3, GPIO_MODE_INPUT, false, false},
            {3, 5, false, true}, // any other mode acts as an output
            {3, GPIO_MODE_HW, true, true},      // direction kept, function selected
            {70, -1, false, true},              {95, GPIO_MODE_INPUT, false, false},
        };
        for (const Case& c : cases) {
            gpio_config(c.pin, c.mode);
            // Pin 70 gives bit 6 of the bank at index 2, and pin 95 gives bit 31 of the same bank.
            uint32_t bit = 1u << (c.pin % 32);
            uint32_t base = BANK[c.pin / 32];
            EXPECT_EQ((readl(base + 0x18) & bit) != 0, c.hw) << c.pin << " mode " << c.mode;
            EXPECT_EQ((readl(base + 0x04) & bit) != 0, c.output) << c.pin << " mode " << c.mode;
            EXPECT_NE(readl(base + 0x28) & bit, 0u) << "mask bit left set";
            // 9 is neither 0 nor 1, so a variable the call failed to write would not match.
            uint8_t is_hw = 9, level = 9;
            EXPECT_EQ(gpio_get_config(c.pin, &is_hw, &level), 0);
            EXPECT_EQ(is_hw, c.hw ? 1 : 0);
        }
        gpio_config(96, GPIO_MODE_OUTPUT); // ignored
    });
}

TEST(gpio, drive_and_read_pins)
{
    sim::run_in_task([] {
        start_up();
        gpio_config(7, GPIO_MODE_OUTPUT);
        gpio_set(7);
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(7));
        uint16_t level = 9;
        gpio_get(7, &level);
        EXPECT_EQ(level, 1);
        gpio_clr(7);
        EXPECT_FALSE(sim::harness_soc().gpio_get_output(7));
        gpio_get(7, &level);
        EXPECT_EQ(level, 0);

        gpio_config(40, GPIO_MODE_INPUT);
        // The level is driven from outside the chip, yet gpio_get reads it from the same data
        // register that it uses for outputs.
        sim::harness_soc().gpio_set_input(40, true);
        gpio_get(40, &level);
        EXPECT_EQ(level, 1);
        EXPECT_EQ(readl(0x7000a000) & (1u << 8), 1u << 8) << "pin 40 is bit 8 of the second bank";
        EXPECT_EQ(gpio_irq_line(40), 72u);
        EXPECT_EQ(gpio_bank_base(40), 0x7000a000u);
        EXPECT_EQ(gpio_summary_line(40), 11u);

        level = 0x55;
        gpio_get(96, &level);
        EXPECT_EQ(level, 0x55) << "pin 96 leaves the variable alone";
        gpio_set(96);
        // Passes by returning without a fault: 200 / 32 is 6, far beyond the three table rows, so
        // the range check has to come first.
        gpio_clr(200);
    });
}

// Pin 5 of the second bank (pin 37): its edge reaches the driver's handler as line 69, through
// the bank's summary on controller line 11 and the processor's IRQ entry.
std::vector<unsigned> pin_lines;
// The argument is the line number given at registration, so the handler can both record the line
// and acknowledge it.
void pin_isr(uintptr_t arg)
{
    pin_lines.push_back(unsigned(arg));
    irq_ack(unsigned(arg), pin_isr);
}

TEST(gpio, pin_interrupt_is_delivered_as_its_own_line)
{
    sim::run_in_task([] {
        // The processor has to enter irq_entry on an interrupt before any handler registered with
        // the manager can be reached.
        cpu_set_vector(CPU_VEC_IRQ, irq_entry);
        start_up();
        pin_lines.clear();
        gpio_config(37, GPIO_MODE_INPUT);
        vic_set_irq_type(69, VIC_TRIG_RISING);
        // The last 69 is the argument handed to pin_isr, and it equals the line: 32 + 37.
        ASSERT_EQ(irq_request(69, 0, pin_isr, 69), 0);
        irq_enable(69, pin_isr);
        EXPECT_EQ(readl(0x7000a014), 1u << 5);

        sim::harness_soc().gpio_set_input(37, true);
        // Gives the simulated machine a tick in which to deliver the interrupt before the result
        // is checked.
        dly_tsk(1);
        EXPECT_EQ(pin_lines, (std::vector<unsigned>{69}));
        EXPECT_EQ(readl(0x7000a020), 0u) << "acknowledged";
        sim::harness_soc().gpio_set_input(37, false); // falling: not sensed
        dly_tsk(1);
        sim::harness_soc().gpio_set_input(37, true);
        dly_tsk(1);
        EXPECT_EQ(pin_lines, (std::vector<unsigned>{69, 69}));
        EXPECT_EQ(irq_line_get(69).hits_lo, 2u);
        EXPECT_EQ(irq_line_get(11).hits_lo, 0u) << "the summary itself is never dispatched";

        irq_disable(69, pin_isr);
        EXPECT_EQ(readl(0x7000a014), 0u);
        // The pin is still high from the second edge, so it must fall first for the next call to
        // make a real rising edge. With the line disabled that edge adds no entry, and the size
        // stays 2.
        sim::harness_soc().gpio_set_input(37, false);
        sim::harness_soc().gpio_set_input(37, true);
        dly_tsk(1);
        EXPECT_EQ(pin_lines.size(), 2u);
    });
}

// gpio_set from an interrupt handler takes the handler's form of the CPU lock: with the context
// assertion on, a task-only lock call there would stop the machine.
bool set_in_handler_done;
void set_from_isr(uintptr_t)
{
    gpio_set(9);
    set_in_handler_done = true;
    sim::harness_soc().set_line(21, false);
}

TEST(gpio, set_from_an_interrupt_handler)
{
    sim::run_in_task([] {
        start_up();
        vset_ctxassert(TRUE);
        gpio_config(9, GPIO_MODE_OUTPUT);
        // Starts the pin low, so that the high level found at the end comes from the gpio_set in
        // the handler.
        gpio_clr(9);
        vic_set_irq_type(21, VIC_TRIG_HIGH);
        ASSERT_EQ(irq_request(21, 0, set_from_isr, 0), 0);
        irq_enable(21, set_from_isr);
        set_in_handler_done = false;
        sim::harness_soc().set_line(21, true);
        dly_tsk(1);
        EXPECT_TRUE(set_in_handler_done);
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(9));
        // Turns the assertion off again so that it does not stay on after this test.
        vset_ctxassert(FALSE);
    });
}

} // namespace gpio_test
