// The "Recorder State Transition Manager" task's queue: state requests, events from other modules
// and DSP notices wait here for the task.
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_core.h"

namespace {

int16_t g_qid = 0;
bool g_ready = false;

} // namespace

int rec_stm_init()
{
    g_ready = false;
    g_qid = acre_mqueue(REC_STM_QUEUE_LEN);
    return g_qid > 0 ? 0 : -1;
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
