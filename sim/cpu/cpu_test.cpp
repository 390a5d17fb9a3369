// The processor under the firmware: interrupts taken at dispatch points as the I bit and the
// CPU lock allow, pre-emption by the task a handler wakes, waiting for an interrupt, and CPU
// exceptions (raised, or from host faults) entering their vectors.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/bus.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"

namespace cpu_test {

std::vector<std::string>& g_log = sim::harness_log();
using sim::harness_note;
using sim::harness_task;

cpu_exc_frame g_frame;
volatile uintptr_t g_bad_addr = 0; // opaque to the compiler
int g_abort_entries;

TEST(cpu, host_fault_enters_the_abort_vector)
{
    g_abort_entries = 0;
    sim::harness_options opt;
    opt.allow_halt = true;
    cpu_set_vector(CPU_VEC_ABORT, [] {
        g_abort_entries++;
        g_frame = *cpu_exc_frame_get();
        EXPECT_EQ(cpu_cpsr_read() & CPSR_MODE_MASK, CPSR_MODE_ABT);
        cpu_halt(43, "abort");
    });
    int status = sim::run_in_task(
        [] {
            *reinterpret_cast<volatile int*>(g_bad_addr + 16) = 1;
        },
        opt);
    EXPECT_EQ(status, 43);
    EXPECT_EQ(g_abort_entries, 1);
    EXPECT_EQ(g_frame.host_addr, 16u);
    EXPECT_EQ(g_frame.cpsr & CPSR_MODE_MASK, CPSR_MODE_SYS);
    // The vectors belong to the machine that stopped.
    EXPECT_EQ(sim::run_in_task([] {}), 0);
}

TEST(cpu, host_fault_without_a_vector_dumps_and_halts)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            *reinterpret_cast<volatile int*>(g_bad_addr + 8) = 1; // not null: that is UB the sanitizer stops
        },
        opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_EXCEPTION);
}

TEST(cpu, interrupts_wait_for_the_i_bit_and_the_cpu_lock)
{
    g_log.clear();
    sim::run_in_task([] {
        T_DINH dinh{.inhatr = TA_HLNG, .inthdr = [] {
                        harness_note(std::string("irq ctx=") + std::to_string(sns_ctx()));
                        sim::harness_soc().lower(5);
                        clr_int(5);
                    }};
        def_inh(5, &dinh);
        writel(0x60003024, readl(0x60003024) | (1u << 5)); // level sensed
        writel(0x6000302c, readl(0x6000302c) | (1u << 5)); // high
        ena_int(5);
        uint32_t cpsr = cpu_cpsr_read();
        cpu_cpsr_write(cpsr | CPSR_I);
        sim::harness_soc().raise(5);
        harness_note("masked");
        cpu_cpsr_write(cpsr); // taken here
        harness_note("unmasked");
        loc_cpu();
        sim::harness_soc().raise(5);
        harness_note("locked");
        unl_cpu(); // taken here
        harness_note("unlocked");
        T_VINTSTAT st{};
        vref_intstat(5, &st);
        EXPECT_EQ(st.count, 2u);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 masked", "0 irq ctx=1", "0 unmasked", "0 locked", "0 irq ctx=1",
                                               "0 unlocked"}));
}

// A task of priority 3 that sleeps until the handler of interrupt line L wakes it; the line is
// level-sensed, active high, and enabled.
template <unsigned L>
void wake_high_task_on_line()
{
    static ID high;
    high = harness_task(3, [](VP_INT) {
        slp_tsk();
        harness_note("high woke");
    });
    T_DINH dinh{.inhatr = TA_HLNG, .inthdr = [] {
                    sim::harness_soc().lower(L);
                    iwup_tsk(high);
                    harness_note("handler");
                }};
    def_inh(L, &dinh);
    writel(0x60003024, readl(0x60003024) | (1u << L));
    writel(0x6000302c, readl(0x6000302c) | (1u << L));
    ena_int(L);
}

TEST(cpu, handler_wakes_a_higher_task_which_preempts_at_once)
{
    g_log.clear();
    sim::run_in_task([] {
        wake_high_task_on_line<6>();
        sim::clock_in(2 * sim::MS + 5, [] { sim::harness_soc().raise(6); });
        // Busy on registers: the event falls due during a read and is taken at that read.
        while (sim::clock_now() < 3 * sim::MS)
            readl(0x60003010);
        harness_note("body");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"2 handler", "2 high woke", "3 body"}));
}

// An interrupt that an event raises during a read's own cost is taken at that read, before the
// read returns, and a task it wakes pre-empts there too: a poll does not run one access late.
TEST(cpu, an_event_during_a_read_is_taken_at_that_read)
{
    g_log.clear();
    sim::run_in_task([] {
        wake_high_task_on_line<7>();
        dly_tsk(1);
        sim::clock_in(sim::BUS_READ_COST / 2, [] { sim::harness_soc().raise(7); });
        readl(0x60003010);
        harness_note("read returned");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"1 handler", "1 high woke", "1 read returned"}));
}

TEST(cpu, wait_for_interrupt_lets_time_move)
{
    sim::run_in_task([] {
        static bool fired;
        fired = false;
        sim::clock_at(7 * sim::MS + 3, [] { fired = true; });
        uint32_t cpsr = cpu_cpsr_read();
        cpu_cpsr_write(cpsr | CPSR_I); // the ticks stay pending: time still moves
        while (!fired)
            cpu_wait_for_interrupt();
        EXPECT_EQ(sim::clock_now(), 7 * sim::MS + 3);
        cpu_cpsr_write(cpsr);
        SYSTIM t{};
        get_tim(&t);
        EXPECT_EQ(systim_to_ms(t), 1u); // the pending edge was one interrupt
    });
}

int g_undef_entries;

TEST(cpu, raise_and_division_trap_take_their_vectors)
{
    g_undef_entries = 0;
    cpu_set_vector(CPU_VEC_SWI, [] { harness_note("swi"); });
    cpu_set_vector(CPU_VEC_UNDEF, [] {
        g_undef_entries++;
        cpu_halt(44, "undef");
    });
    g_log.clear();
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            cpu_raise(CPU_VEC_SWI); // returns when the entry does
            harness_note("after swi");
            raise(SIGFPE); // as a host division by zero would (without the undefined behaviour)
        },
        opt);
    EXPECT_EQ(status, 44);
    EXPECT_EQ(g_undef_entries, 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 swi", "0 after swi"}));
}

} // namespace cpu_test
