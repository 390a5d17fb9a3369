/*
 * Splits CPU time between tasks and interrupt lines. A task switch charges the time since the last
 * stamp to the outgoing task and stamps anew; an IRQ entry charges the interrupted task and stops
 * its clock, and the exit restarts it and adds the handler's timer ticks to the line. The hooks
 * write the live record, and readers use either that or a copy taken on request.
 */
#include "src/comsvc/cpu_load.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/rct/sys_timer.h"

namespace {

// Hardware timer 2 runs the interrupt-time measurement: its status register holds the current
// count, counting down.
constexpr uint32_t TIMER_BLOCK = 0x7000b000u;
constexpr uint32_t TIMER2_STATUS = TIMER_BLOCK + 0x10;
constexpr int HW_TIMER_2 = 1;  // the hw_timer calls' id of hardware timer 2

struct task_time_t {
    uint32_t wraps;
    uint32_t ms;
};
struct irq_time_t {
    uint32_t entry_count;
    uint32_t wraps;
    // Handler time in scaled ticks, roughly microseconds; irq_ms corrects the rounding of the
    // scale.
    uint32_t acc;
    uint32_t hits;
};
struct cpu_load_t {
    uint32_t cur_task;
    // Millisecond time from which cur_task is still to be charged; 0 means nothing is being
    // charged.
    uint32_t stamp;
    task_time_t task_time[CPU_LOAD_TASKS];
    irq_time_t irq_time[CPU_LOAD_IRQ_LINES];
    uint32_t tick_scale;
    float ms_scale;
};

cpu_load_t live;
cpu_load_t snap;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
}

bool timer_line(uint32_t line) { return line >= SYS_TIMER1_LINE && line <= SYS_TIMER3_LINE; }

// Adds delta to a 32-bit counter, counting the carry out.
void add_carry(uint32_t* value, uint32_t* wraps, uint32_t delta)
{
    // Unsigned addition wraps, so a sum below the old value means one carry: 0xfffffff0 + 0x20
    // gives 0x10.
    uint32_t sum = *value + delta;
    if (sum < *value)
        (*wraps)++;
    *value = sum;
}

// Charges the running task up to now.
void charge_task(uint32_t now)
{
    if (live.stamp == 0)
        return;
    uint32_t t = live.cur_task;
    // Task IDs start at 1 and the array at 0; the idle ID 0 is dropped here.
    if (t >= 1 && t <= CPU_LOAD_TASKS)
        add_carry(&live.task_time[t - 1].ms, &live.task_time[t - 1].wraps, now - live.stamp);
}

int task_ms(const cpu_load_t& rec, uint32_t task, uint32_t* ms)
{
    if (task < 1 || task > CPU_LOAD_TASKS || !ms)
        return -1;
    *ms = rec.task_time[task - 1].ms;
    return 0;
}

// The dispatcher's hook: the kernel gives task IDs, 0 for the idle CPU.
void dispatch_hook(ID new_task, ID old_task) { cpu_load_task_switch(uint32_t(new_task), uint32_t(old_task)); }

// The result is cut to whole milliseconds: acc 4804 with a scale of 1.0407 is 4.999 and reads as
// 4.
int irq_ms(const cpu_load_t& rec, uint32_t line, uint32_t* ms)
{
    if (line >= CPU_LOAD_IRQ_LINES || !ms)
        return -1;
    *ms = uint32_t(float(rec.irq_time[line].acc) * rec.ms_scale / 1000.0f);
    return 0;
}

} // namespace

void cpu_load_init()
{
    std::memset(&live, 0, sizeof(live));
    const uint32_t mhz = rct_get_periph_freq() / 1000000u;
    // The scale turns timer ticks into (about) microseconds with a shift instead of a division.
    live.tick_scale = mhz ? 1000u / mhz : 0;
    // Makes up for the integer division above: at 24 MHz tick_scale is 41, and ms_scale is 1024 /
    // (24 * 41), about 1.0407. Below 1 MHz or above 1000 MHz both scales are 0 and interrupt times
    // read 0.
    live.ms_scale = live.tick_scale ? (1.0f / float(mhz)) / (float(live.tick_scale) / 1024.0f) : 0.0f;
    hw_timer_set(HW_TIMER_2, 0xffffffffu, 0xffffffffu);
    hw_timer_enable(HW_TIMER_2);
    vdef_dsphook(dispatch_hook);
}

void cpu_load_task_switch(uint32_t new_task, uint32_t old_task)
{
    uint32_t now = now_ms();
    // Must come before cur_task changes, or the time would go to the incoming task.
    charge_task(now);
    live.cur_task = new_task;
    live.stamp = now;
}

void cpu_load_irq_enter(uint32_t line)
{
    if (timer_line(line) || line >= CPU_LOAD_IRQ_LINES)
        return;
    live.irq_time[line].hits++;
    charge_task(now_ms());
    // Cleared after the charge, so handler time is not charged to the interrupted task.
    live.stamp = 0;
    live.irq_time[line].entry_count = readl(TIMER2_STATUS);
}

void cpu_load_irq_exit(uint32_t line)
{
    if (timer_line(line) || line >= CPU_LOAD_IRQ_LINES)
        return;
    live.stamp = now_ms();
    irq_time_t& it = live.irq_time[line];
    const uint32_t delta = it.entry_count - readl(TIMER2_STATUS);  // the timer counts down
    // Widened to 64 bits because ticks times scale can pass 32 bits; the shift divides by 1024. At
    // scale 41, 120000 ticks add 4804.
    add_carry(&it.acc, &it.wraps, uint32_t((uint64_t(delta) * live.tick_scale) >> 10));
}

// The scales are copied too, so snapshot readers convert with the values in force then.
void cpu_load_snapshot() { snap = live; }

void cpu_load_reset()
{
    // cur_task, stamp and the scales are kept, so accounting goes on; time since the last stamp
    // still lands in the cleared record.
    std::memset(live.task_time, 0, sizeof(live.task_time));
    std::memset(live.irq_time, 0, sizeof(live.irq_time));
}

// The running task's current stretch is missing until the next switch or accounted IRQ charges it.
int cpu_load_task_ms(uint32_t task, uint32_t* ms) { return task_ms(live, task, ms); }
int cpu_load_task_ms_snap(uint32_t task, uint32_t* ms) { return task_ms(snap, task, ms); }
int cpu_load_irq_ms(uint32_t line, uint32_t* ms) { return irq_ms(live, line, ms); }
int cpu_load_irq_ms_snap(uint32_t line, uint32_t* ms) { return irq_ms(snap, line, ms); }
uint32_t cpu_load_irq_hits(uint32_t line) { return line < CPU_LOAD_IRQ_LINES ? live.irq_time[line].hits : 0; }
uint32_t cpu_load_irq_hits_snap(uint32_t line) { return line < CPU_LOAD_IRQ_LINES ? snap.irq_time[line].hits : 0; }
