/*
 * Programs three down-counting hardware timers: timer 1 drives the kernel's time tick every
 * millisecond, and the other two turn their interrupts into a bit in an event flag that tasks can
 * wait on. sys_timer_init has to run first, since it clears the control register, creates the
 * flags and registers for core clock changes. After such a change the notifier recomputes timer
 * 1's reload.
 */
#include "src/comsvc/rct/sys_timer.h"

#include <initializer_list>

#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/clk/clk_notifier.h"
#include "src/peripheral/intc/vic.h"

namespace {

constexpr uint32_t TMR_BASE = 0x7000b000u;

// Per timer, at 0x00, 0x10 and 0x20: the count (counting down), the reload and two match values.
enum tmr_reg : uint32_t {
    TMR_STATUS = 0x0,
    TMR_RELOAD = 0x4,
    TMR_MATCH1 = 0x8,
    TMR_MATCH2 = 0xc,
};
constexpr uint32_t TMR_CTRL = 0x30;

constexpr uint32_t CTRL_T1_ENABLE = 1u << 0;
constexpr uint32_t CTRL_T1_OVERFLOW_IRQ = 1u << 2;
constexpr uint32_t CTRL_T2_ENABLE = 1u << 4;
constexpr uint32_t CTRL_T3_ENABLE = 1u << 8;
constexpr uint32_t CTRL_T23_IRQ = 0x600;

constexpr int VIC_RISING_EDGE = 0;

// Timers count from 1, so timer 3's reload is at 0x7000b024; a 0 would land below the block.
uint32_t tmr_addr(unsigned timer, tmr_reg r) { return TMR_BASE + (timer - 1) * 0x10 + r; }
void tmr_wr(unsigned timer, tmr_reg r, uint32_t v) { writel(tmr_addr(timer, r), v); }
uint32_t ctrl_rd() { return readl(TMR_BASE + TMR_CTRL); }
void ctrl_wr(uint32_t v) { writel(TMR_BASE + TMR_CTRL, v); }

uint32_t tick_count;
ID timer_flag[2] = {-1, -1}; // timers 2 and 3
uint32_t core_hz_known;

void timer1_handler()
{
    // The line is masked while the tick is handled, and the edge request is cleared before it is
    // unmasked.
    vic_disable_irq(SYS_TIMER1_LINE);
    ++tick_count;
    vic_clear_irq(SYS_TIMER1_LINE);
    isig_tim();
    vic_enable_irq(SYS_TIMER1_LINE);
}

// Interrupt handlers take no arguments, so line and flag index are fixed at compile time, one
// instance per timer.
template <unsigned Line, unsigned Index>
void timer23_handler()
{
    vic_disable_irq(Line);
    iset_flg(timer_flag[Index], HW_TIMER_FLAG_BIT);
    vic_clear_irq(Line);
    vic_enable_irq(Line);
}

void define_handler(unsigned line, INH_FP fn)
{
    const T_DINH dinh{.inhatr = TA_HLNG, .inthdr = fn};
    def_inh(line, &dinh);
}

void clock_changed(uintptr_t, uint32_t event, uint32_t value)
{
    if (event & CLK_EVENT_CORE_CHANGED)
        sys_tick_clock_changed(core_hz_known, value);
}

// Timer ids of the hw_timer calls: 1 is hardware timer 2, 2 is hardware timer 3.
int hw_timer_of(int id) { return id == 1 || id == 2 ? id + 1 : -1; }
// Any id but 1 gives timer 3's bit, so callers check the id with hw_timer_of first.
uint32_t enable_bit(int id) { return id == 1 ? CTRL_T2_ENABLE : CTRL_T3_ENABLE; }

} // namespace

void sys_timer_init()
{
    define_handler(SYS_TIMER1_LINE, timer1_handler);
    define_handler(SYS_TIMER2_LINE, timer23_handler<SYS_TIMER2_LINE, 0>);
    define_handler(SYS_TIMER3_LINE, timer23_handler<SYS_TIMER3_LINE, 1>);

    core_hz_known = rct_get_core_freq();
    // At a 216 MHz core the peripheral clock is 108 MHz, which makes 108000 counts per tick.
    uint32_t per_ms = rct_get_periph_freq() / 1000;
    // Stops all three timers before their counts are loaded.
    ctrl_wr(0);
    tmr_wr(1, TMR_STATUS, per_ms);
    tmr_wr(1, TMR_RELOAD, per_ms);
    tmr_wr(1, TMR_MATCH1, 0);
    tmr_wr(1, TMR_MATCH2, 0);
    ctrl_wr(CTRL_T1_ENABLE | CTRL_T1_OVERFLOW_IRQ);
    vic_set_irq_type(SYS_TIMER1_LINE, VIC_RISING_EDGE);
    vic_enable_irq(SYS_TIMER1_LINE);

    // TA_CLR clears the flag when a wait is released, so a waiter needn't reset the bit.
    const T_CFLG cflg{.flgatr = TA_CLR, .iflgptn = 0};
    timer_flag[0] = acre_flg(&cflg);
    timer_flag[1] = acre_flg(&cflg);

    vic_disable_irq(SYS_TIMER2_LINE);
    vic_disable_irq(SYS_TIMER3_LINE);
    for (unsigned t : {2u, 3u}) {
        for (tmr_reg r : {TMR_STATUS, TMR_RELOAD, TMR_MATCH1, TMR_MATCH2})
            tmr_wr(t, r, 0);
    }
    // Ored in, because timer 1 is already running and must keep its enable bits.
    ctrl_wr(ctrl_rd() | CTRL_T23_IRQ);
    vic_set_irq_type(SYS_TIMER2_LINE, VIC_RISING_EDGE);
    vic_set_irq_type(SYS_TIMER3_LINE, VIC_RISING_EDGE);
    vic_enable_irq(SYS_TIMER2_LINE);
    vic_enable_irq(SYS_TIMER3_LINE);

    clk_notifier_add(clock_changed, 0, CLK_EVENT_CORE_CHANGED);
}

int hw_timer_enable(int id)
{
    if (hw_timer_of(id) < 0)
        return -1;
    ctrl_wr(ctrl_rd() | enable_bit(id));
    return 0;
}

int hw_timer_disable(int id)
{
    if (hw_timer_of(id) < 0)
        return -1;
    ctrl_wr(ctrl_rd() & ~enable_bit(id));
    return 0;
}

int hw_timer_set(int id, uint32_t count, uint32_t reload)
{
    int t = hw_timer_of(id);
    if (t < 0)
        return -1;
    tmr_wr(static_cast<unsigned>(t), TMR_STATUS, count);
    tmr_wr(static_cast<unsigned>(t), TMR_RELOAD, reload);
    return 0;
}

ID hw_timer_flag(int id) { return hw_timer_of(id) < 0 ? -1 : timer_flag[id - 1]; }

void sys_tick_clock_changed(uint32_t old_hz, uint32_t new_hz)
{
    core_hz_known = new_hz;
    // Only the reload changes, so the running period ends on its old count. At 243 MHz the new
    // value is 121500.
    tmr_wr(1, TMR_RELOAD, (new_hz / 2) / 1000);
}

// Wraps to 0 after 2^32 ticks, about 49.7 days at 1 ms, so compare counts by unsigned difference.
uint32_t sys_tick_count() { return tick_count; }
