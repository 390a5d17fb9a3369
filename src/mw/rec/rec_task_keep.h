// Whether a recorder task that an earlier init started can serve a later one: the start-up
// registration may run again in one power cycle, and a second task reading the same queue would
// take half of its messages.
#pragma once

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"

// The queue as an init made it: its id and the event flag behind it (a queue made anew after the
// common services' restart may take the same id, never the same flag).
struct rec_queue_mark_t {
    int16_t id = 0;
    int16_t flag = 0;
};

inline rec_queue_mark_t rec_queue_mark(int16_t id)
{
    mqueue_t q{};
    if (id <= 0 || ref_mqueue(id, &q) != 0)
        return {};
    return {id, q.flag_id};
}

// True when task still runs entry and the queue it reads is the one the mark names.
inline bool rec_task_still_serves(ID task, TASK_FP entry, const rec_queue_mark_t& queue)
{
    T_RTSK r{};
    if (task <= 0 || ref_tsk(task, &r) != E_OK || r.task != entry || r.tskstat == TTS_DMT)
        return false;
    const rec_queue_mark_t now = rec_queue_mark(queue.id);
    return queue.id > 0 && now.id == queue.id && now.flag == queue.flag;
}
