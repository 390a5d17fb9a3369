// Test double for what the recorder core and the mux-manager task provide to the engine (the
// recorder event flag and its operations, the core record, the state-transition and mux-manager
// queues), while their code is not on this branch. It keeps their contracts: a bit not had within
// the time-out answers -1 and stays as it is.
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mmgr.h"

int16_t mw_mmgr_queue_id = 0;
int16_t rec_stm_test_queue = 0;
int16_t rec_stm_get_qid() { return rec_stm_test_queue; }

namespace {
mw_rec_core_t core{};
} // namespace

mw_rec_core_t& mw_rec_core() { return core; }

int recorder_wait_flags(FLGPTN pattern, TMO timeout_ms)
{
    FLGPTN got = 0;
    if (twai_flg(ID(core.flag), pattern, TWF_ANDW, &got, timeout_ms) != E_OK) {
        printk("recorder_wait_flags: timeout waiting %x", unsigned(pattern));
        return -1;
    }
    clr_flg(ID(core.flag), ~pattern);
    return 0;
}

int recorder_set_flags(FLGPTN pattern) { return set_flg(ID(core.flag), pattern) == E_OK ? 0 : -1; }
int recorder_clear_flags(FLGPTN pattern) { return clr_flg(ID(core.flag), ~pattern) == E_OK ? 0 : -1; }
