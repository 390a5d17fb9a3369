// The "Recorder State Transition Manager" task and its queue: state requests, events from other
// modules and DSP notices wait here and are handed, one at a time, to the state handler of the
// pipeline's kind.
#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/comsvc/task_name.h"
#include "src/iav/iav.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_task_keep.h"

namespace {

rec_stm_task_t g_task{};
int16_t g_qid = 0;
bool g_ready = false;
rec_queue_mark_t g_queue{};

// Hands one message to the kind of its pipeline; pipe 0 goes to every pipeline out of idle.
void dispatch(uint32_t code, mw_arg_t param, uint32_t pipe)
{
    if (pipe != 0) {
        const mw_rec_kind_ops_t* k = mw_rec_pipe_kind(pipe);
        if (k && k->state_handler)
            k->state_handler(code, param, mw_rec_core().pipes[pipe].instance);
        return;
    }
    for (uint32_t p = 1; p < uint32_t(REC_PIPE_MAX); ++p) {
        const mw_rec_kind_ops_t* k = mw_rec_pipe_kind(p);
        if (!k || !k->state_handler || !k->head.func)
            continue;
        const uint32_t inst = mw_rec_core().pipes[p].instance;
        if (k->head.func(REC_GET_STATE, inst, 0) == 0)
            continue;
        k->state_handler(code, param, inst);
    }
}

} // namespace

const rec_stm_task_t& rec_stm_task_record() { return g_task; }

void rec_stm_task(intptr_t exinf)
{
    // The queue comes with the task: a task of an earlier init keeps to its own queue.
    const auto q = int16_t(exinf);
    // The recorder's file names are UTF-16, whatever the start-up left the other tasks on.
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    printk("State transition manager ready, mbx_id = %d", int(q));
    g_task.ready = 1;
    rec_stm_set_ready(true);
    for (;;) {
        uint32_t code = 0;
        uintptr_t param = 0, pipe = 0;
        if (rcv_mqueue(q, &code, &param, &pipe) < 0)
            continue;
        dispatch(code, param, uint32_t(pipe));
    }
}

int rec_stm_init()
{
    // Once per power cycle: a later init keeps the running task, which reads its queue already.
    if (rec_task_still_serves(g_task.task_id, &rec_stm_task, g_queue)) {
        g_qid = g_task.queue_id;
        g_ready = true;
        return 0;
    }
    g_task = rec_stm_task_t{};
    g_ready = false;
    g_qid = acre_mqueue(REC_STM_QUEUE_LEN);
    if (g_qid <= 0) {
        printk("rec_stm_init: creating the queue failed");
        return -1;
    }
    g_task.queue_id = g_qid;
    g_queue = rec_queue_mark(g_qid);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = intptr_t(g_qid), .task = &rec_stm_task,
                      .itskpri = REC_STM_TASK_PRIORITY, .stksz = REC_STM_TASK_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id <= 0) {
        printk("rec_stm_init: creating the task failed");
        return -1;
    }
    set_task_name(id, REC_STM_TASK_NAME);
    g_task.task_id = int16_t(id);
    iav_register_illegal_signal_queue(g_qid);
    return 0;
}

int rec_stm_send(uint32_t code, mw_arg_t param, uint32_t pipe)
{
    // Before the recorder's init the id may be a queue of an earlier run.
    if (!mw_rec_core().initialised || g_qid <= 0)
        return -1;
    if (g_ready)
        return snd_mqueue(g_qid, code, param, pipe) < 0 ? -1 : 0;
    // Nobody reads the queue yet: a sender must not hang on it.
    if (psnd_mqueue(g_qid, code, param, pipe) < 0) {
        printk("rec_stm_send: queue full, %x dropped", unsigned(code));
        return -1;
    }
    return 0;
}

int16_t rec_stm_get_qid() { return g_qid; }

void rec_stm_set_ready(bool ready) { g_ready = ready; }
