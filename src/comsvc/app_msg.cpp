/*
 * Creates the application's kernel data queue and passes one-word messages through it.
 * hmsg_queue_init has to run first, because sending and receiving take the queue id from the
 * shared record it fills.
 */
#include "src/comsvc/app_msg.h"

#include "src/comsvc/app_msg_record.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/keyhook/keyhook.h"

namespace {

hmsg_record_t rec;

} // namespace

hmsg_record_t& hmsg_record() { return rec; }

void hmsg_queue_init()
{
    hmsg_timers_clear();
    T_CSEM csem{.sematr = TA_TPRI, .isemcnt = 1, .maxsem = 1};
    const ER_ID sem = acre_sem(&csem);
    // Creation returns a positive id or an error code; the record keeps 0 for a failure.
    rec.sem_id = int16_t(sem > 0 ? sem : 0);
    // One word per entry; the area lives in pool 1 like the other queues' rings.
    const UINT area_size = UINT(HMSG_QUEUE_ENTRIES * sizeof(VP_INT));
    VP area = nullptr;
    if (pget_mpl(MPL_CACHED, area_size, &area) != E_OK)
        area = nullptr;
    rec.dtq_area = area;
    T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = HMSG_QUEUE_ENTRIES, .dtq = area};
    const ER_ID dtq = acre_dtq(&cdtq);
    rec.dtq_id = int16_t(dtq > 0 ? dtq : 0);
    if (sem <= 0 || dtq <= 0)
        printk("hmsg_queue_init: acre_sem %d acre_dtq %d", sem, dtq);
    keyhook_init();
}

ER hmsg_snd(hmsg_t msg)
{
    // Interrupt context needs the i-form of the service call, so the context is tested on every
    // send.
    return sns_ctx() ? ifsnd_dtq(rec.dtq_id, VP_INT(msg)) : fsnd_dtq(rec.dtq_id, VP_INT(msg));
}

ER hmsg_rcv(hmsg_t* msg)
{
    VP_INT data = 0;
    const ER er = rcv_dtq(rec.dtq_id, &data);
    // With a null msg the word is still consumed. On an error the caller's variable keeps its old
    // value.
    if (er == E_OK && msg)
        *msg = hmsg_t(data);
    return er;
}

ER hmsg_trcv(hmsg_t* msg, TMO timeout)
{
    VP_INT data = 0;
    const ER er = trcv_dtq(rec.dtq_id, &data, timeout);
    if (er == E_OK && msg)
        *msg = hmsg_t(data);
    return er;
}
