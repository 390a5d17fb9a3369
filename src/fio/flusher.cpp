// The flusher.
#include "src/fio/flusher.h"

#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"

namespace {

// The internal NAND drives have no block profile yet, so A and G have no flush function.
int flush_d(int from_isr) { return sdprf_slot_ops(0)->flush(from_isr); }
int flush_l(int from_isr) { return sdprf_slot_ops(2)->flush(from_isr); }

// last_access and flush share the drive number as index, with 0 for A, so D is 3 and L is 11. The
// cyclic handler, the task and the accessing code all work on this one instance.
struct flusher_state_t {
    char marker[8];
    std::array<uint32_t, FLUSHER_DRIVES> last_access;
    std::array<flusher_fn_t, FLUSHER_DRIVES> flush;
    ID dtq, cyc, task;
};
flusher_state_t g_fl{};

// The queue carries only a pointer, so the request and the buffer it names must stay valid until
// the write has finished. The write's result is not passed back to the poster.
void flusher_task(VP_INT)
{
    for (;;) {
        VP_INT data = 0;
        const ER er = rcv_dtq(g_fl.dtq, &data);
        if (er != E_OK) {
            printk("rcv_dtq returned %d", int(er));
            // Both codes mean the queue does not exist or was deleted, so another receive could
            // never succeed and the loop would only print. Other errors are retried.
            if (er == E_ID || er == E_DLT)
                ext_tsk();
            continue;
        }
        const auto* req = reinterpret_cast<const stk_flush_req_t*>(data);
        if (req)
            fs_flush_write(int(req->slot), req->buf, req->sector, req->count);
    }
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

} // namespace

int flusher_init()
{
    // The state is cleared and the queue and flush table are filled before the cyclic handler and
    // the task are created, because TA_STA and TA_ACT set both going at creation.
    g_fl = flusher_state_t{};
    std::memcpy(g_fl.marker, "DEADBEEF", 8);
    const T_CDTQ q{.dtqatr = TA_TPRI, .dtqcnt = FLUSHER_QUEUE_DEPTH, .dtq = nullptr};
    g_fl.dtq = acre_dtq(&q);
    g_fl.flush[3] = flush_d;
    g_fl.flush[11] = flush_l;
    const T_CCYC c{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = stg_io_check_timeouts,
                   .cyctim = FLUSHER_PERIOD, .cycphs = 0};
    g_fl.cyc = acre_cyc(&c);
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = flusher_task, .itskpri = FLUSHER_TASK_PRI,
                   .stksz = FLUSHER_TASK_STACK, .stk = nullptr};
    g_fl.task = acre_tsk(&t);
    if (g_fl.task > 0)
        set_task_name(g_fl.task, "flusher_task");
    return g_fl.dtq > 0 && g_fl.cyc > 0 && g_fl.task > 0 ? 0 : -1;
}

void flusher_mark_io(int drive, int busy)
{
    if (drive < 0 || drive >= FLUSHER_DRIVES)
        return;
    // 0 means "nothing pending": a stamp at time 0 is kept as 1 ms.
    const uint32_t t = busy ? 0 : now_ms();
    g_fl.last_access[size_t(drive)] = busy ? 0 : (t ? t : 1);
}

uint32_t flusher_last_access(int drive)
{
    return drive >= 0 && drive < FLUSHER_DRIVES ? g_fl.last_access[size_t(drive)] : 0;
}

// The stamp is cleared after the flush, so one access leads to one flush. A drive stamped at 5000
// is left alone at 6000, as the difference of 1000 is not above the period, and is flushed at
// 7000.
void stg_io_check_timeouts(VP_INT)
{
    const uint32_t now = now_ms();
    for (int d = 0; d < FLUSHER_DRIVES; ++d) {
        uint32_t& t = g_fl.last_access[size_t(d)];
        // Unsigned subtraction survives the wrap of the millisecond counter: a stamp of 0xFFFFFF00
        // seen at 0x00000400 gives 1280.
        if (t == 0 || now - t <= FLUSHER_PERIOD)
            continue;
        if (g_fl.flush[size_t(d)])
            g_fl.flush[size_t(d)](1);
        t = 0;
    }
}

int fs_flush_write(int drive, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    if (!m || !m->ops.flush_write)
        return -1;
    return m->ops.flush_write(buf, sector, count);
}

void flusher_post(stk_flush_req_t* req, int from_isr)
{
    if (g_fl.dtq <= 0)
        return;
    // Code outside task context must use the ifsnd_dtq form. A forced send never waits; when the
    // queue is full, the oldest entry is discarded to make room.
    if (from_isr || sns_ctx())
        ifsnd_dtq(g_fl.dtq, reinterpret_cast<VP_INT>(req));
    else
        fsnd_dtq(g_fl.dtq, reinterpret_cast<VP_INT>(req));
}

void stg_set_io_task(int slot, int busy) { flusher_mark_io(slot, busy); }
uint32_t stg_get_io_time(int slot) { return flusher_last_access(slot); }
