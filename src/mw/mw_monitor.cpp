// The shape every monitor shares: the flag, enabling and starting, the wait before each cycle.
#include "src/mw/mw_monitor.h"

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/mw/mw_cmd.h"

// Runs monitor tasks gated by an event flag: enabling sets one bit, starting sets the other, and a
// task's wait passes only while both are set. Creation has to succeed first, because the other
// flag operations use the id it stores. Time helpers pace the cycles, and a small hook table
// passes events to callbacks.
int mw_mon_create(mw_mon_base_t& m, const char* name, PRI pri, TASK_FP entry, void* stack, SIZE stksz)
{
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0)
        return -1;
    // Stored before the task exists, because TA_ACT makes the task ready at once and it may wait
    // on this flag before acre_tsk returns.
    m.flag = int16_t(flg);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = entry, .itskpri = pri, .stksz = stksz,
                      .stk = stack};
    const ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0)
        return -1;
    m.task = int16_t(tsk);
    set_task_name(tsk, name);
    return 0;
}

int mw_mon_enable(mw_mon_base_t& m, const mw_mon_texts_t& t)
{
    if (m.enabled)
        return 0;
    m.enabled = 1;
    if (set_flg(m.flag, MW_MON_ENABLE_BIT) != E_OK) {
        printk("%s", t.set_enable);
        m.enabled = 0;
        return -1;
    }
    return 0;
}

int mw_mon_disable(mw_mon_base_t& m, const mw_mon_texts_t& t)
{
    if (!m.enabled)
        return 0;
    m.enabled = 0;
    // clr_flg keeps the bits set in its pattern, so the complement clears ENABLE and leaves VALID
    // alone.
    if (clr_flg(m.flag, ~MW_MON_ENABLE_BIT) != E_OK) {
        printk("%s", t.clear_enable);
        return -1;
    }
    return 0;
}

int mw_mon_start(mw_mon_base_t& m, const mw_mon_texts_t& t)
{
    if (set_flg(m.flag, MW_MON_VALID_BIT) != E_OK) {
        printk("%s", t.set_valid);
        return -1;
    }
    return 0;
}

int mw_mon_stop(mw_mon_base_t& m, const mw_mon_texts_t& t)
{
    if (clr_flg(m.flag, ~MW_MON_VALID_BIT) != E_OK) {
        printk("%s", t.clear_valid);
        return -1;
    }
    return 0;
}

void mw_mon_wait(const mw_mon_base_t& m, const mw_mon_texts_t& t)
{
    for (;;) {
        FLGPTN got = 0;
        // The flag is created without TA_CLR, so a successful wait leaves both bits set and the
        // next cycle passes too.
        if (wai_flg(m.flag, MW_MON_ENABLE_BIT | MW_MON_VALID_BIT, TWF_ANDW, &got) == E_OK)
            return;
        printk("%s", t.wait);
        // A flag that cannot be waited on must not turn into a busy loop.
        dly_tsk(10);
    }
}

uint32_t mw_mon_now_ms()
{
    SYSTIM now{};
    get_tim(&now);
    return uint32_t(systim_to_ms(now));
}

void mw_mon_sleep_rest(uint32_t start_ms, uint32_t period_ms)
{
    // Unsigned subtraction survives a clock wrap: from 0xfffffff0 to 0x10 gives 32.
    const uint32_t took = mw_mon_now_ms() - start_ms;
    if (took < period_ms)
        dly_tsk(period_ms - took);
}

int mw_mon_wait_line(mw_cmd_t code, uint32_t timeout_ms)
{
    const uint32_t t0 = mw_mon_now_ms();
    if (VMP_system_cmd(code, 1, mw_arg_t(timeout_ms)) >= 0)
        return 0;
    // A refusal after 30 ms of a 100 ms time-out sleeps the other 70.
    mw_mon_sleep_rest(t0, timeout_ms);
    return -1;
}

void mw_mon_call_hooks(const mw_frmon_hook_t* const (&hooks)[MW_MON_HOOKS], int event)
{
    for (const mw_frmon_hook_t* h : hooks) {
        if (h && h->active && h->cb)
            h->cb(event);
    }
}

int mw_mon_hook_add(const mw_frmon_hook_t* (&hooks)[MW_MON_HOOKS], const mw_frmon_hook_t* h)
{
    for (auto& slot : hooks) {
        if (!slot) {
            slot = h;
            return 0;
        }
    }
    return -1;
}

int mw_mon_hook_remove(const mw_frmon_hook_t* (&hooks)[MW_MON_HOOKS], const mw_frmon_hook_t* h)
{
    for (auto& slot : hooks) {
        // Without the test on h, a null record would match an empty slot and report success.
        if (h && slot == h) {
            slot = nullptr;
            return 0;
        }
    }
    return -1;
}
