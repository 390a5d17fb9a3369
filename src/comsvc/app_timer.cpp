// The eight application timers: cyclic handlers that post their slot's tick word to the
// application message queue.
#include "src/comsvc/app_msg.h"
#include "src/comsvc/app_msg_record.h"

namespace {

void hmsg_timer_handler(VP_INT exinf)
{
    ifsnd_dtq(hmsg_record().dtq_id, VP_INT(HMSG_TIMER_TICK + uint32_t(exinf)));
}

// Stops and deletes the slot's handler. A slot whose creation failed holds an error code, which
// names no handler, so nothing else is touched.
void drop_handler(hmsg_timer_slot_t& slot)
{
    if (slot.cyc_id > 0) {
        stp_cyc(slot.cyc_id);
        del_cyc(slot.cyc_id);
    }
}

} // namespace

void hmsg_timers_clear()
{
    for (auto& slot : hmsg_record().timers)
        slot = hmsg_timer_slot_t{0, 0};
}

int hmsg_timer_start(uint32_t i, uint32_t period_ms)
{
    if (i >= HMSG_TIMERS)
        return -1;
    hmsg_record_t& rec = hmsg_record();
    wai_sem(rec.sem_id);
    hmsg_timer_slot_t& slot = rec.timers[i];
    if (slot.in_use)
        drop_handler(slot);
    slot.in_use = 1;
    T_CCYC ccyc{.cycatr = TA_HLNG | TA_STA,
                .exinf = VP_INT(i),
                .cychdr = hmsg_timer_handler,
                .cyctim = period_ms,
                .cycphs = period_ms};
    const ER_ID cyc = acre_cyc(&ccyc);
    slot.cyc_id = int16_t(cyc > 0 ? cyc : -1);
    sig_sem(rec.sem_id);
    return cyc > 0 ? 0 : -1;
}

int hmsg_timer_stop(uint32_t i)
{
    if (i >= HMSG_TIMERS)
        return -1;
    hmsg_record_t& rec = hmsg_record();
    wai_sem(rec.sem_id);
    hmsg_timer_slot_t& slot = rec.timers[i];
    if (slot.in_use) {
        drop_handler(slot);
        slot = hmsg_timer_slot_t{0, 0};
    }
    sig_sem(rec.sem_id);
    return 0;
}
