#include "src/mw/dspmon.h"

#include "src/comsvc/task_name.h"

namespace {

dspmon_t g_mon{};

// The monitor's checks of the DSP belong to the image-quality tuning; the task keeps its place
// and its addresses for them and otherwise sleeps.
void task(VP_INT)
{
    for (;;)
        slp_tsk();
}

} // namespace

void dspmon_start(uint32_t code_base, uint32_t memd_base, uint32_t zero, uint32_t default_binary_base)
{
    if (g_mon.task > 0) {
        ter_tsk(g_mon.task);
        del_tsk(g_mon.task);
    }
    const uint32_t starts = g_mon.starts;
    g_mon = dspmon_t{};
    g_mon.starts = starts + 1;
    g_mon.addr = {code_base, memd_base, zero, default_binary_base};
    const T_CTSK c{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = task, .itskpri = DSPMON_PRIORITY,
                   .stksz = DSPMON_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&c);
    if (id <= 0)
        return;
    g_mon.task = id;
    set_task_name(id, "dspmon");
}

const dspmon_t& dspmon_state() { return g_mon; }

void dspmon_clear() { g_mon = dspmon_t{}; }
