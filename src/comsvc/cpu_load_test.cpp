#include "src/comsvc/cpu_load.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"

namespace cpu_load_test {

// Holds the CPU for ms of simulated time, polling a register as a driver's busy loop does.
void busy_ms(uint32_t ms)
{
    const sim::sim_time end = sim::clock_now() + ms * sim::MS;
    while (sim::clock_now() < end)
        (void)readl(0x7000b010u);
}

// The dispatcher calls the hook on every switch: each task is charged the time it held the CPU,
// and the idle CPU is charged to no task.
TEST(CpuLoad, TheDispatcherChargesEachTaskItsOwnTime)
{
    sim::run_in_task([] {
        cpu_load_init();
        dly_tsk(1);  // a stamp of 0 means "not charging"
        T_CTSK worker{.tskatr = TA_ACT, .exinf = 0, .task = [](VP_INT) {
                          busy_ms(7);
                          dly_tsk(3);
                          busy_ms(4);
                      },
                      .itskpri = 10, .stksz = 4096, .stk = nullptr};
        const ID id = acre_tsk(&worker);  // runs at once: higher priority
        ASSERT_GT(id, 0);
        busy_ms(2);
        dly_tsk(30);  // the worker's second run, then idle
        uint32_t ms = 0;
        EXPECT_EQ(cpu_load_task_ms(uint32_t(id), &ms), 0);
        EXPECT_NEAR(double(ms), 11.0, 1.0) << "7 + 4 ms busy";
        EXPECT_EQ(cpu_load_task_ms(sim::HARNESS_TSKID, &ms), 0);
        EXPECT_NEAR(double(ms), 2.0, 1.0) << "idle time is no task's";
    });
}

// The hooks are driven by hand here, the way the dispatcher and the IRQ entry call them; the
// dispatcher's own calls are switched off so that only these count.
TEST(CpuLoad, TasksAreChargedBetweenSwitches)
{
    sim::run_in_task([] {
        cpu_load_init();
        vdef_dsphook(nullptr);
        dly_tsk(10);  // a stamp of 0 means "not charging"
        cpu_load_task_switch(3, 0);
        dly_tsk(40);
        cpu_load_task_switch(4, 3);
        dly_tsk(7);
        cpu_load_task_switch(3, 4);
        dly_tsk(5);
        cpu_load_task_switch(4, 3);
        uint32_t ms = 0;
        EXPECT_EQ(cpu_load_task_ms(3, &ms), 0);
        EXPECT_EQ(ms, 45u);
        EXPECT_EQ(cpu_load_task_ms(4, &ms), 0);
        EXPECT_EQ(ms, 7u);
        cpu_load_snapshot();
        cpu_load_reset();
        EXPECT_EQ(cpu_load_task_ms(3, &ms), 0);
        EXPECT_EQ(ms, 0u);
        EXPECT_EQ(cpu_load_task_ms_snap(3, &ms), 0);
        EXPECT_EQ(ms, 45u);
        EXPECT_EQ(cpu_load_task_ms(0, &ms), -1);
        EXPECT_EQ(cpu_load_task_ms(CPU_LOAD_TASKS + 1, &ms), -1);
    });
}

TEST(CpuLoad, InterruptLines)
{
    sim::run_in_task([] {
        cpu_load_init();
        vdef_dsphook(nullptr);
        dly_tsk(1);
        cpu_load_task_switch(2, 0);
        // The system timers' lines are never counted.
        for (uint32_t line : {12u, 13u, 14u}) {
            cpu_load_irq_enter(line);
            cpu_load_irq_exit(line);
            EXPECT_EQ(cpu_load_irq_hits(line), 0u) << line;
        }
        cpu_load_irq_enter(20);
        dly_tsk(5);  // stands for a handler that runs 5 ms
        cpu_load_irq_exit(20);
        EXPECT_EQ(cpu_load_irq_hits(20), 1u);
        uint32_t ms = 0;
        EXPECT_EQ(cpu_load_irq_ms(20, &ms), 0);
        EXPECT_NEAR(double(ms), 5.0, 1.0) << "at a peripheral clock of " << rct_get_periph_freq();
        // The task is not charged while the handler runs.
        dly_tsk(3);
        cpu_load_task_switch(5, 2);
        EXPECT_EQ(cpu_load_task_ms(2, &ms), 0);
        EXPECT_EQ(ms, 3u);
        EXPECT_EQ(cpu_load_irq_ms(CPU_LOAD_IRQ_LINES, &ms), -1);
        EXPECT_EQ(cpu_load_irq_hits(CPU_LOAD_IRQ_LINES), 0u);
        cpu_load_snapshot();
        EXPECT_EQ(cpu_load_irq_hits_snap(20), 1u);
        EXPECT_EQ(cpu_load_irq_ms_snap(20, &ms), 0);
    });
}

} // namespace cpu_load_test
