// The player-side CAVLC decode task: a cyclic handler signals a semaphore every 16 ms and the task
// runs one step per signal; start and stop around running playback.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_play.h"

namespace {

constexpr uint32_t STACK_BYTES = 2048;
constexpr PRI TASK_PRIORITY = 80;
constexpr RELTIM TICK_MS = 16;
constexpr RELTIM STOP_POLL_MS = 100;
// Ticks that arrive during a long step are kept as semaphore counts and worked off back to back;
// 1000 of them are 16 seconds.
constexpr UINT SEM_MAX = 1000;

// One flag for the module, not one per task object.
bool running;

void tick_handler(VP_INT exinf) { isig_sem(ID(exinf)); }

// Never returns; task_stop ends it by terminating the task.
void decode_task(VP_INT exinf)
{
    const ID sem = ID(exinf);
    for (;;) {
        if (wai_sem(sem) != E_OK)
            continue;
        cavlc_dec_step();
    }
}

int task_start(cavlc_dec_task_t* t)
{
    if (running)
        return 1;
    act_tsk(t->task);
    sta_cyc(t->cyc);
    running = true;
    return 0;
}

// Must not be called from the decode task: it would see itself running and poll forever. The wait
// can last the step in progress plus up to one poll interval.
int task_stop(cavlc_dec_task_t* t)
{
    if (!running)
        return 1;
    // The ticks end first, so the task runs out of signals and comes to rest.
    stp_cyc(t->cyc);
    // Only a task back at its semaphore is terminated: a step in progress runs to its end.
    for (;;) {
        T_RTSK r{};
        if (ref_tsk(t->task, &r) != E_OK || r.tskstat == TTS_WAI || r.tskstat == TTS_DMT)
            break;
        dly_tsk(STOP_POLL_MS);
    }
    ter_tsk(t->task);
    running = false;
    return 0;
}

// Neither the cyclic handler nor the task runs until task_start. On failure the IDs that were
// created stay in the object for task_delete.
int task_create(cavlc_dec_task_t* t, ID pool)
{
    t->pool = pool;
    t->stack_size = STACK_BYTES;
    if (pget_mpl(pool, STACK_BYTES, &t->stack_block) != E_OK)
        t->stack_block = nullptr;
    if (decfifo_create() != 0)
        printk("ERR: cavlc decode: no decode FIFO lock");
    const T_CSEM s{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = SEM_MAX};
    // Created first, because its ID is the argument of both the handler and the task.
    t->sem = acre_sem(&s);
    const T_CCYC c{.cycatr = TA_HLNG, .exinf = VP_INT(t->sem), .cychdr = tick_handler, .cyctim = TICK_MS, .cycphs = 0};
    t->cyc = acre_cyc(&c);
    const T_CTSK k{.tskatr = TA_HLNG, .exinf = VP_INT(t->sem), .task = decode_task, .itskpri = TASK_PRIORITY,
                   .stksz = STACK_BYTES, .stk = t->stack_block};
    t->task = acre_tsk(&k);
    t->start = task_start;
    t->stop = task_stop;
    return t->sem > 0 && t->cyc > 0 && t->task > 0 ? 0 : -1;
}

void task_delete(cavlc_dec_task_t* t, ID pool)
{
    // A task must be dormant before it can be deleted.
    if (running)
        task_stop(t);
    if (t->stack_block)
        rel_mpl(pool, t->stack_block);
    t->stack_block = nullptr;
    // The handler goes before the semaphore it signals.
    if (t->cyc > 0)
        del_cyc(t->cyc);
    if (t->sem > 0)
        del_sem(t->sem);
    if (t->task > 0)
        del_tsk(t->task);
    t->cyc = t->sem = t->task = 0;
}

} // namespace

// Overwrites the play record without releasing anything, so an earlier set-up has to be deleted
// and its buffers freed first.
void cavlc_dec_init()
{
    printk("========== cavlc decode init ===========");
    cavlc_dec_clear();
    cavlc_play_t& p = cavlc_play_record();
    // Start-up of a player on a new machine: nothing of an earlier one is held.
    p = cavlc_play_t{};
    running = false;
    VP blk = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(cavlc_dec_task_t), &blk) != E_OK || !blk) {
        printk("ERR: cavlc decode: no task object");
        return;
    }
    p.task = static_cast<cavlc_dec_task_t*>(blk);
    std::memset(p.task, 0, sizeof *p.task);
    if (task_create(p.task, MPL_CACHED) != 0)
        printk("ERR: cavlc decode: task objects not created");
}

// Returns 1 when the task already runs or there is no task object.
int cavlc_dec_start()
{
    cavlc_dec_task_t* t = cavlc_play_record().task;
    return t ? t->start(t) : 1;
}

int cavlc_dec_stop()
{
    cavlc_dec_task_t* t = cavlc_play_record().task;
    return t ? t->stop(t) : 1;
}

// Leaves the decoder buffers and the destination object alone; cavlc_dec_free_play_buf releases
// those.
void cavlc_dec_delete()
{
    cavlc_play_t& p = cavlc_play_record();
    if (!p.task)
        return;
    task_delete(p.task, p.task->pool);
    rel_mpl(MPL_CACHED, p.task);
    p.task = nullptr;
}
