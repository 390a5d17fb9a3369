// Waiting: the one place where a task enters a wait and the one place where every wait ends, and
// the priority-ordered wait queues.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// The comparison is strict, so a task goes behind those of its own priority: with 3, 5, 5 queued,
// a 4 lands before the first 5 and another 5 goes to the end.
void wq_insert(qnode& q, tcb* t, bool pri_ordered)
{
    if (pri_ordered) {
        for (qnode* n = q.next; n != &q; n = n->next) {
            if (q_owner<tcb, &tcb::node>(n)->pri > t->pri) {
                q_insert_before(n, &t->node);
                return;
            }
        }
    }
    q_append(q, &t->node);
}

// Marks the running task as waiting but does not switch away from it; that happens in wait_sleep,
// which returns the ercd left by the release.
void wait_enter(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel)
{
    kernel& k = K();
    tcb* t = k.runtsk;
    rdq_remove(t);
    t->state = TTS_WAI;
    t->w.factor = factor;
    t->w.objid = objid;
    t->w.queue = queue;
    t->w.pri_ordered = pri_ordered;
    t->w.on_cancel = on_cancel;
    t->w.ercd = E_OK;
    if (queue)
        wq_insert(*queue, t, pri_ordered);
    // A tmout of 0 or below sets no timer, except for a delay, where 0 still ends at a tick.
    if (tmout > 0 || factor == TTW_DLY) {
        t->tmo.kind = tmkind::task;
        t->tmo.id = t->id;
        tmq_insert(&t->tmo, expiry_after(RELTIM(tmout)));
    }
}

ER wait_sleep()
{
    tcb* t = K().runtsk;
    dispatch();
    return t->w.ercd;
}

ER wait_block(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel)
{
    wait_enter(factor, objid, queue, pri_ordered, tmout, on_cancel);
    return wait_sleep();
}

static void wait_unlink(tcb* t)
{
    if (t->w.queue) {
        q_remove(&t->node);
        t->w.queue = nullptr;
    }
    // On a time-out the tick handler has already unlinked this node, hence the test.
    if (q_linked(t->tmo.node))
        tmq_remove(&t->tmo);
}

void wait_release(tcb* t, ER ercd)
{
    wait_unlink(t);
    // The hook is taken out first and run last, when the task's new state is already set.
    wait_hook hook = t->w.on_cancel;
    t->w.on_cancel = nullptr;
    t->w.ercd = ercd;
    t->w.factor = 0;
    if (t->state == TTS_WAS) {
        t->state = TTS_SUS;
    } else {
        make_ready(t);
    }
    if (ercd != E_OK && ercd != E_DLT && hook)
        hook(t);
}

// Unlike wait_release, this leaves state and ercd alone and runs the hook whatever the reason.
void wait_cancel(tcb* t)
{
    wait_unlink(t);
    wait_hook hook = t->w.on_cancel;
    t->w.on_cancel = nullptr;
    t->w.factor = 0;
    if (hook)
        hook(t);
}

void wait_release_all(qnode& queue, ER ercd)
{
    // The loop ends because each release unlinks the head.
    while (tcb* t = wq_head(queue))
        wait_release(t, ercd);
}

} // namespace sim::kern
