// Data queues: a ring of one-word entries; senders wait when it is full (or when it has no room
// at all), receivers when it is empty. A forced send drops the oldest entry instead of waiting.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// Waiting tasks are not released, only unlinked from the heads; head and count are left for create
// to set.
void dtq_reset()
{
    for (dtqcb& d : K().dtq) {
        d.exists = false;
        d.ring.clear();
        q_reset(d.swaitq);
        q_reset(d.rwaitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

// A capacity of 0 is accepted, and so is a null buffer.
ER check(const T_CDTQ* pk)
{
    if (!pk)
        return E_PAR;
    if (pk->dtqatr & ~TA_TPRI)
        return E_RSATR;
    return E_OK;
}

ER create(ID, dtqcb* d, const T_CDTQ* pk)
{
    d->exists = true;
    d->c = *pk;
    // Entries are kept in this ring; the buffer named in the record is not used for them.
    d->ring.assign(pk->dtqcnt, 0);
    d->head = 0;
    d->count = 0;
    q_reset(d->swaitq);
    q_reset(d->rwaitq);
    return E_OK;
}

// The caller must make sure there is room, which also rules out a capacity of 0 and its division
// by zero. With capacity 4, head 3 and count 2 the new entry goes to slot (3 + 2) % 4 = 1.
void push(dtqcb* d, VP_INT data)
{
    d->ring[(d->head + d->count) % d->c.dtqcnt] = data;
    d->count++;
}

// Needs count above 0. The head wraps, so with capacity 4 it moves from slot 3 to slot 0.
VP_INT pop(dtqcb* d)
{
    VP_INT data = d->ring[d->head];
    d->head = (d->head + 1) % d->c.dtqcnt;
    d->count--;
    return data;
}

// Hands data to the first waiting receiver; false when none waits.
bool give_receiver(dtqcb* d, VP_INT data)
{
    // Receivers wait only when the ring is empty, so passing the word straight to one overtakes no
    // older entry.
    tcb* t = wq_head(d->rwaitq);
    if (!t)
        return false;
    // Stored before the release, because trcv_dtq reads the word from its own control block when
    // it wakes.
    t->w.data = data;
    wait_release(t, E_OK);
    dispatch();
    return true;
}

// The return value reports only a failed lookup; done says whether the word was delivered or
// stored. The callers decide what a full queue means: tsnd_dtq waits, psnd_dtq returns E_TMOUT.
ER send_nowait(ID dtqid, VP_INT data, bool* done)
{
    dtqcb* d = nullptr;
    if (ER er = obj_get(K().dtq, dtqid, &d); er != E_OK)
        return er;
    *done = true;
    if (give_receiver(d, data))
        return E_OK;
    if (d->count < d->c.dtqcnt) {
        push(d, data);
        return E_OK;
    }
    *done = false;
    return E_OK;
}

// Takes an entry if there is one (refilling from a waiting sender); false when none.
bool take(dtqcb* d, VP_INT* p_data)
{
    if (d->count > 0) {
        *p_data = pop(d);
        // Senders wait only while the ring is full, so the pop made exactly the one slot needed.
        // The sender's word goes in at the tail, behind everything sent before it.
        if (tcb* t = wq_head(d->swaitq)) {
            push(d, t->w.data);
            wait_release(t, E_OK);
            dispatch();
        }
        return true;
    }
    if (tcb* t = wq_head(d->swaitq)) { // a queue without room: straight from the sender
        *p_data = t->w.data;
        wait_release(t, E_OK);
        dispatch();
        return true;
    }
    return false;
}

} // namespace

ER cre_dtq(ID dtqid, const T_CDTQ* pk_cdtq)
{
    KCALL_INIT();
    return obj_cre(K().dtq, dtqid, pk_cdtq, check, create);
}

ER_ID acre_dtq(const T_CDTQ* pk_cdtq)
{
    KCALL_INIT();
    return obj_acre(K().dtq, pk_cdtq, check, create);
}

ER del_dtq(ID dtqid)
{
    KCALL_INIT();
    // Tasks waiting on either side wake with E_DLT, and words that were still queued are lost.
    return obj_del(K().dtq, dtqid, [](dtqcb* d) {
        wait_release_all(d->swaitq, E_DLT);
        wait_release_all(d->rwaitq, E_DLT);
        d->ring.clear();
    });
}

ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout)
{
    KCALL_WAIT(tmout);
    bool done = false;
    // Returns E_OK when the word has gone out, or the lookup's error; only a full queue goes on to
    // the wait.
    if (ER er = send_nowait(dtqid, data, &done); er != E_OK || done)
        return er;
    if (tmout == TMO_POL)
        return E_TMOUT;
    // send_nowait has already checked the ID, so it can index the table directly; IDs start at 1.
    dtqcb* d = &K().dtq[size_t(dtqid - 1)];
    // The word stays in the sender's control block during the wait, where take picks it up, so it
    // must be set before blocking.
    K().runtsk->w.data = data;
    return wait_block(TTW_SDTQ, dtqid, &d->swaitq, d->c.dtqatr & TA_TPRI, tmout);
}

ER snd_dtq(ID dtqid, VP_INT data) { return tsnd_dtq(dtqid, data, TMO_FEVR); }

ER psnd_dtq(ID dtqid, VP_INT data)
{
    KCALL_ANY();
    bool done = false;
    if (ER er = send_nowait(dtqid, data, &done); er != E_OK)
        return er;
    return done ? E_OK : E_TMOUT;
}

ER ipsnd_dtq(ID dtqid, VP_INT data)
{
    KCALL_INTR();
    return psnd_dtq(dtqid, data);
}

ER fsnd_dtq(ID dtqid, VP_INT data)
{
    KCALL_ANY();
    dtqcb* d = nullptr;
    if (ER er = obj_get(K().dtq, dtqid, &d); er != E_OK)
        return er;
    // Without room there is no oldest entry to drop, so the call is refused even when a receiver
    // is waiting.
    if (d->c.dtqcnt == 0)
        return E_ILUSE;
    if (give_receiver(d, data))
        return E_OK;
    // Dropping the oldest entry frees the slot for the new one: a full a, b, c, d becomes b, c, d,
    // e. Senders already waiting keep waiting.
    if (d->count == d->c.dtqcnt)
        (void)pop(d);
    push(d, data);
    return E_OK;
}

ER ifsnd_dtq(ID dtqid, VP_INT data)
{
    KCALL_INTR();
    return fsnd_dtq(dtqid, data);
}

ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout)
{
    KCALL_WAIT(tmout);
    dtqcb* d = nullptr;
    if (ER er = obj_get(K().dtq, dtqid, &d); er != E_OK)
        return er;
    if (!p_data)
        return E_PAR;
    if (take(d, p_data))
        return E_OK;
    if (tmout == TMO_POL)
        return E_TMOUT;
    tcb* t = K().runtsk;
    // Receivers queue in order of arrival whatever the attributes say; TA_TPRI orders only the
    // senders.
    ER er = wait_block(TTW_RDTQ, dtqid, &d->rwaitq, false, tmout);
    // After a timeout or a deletion no word was handed over, and the caller's variable is left
    // alone.
    if (er == E_OK)
        *p_data = t->w.data;
    return er;
}

ER rcv_dtq(ID dtqid, VP_INT* p_data) { return trcv_dtq(dtqid, p_data, TMO_FEVR); }

ER prcv_dtq(ID dtqid, VP_INT* p_data)
{
    KCALL_ANY();
    dtqcb* d = nullptr;
    if (ER er = obj_get(K().dtq, dtqid, &d); er != E_OK)
        return er;
    if (!p_data)
        return E_PAR;
    return take(d, p_data) ? E_OK : E_TMOUT;
}

ER ref_dtq(ID dtqid, T_RDTQ* pk_rdtq)
{
    KCALL_ANY();
    return obj_ref(K().dtq, dtqid, pk_rdtq, [](dtqcb* d, T_RDTQ* r) {
        r->stskid = wq_head_id(d->swaitq);
        r->rtskid = wq_head_id(d->rwaitq);
        // Counts the entries in the ring only, not the words held by waiting senders.
        r->sdtqcnt = d->count;
    });
}
