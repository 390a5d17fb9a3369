// The kernel interface of the host-link runtime.
#include "src/comsvc/hostlink/abs_layer.h"

#include <array>

#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/task_name.h"

namespace {

// Passes the runtime's requests to the kernel, mostly one call each, and reduces many results to 0
// or ABS_ERR. Calls that create an object hand back the kernel's positive ID or a negative value.
// Two pieces of state are kept: a table pairing a created task with its heap stack, so that
// deleting the task can release the stack, and the last time stamp, which keeps the next from
// running backwards. An entry whose id is 0 is free.
struct abs_prktask_t {
    ID id;
    void* stack;
};

std::array<abs_prktask_t, ABS_TASK_SLOTS> task_slots;

// Counter steps per millisecond, per tick and the last stamp given out. abs_timestamp_init sets
// them before stamps are taken.
struct abs_ts_param_t {
    uint32_t per_ms;
    uint32_t per_tick;
    uint32_t khz;
    uint32_t tick_step;
    abs_timestamp_t last;
};
abs_ts_param_t ts;

// Timeouts, bad IDs and other kernel errors become the same value, so callers can test only for
// success.
int fold(ER er) { return er == E_OK ? 0 : ABS_ERR; }

// The kernel's handler type carries no number, so each exception gets its own stub to supply it.
void exc_undef() { dbg_exception(1); }
void exc_swi() { dbg_exception(2); }
void exc_prefetch() { dbg_exception(3); }
void exc_abort() { dbg_exception(4); }

} // namespace

int abs_slp_tsk() { return fold(tslp_tsk(TMO_FEVR)); }
int abs_wup_tsk(ID task) { return fold(wup_tsk(task)); }
// The i-forms are the kernel's calls for handlers, where the plain forms may not be used.
int abs_iwup_tsk(ID task) { return fold(iwup_tsk(task)); }
int abs_wai_sem(ID sem) { return fold(wai_sem(sem)); }
int abs_sig_sem(ID sem) { return fold(sig_sem(sem)); }
int abs_isig_sem(ID sem) { return fold(isig_sem(sem)); }

ER_ID abs_cre_sem(int initial, int maximum)
{
    T_CSEM c{TA_TFIFO, UINT(initial), UINT(maximum)};
    return acre_sem(&c);
}

ER abs_del_sem(ID sem) { return del_sem(sem); }
int abs_prktask_start(ID task) { return fold(act_tsk(task)); }
void abs_ext_tsk() { ext_tsk(); }
int abs_ter_tsk(ID task) { return fold(ter_tsk(task)); }
// Suspend and resume report failure as -1, not ABS_ERR.
int abs_sus_tsk(ID task) { return sus_tsk(task) == E_OK ? 0 : -1; }
int abs_rsm_tsk(ID task) { return rsm_tsk(task) == E_OK ? 0 : -1; }

ER_ID abs_cre_cyc(int start_now, int, void (*handler)(VP_INT), RELTIM period)
{
    T_CCYC c{};
    c.cycatr = start_now ? TA_STA : TA_NULL;
    c.exinf = 0;
    c.cychdr = handler;
    c.cyctim = period;
    c.cycphs = 0;
    return acre_cyc(&c);
}

ER abs_del_cyc(ID cyc) { return del_cyc(cyc); }
ER abs_sta_cyc(ID cyc) { return sta_cyc(cyc); }
ER abs_stp_cyc(ID cyc) { return stp_cyc(cyc); }

ER abs_def_exc(EXCNO number, EXC_FP handler)
{
    T_DEXC d{TA_NULL, handler};
    return def_exc(number, &d);
}

// Returns 0, which no task has as its ID, when called from a handler.
ID abs_get_tid()
{
    ID id = 0;
    if (sns_ctx() || get_tid(&id) != E_OK)
        return 0;
    return id;
}

// Also 1 while dispatching is disabled, since a task may not block then either.
int abs_in_handler() { return (sns_ctx() || sns_dsp()) ? 1 : 0; }

int abs_get_pri(ID task)
{
    T_RTSK r{};
    if (ref_tsk(task, &r) != E_OK)
        return -1;
    return r.tskpri;
}

// A dormant task counts as absent although the kernel still holds it.
int abs_tsk_exists(ID task)
{
    T_RTSK r{};
    if (task <= 0 || ref_tsk(task, &r) != E_OK)
        return 0;
    return r.tskstat != TTS_DMT ? 1 : 0;
}

ER_ID abs_prktask_create(int start_now, void (*entry)(VP_INT), PRI priority, uint32_t stack_size)
{
    abs_prktask_t* slot = nullptr;
    for (abs_prktask_t& s : task_slots) {
        if (s.id == 0) {
            slot = &s;
            break;
        }
    }
    if (!slot)
        return -1;
    // The block is 12 bytes larger than the size told to the kernel: 1024 asks the heap for 1036.
    void* stack = rt_malloc(size_t(stack_size) + 12);
    if (!stack)
        return -1;
    T_CTSK c{};
    c.tskatr = start_now ? TA_ACT : TA_NULL;
    c.exinf = 0;
    c.task = entry;
    c.itskpri = priority;
    c.stksz = stack_size;
    c.stk = stack;
    const ER_ID id = acre_tsk(&c);
    // The slot is filled only once the kernel has accepted the task; otherwise the stack goes back
    // and the slot stays free.
    if (id > 0) {
        set_task_name(id, "abs_prktask");
        *slot = {id, stack};
    } else {
        rt_free(stack);
    }
    return id;
}

// Handles only tasks made by abs_prktask_create. The kernel deletes only dormant tasks, so a
// running one must end first; on refusal its error is returned and slot and stack stay.
int abs_prktask_delete(ID task)
{
    for (abs_prktask_t& s : task_slots) {
        // Without the test for 0, a task ID of 0 would match a free slot.
        if (s.id != task || task == 0)
            continue;
        const ER er = del_tsk(task);
        if (er != E_OK)
            return er;
        rt_free(s.stack);
        s = {};
        return 0;
    }
    return -1;
}

void abs_timestamp_init()
{
    ts = {};
    ts.khz = board_counter_hz() / 1000;
    ts.per_tick = ts.khz;
    ts.per_ms = ts.khz;
    ts.tick_step = 1 + 1;
}

void abs_get_timestamp(abs_timestamp_t* out)
{
    SYSTIM now{};
    get_tim(&now);
    const uint32_t tick = now.ltime;
    uint32_t sub = board_counter_read();
    // When the counter has wrapped before the tick moved, whole ticks are added. With khz 1000, a
    // last stamp of {10, 900} and a reading of 50 in tick 10 give 1050. A per_tick of 0 would loop
    // forever, hence the check.
    if (tick - ts.last.tick < 2 * ts.tick_step && ts.per_tick != 0) {
        const int64_t last_rel = int64_t(ts.last.sub_tick) + int64_t(ts.khz) * (int64_t(ts.last.tick) - int64_t(tick));
        while (last_rel > int64_t(sub))
            sub += ts.per_tick;
    }
    ts.last = {tick, sub};
    *out = ts.last;
}

// Drops the records without deleting tasks or freeing stacks, so it must not run while a listed
// task lives.
void abs_forget() { task_slots = {}; }

void abs_exc_init()
{
    abs_def_exc(1, exc_undef);
    abs_def_exc(2, exc_swi);
    abs_def_exc(3, exc_prefetch);
    abs_def_exc(4, exc_abort);
}

int board_serial_init() { return 0; }
int board_serial_open(int, uint32_t, uint32_t) { return 0; }
int board_serial_read(int, uint32_t, void*) { return 0; }
int board_serial_write(int, uint32_t, const void*) { return 0; }
int board_serial_set(int, void (*)()) { return 0; }
void board_early_init() {}
uint32_t board_counter_read() { return 0; }
// A rate of 0 leaves per_tick at 0, which turns off the correction in abs_get_timestamp.
uint32_t board_counter_hz() { return 0; }
