#include "src/mw/audio/audio_apptest.h"

#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"

namespace {

// The block: the task's stack, then its ID, the queue's and the mutex's.
struct apptest_ids_t {
    ID task, dtq, mtx;
};
static_assert(APPTEST_STACK_BYTES + sizeof(apptest_ids_t) <= APPTEST_BLOCK_BYTES);

uint8_t* g_block = nullptr;
apptest_cmd_t g_cmd{};

apptest_ids_t* ids() { return g_block ? reinterpret_cast<apptest_ids_t*>(g_block + APPTEST_STACK_BYTES) : nullptr; }

} // namespace

int ddce_apptest_init()
{
    if (g_block != nullptr)
        return 0;
    VP blk = nullptr;
    if (pget_mpl(MPL_CACHED, APPTEST_BLOCK_BYTES, &blk) != E_OK) {
        printk("ddce app task memory error 1");
        return -1;
    }
    g_block = static_cast<uint8_t*>(blk);
    apptest_ids_t* k = ids();
    *k = apptest_ids_t{0, 0, 0};
    // Queue and mutex first: the task starts at once and waits on the queue.
    const T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = APPTEST_QUEUE_ENTRIES, .dtq = nullptr};
    const ER_ID dtq = acre_dtq(&q);
    const T_CMTX m{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = dtq > 0 ? acre_mtx(&m) : E_NOID;
    k->dtq = dtq > 0 ? dtq : 0;
    k->mtx = mtx > 0 ? mtx : 0;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = ddce_apptest_task, .itskpri = APPTEST_TASK_PRI,
                   .stksz = APPTEST_STACK_BYTES, .stk = g_block};
    const ER_ID tsk = mtx > 0 ? acre_tsk(&t) : E_NOID;
    if (tsk <= 0) {
        ddce_apptest_delete();
        return -1;
    }
    k->task = tsk;
    set_task_name(tsk, "ddce_apptest_task");
    return 0;
}

int ddce_apptest_send(uint16_t code, uint32_t arg1, uint32_t arg2)
{
    const apptest_ids_t* k = ids();
    if (k == nullptr || k->dtq <= 0)
        return -1;
    if (k->mtx > 0)
        loc_mtx(k->mtx);
    // A full queue refuses the command before the record is written: what is queued keeps its
    // arguments.
    T_RDTQ st{};
    ER r = ref_dtq(k->dtq, &st);
    if (r == E_OK && st.sdtqcnt >= APPTEST_QUEUE_ENTRIES && st.rtskid == TSK_NONE)
        r = E_TMOUT;
    if (r == E_OK) {
        g_cmd = apptest_cmd_t{code, arg1, arg2};
        r = psnd_dtq(k->dtq, reinterpret_cast<VP_INT>(&g_cmd));
    }
    if (k->mtx > 0)
        unl_mtx(k->mtx);
    return r == E_OK ? 0 : -1;
}

int ddce_apptest_receive(uint32_t* word)
{
    const apptest_ids_t* k = ids();
    VP_INT v = 0;
    if (word == nullptr || k == nullptr || k->dtq <= 0 || prcv_dtq(k->dtq, &v) != E_OK)
        return -1;
    *word = uint32_t(uintptr_t(v));
    return 0;
}

void ddce_apptest_delete()
{
    apptest_ids_t* k = ids();
    if (k == nullptr)
        return;
    if (k->task > 0) {
        ter_tsk(k->task);
        del_tsk(k->task);
    }
    if (k->mtx > 0)
        del_mtx(k->mtx);
    if (k->dtq > 0)
        del_dtq(k->dtq);
    rel_mpl(MPL_CACHED, g_block);
    g_block = nullptr;
}

void ddce_apptest_hook() {}

void ddce_apptest_task(VP_INT)
{
    ddce_apptest_hook();
    for (;;) {
        const apptest_ids_t* k = ids();
        VP_INT v = 0;
        if (k != nullptr && k->dtq > 0 && rcv_dtq(k->dtq, &v) == E_OK) {
            hmsg_snd(APPTEST_MSG_COMMAND);
        } else {
            printk("\n@DDCE_APPT Receiving Command error !!!");
            // A queue that cannot be read now will not be read a moment later either: do not spin.
            dly_tsk(10);
        }
    }
}

const apptest_cmd_t& ddce_apptest_command() { return g_cmd; }
