// System time and the timer queue: the 1 ms tick (isig_tim), time-outs, delays, cyclic and alarm
// handlers.
//
// Time-outs count ticks: a time-out or delay of N ms made at a tick ends at the N-th tick after
// it (a delay of 0 at the next tick). One made between two ticks counts from the next tick, so it
// lasts at least N ms. "At a tick" allows TICK_SLACK after it: the tick handler itself and the
// first steps of the task it woke take a little simulated time (register reads), and a call made
// then still counts from that tick. Cyclic handlers keep their phase exactly: each activation is one
// period after the previous one, however late the handler ran.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

void cyc_fire(cyccb& c);
void alm_fire(almcb& a);

void tmq_insert(tmevt* e, uint64_t expiry)
{
    qnode& q = K().tmq;
    e->expiry = expiry;
    qnode* n = q.next;
    while (n != &q && q_owner<tmevt, &tmevt::node>(n)->expiry <= expiry)
        n = n->next;
    q_insert_before(n, &e->node);
}

void tmq_remove(tmevt* e) { q_remove(&e->node); }

namespace {
constexpr sim_time TICK_SLACK = 10 * US;
}

uint64_t expiry_after(RELTIM ms)
{
    kernel& k = K();
    bool between_ticks = clock_now() > k.last_tick_time + TICK_SLACK;
    return k.tick + ms + (between_ticks ? 1 : 0);
}

static void tm_fire(tmevt* e)
{
    kernel& k = K();
    switch (e->kind) {
    case tmkind::task: {
        tcb* t = get_tcb(e->id);
        wait_release(t, t->w.factor == TTW_DLY ? E_OK : E_TMOUT);
        break;
    }
    case tmkind::cyclic:
        cyc_fire(k.cyc[size_t(e->id - 1)]);
        break;
    case tmkind::alarm:
        alm_fire(k.alm[size_t(e->id - 1)]);
        break;
    }
}

void time_reset()
{
    kernel& k = K();
    q_reset(k.tmq);
    k.tick = 0;
    k.last_tick_time = 0;
    k.systim_offset = 0;
}

} // namespace sim::kern

using namespace sim::kern;

ER isig_tim()
{
    KCALL_INTR();
    KCALL_ANY();
    kernel& k = K();
    k.tick++;
    k.last_tick_time = sim::clock_now();
    // The entries due are those queued before this tick: one a handler starts now (an alarm
    // re-armed with 0) waits for the next tick instead of running again in this one, endlessly.
    // Handlers may still stop or delete the due ones (unlinking them from this list), so take one
    // entry at a time.
    struct due_list {
        qnode q;
        qnode& tmq;
        // A handler that stops the machine unwinds through here: what was not fired goes back to
        // the head of the queue, in order, so no entry is left linked to this frame.
        ~due_list()
        {
            while (!q_empty(q)) {
                qnode* n = q.prev;
                q_remove(n);
                q_insert_before(tmq.next, n);
            }
        }
    } pending{.q = {}, .tmq = k.tmq};
    qnode& due = pending.q;
    while (!q_empty(k.tmq)) {
        tmevt* e = q_owner<tmevt, &tmevt::node>(k.tmq.next);
        if (e->expiry > k.tick)
            break;
        tmq_remove(e);
        q_append(due, &e->node);
    }
    while (!q_empty(due)) {
        tmevt* e = q_owner<tmevt, &tmevt::node>(due.next);
        q_remove(&e->node);
        tm_fire(e);
    }
    if (in_task_context())
        dispatch();
    return E_OK;
}

ER get_tim(SYSTIM* p_systim)
{
    KCALL_ANY();
    if (!p_systim)
        return E_PAR;
    kernel& k = K();
    *p_systim = systim_from_ms(UD(int64_t(k.tick) + k.systim_offset));
    return E_OK;
}

ER set_tim(const SYSTIM* p_systim)
{
    KCALL_ANY();
    if (!p_systim)
        return E_PAR;
    kernel& k = K();
    k.systim_offset = int64_t(systim_to_ms(*p_systim)) - int64_t(k.tick);
    return E_OK;
}
