// Mailboxes: messages linked through their own header, in arrival order or by message priority
// (FIFO within one priority).
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

void mbx_reset()
{
    // Queued messages are only forgotten here, not written to or freed: their storage belongs to
    // the senders.
    for (mbxcb& m : K().mbx) {
        m.exists = false;
        m.head = m.tail = nullptr;
        q_reset(m.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check(const T_CMBX* pk)
{
    if (!pk)
        return E_PAR;
    if (pk->mbxatr & ~(TA_TPRI | TA_MPRI))
        return E_RSATR;
    // maxmpri is examined only with TA_MPRI set; without it any value passes, since nothing reads
    // it later.
    if ((pk->mbxatr & TA_MPRI) && (pk->maxmpri < TMIN_MPRI || pk->maxmpri > TMAX_MPRI))
        return E_PAR;
    return E_OK;
}

ER create(ID, mbxcb* m, const T_CMBX* pk)
{
    m->exists = true;
    m->c = *pk;
    m->head = m->tail = nullptr;
    q_reset(m->waitq);
    return E_OK;
}

// The cast holds only if the message starts with a T_MSG_PRI header, so callers test TA_MPRI
// before calling this.
PRI msg_pri(const T_MSG* msg) { return reinterpret_cast<const T_MSG_PRI*>(msg)->msgpri; }

// The link is stored in the sender's own message, so that memory must stay valid and unmodified
// until the message is received.
void enqueue(mbxcb* m, T_MSG* msg)
{
    msg->pk_next = nullptr;
    if (!m->head) {
        m->head = m->tail = msg;
        return;
    }
    // The tail carries the largest priority value, so a message that is equal or larger goes last
    // without a scan. Equality counts here, which keeps FIFO order within one priority.
    if (!(m->c.mbxatr & TA_MPRI) || msg_pri(m->tail) <= msg_pri(msg)) {
        m->tail->pk_next = msg;
        m->tail = msg;
        return;
    }
    // Walking the links rather than the nodes lets an insert before the head need no special case.
    // With 1, 3, 5 queued, a new 3 stops at the link to 5, giving 1, 3, 3, 5. The tail is larger
    // than the new message here, so the walk stops before the end and tail stays correct.
    T_MSG** link = &m->head;
    while (*link && msg_pri(*link) <= msg_pri(msg))
        link = &(*link)->pk_next;
    msg->pk_next = *link;
    *link = msg;
}

T_MSG* dequeue(mbxcb* m)
{
    T_MSG* msg = m->head;
    if (msg) {
        m->head = msg->pk_next;
        if (!m->head)
            m->tail = nullptr;
    }
    return msg;
}

} // namespace

ER cre_mbx(ID mbxid, const T_CMBX* pk_cmbx)
{
    KCALL_INIT();
    return obj_cre(K().mbx, mbxid, pk_cmbx, check, create);
}

ER_ID acre_mbx(const T_CMBX* pk_cmbx)
{
    KCALL_INIT();
    return obj_acre(K().mbx, pk_cmbx, check, create);
}

ER del_mbx(ID mbxid)
{
    KCALL_INIT();
    return obj_del(K().mbx, mbxid, [](mbxcb* m) { wait_release_all(m->waitq, E_DLT); });
}

ER snd_mbx(ID mbxid, T_MSG* pk_msg)
{
    KCALL_ANY();
    mbxcb* m = nullptr;
    if (ER er = obj_get(K().mbx, mbxid, &m); er != E_OK)
        return er;
    if (!pk_msg)
        return E_PAR;
    if ((m->c.mbxatr & TA_MPRI) && (msg_pri(pk_msg) < TMIN_MPRI || msg_pri(pk_msg) > m->c.maxmpri))
        return E_PAR;
    // A receiver blocks only after finding the queue empty, so with a task waiting there is no
    // older message to overtake. The message goes straight into the task's wait data and is never
    // linked, and it must be stored before the release.
    if (tcb* t = wq_head(m->waitq)) {
        t->w.msg = pk_msg;
        wait_release(t, E_OK);
        dispatch();
        return E_OK;
    }
    enqueue(m, pk_msg);
    return E_OK;
}

ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout)
{
    KCALL_WAIT(tmout);
    mbxcb* m = nullptr;
    if (ER er = obj_get(K().mbx, mbxid, &m); er != E_OK)
        return er;
    if (!ppk_msg)
        return E_PAR;
    if (T_MSG* msg = dequeue(m)) {
        *ppk_msg = msg;
        return E_OK;
    }
    if (tmout == TMO_POL)
        return E_TMOUT;
    tcb* t = K().runtsk;
    ER er = wait_block(TTW_MBX, mbxid, &m->waitq, m->c.mbxatr & TA_TPRI, tmout);
    // snd_mbx filled w.msg before releasing this task; on any other result the caller's pointer is
    // left untouched.
    if (er == E_OK)
        *ppk_msg = t->w.msg;
    return er;
}

ER rcv_mbx(ID mbxid, T_MSG** ppk_msg) { return trcv_mbx(mbxid, ppk_msg, TMO_FEVR); }

ER prcv_mbx(ID mbxid, T_MSG** ppk_msg)
{
    KCALL_ANY();
    mbxcb* m = nullptr;
    if (ER er = obj_get(K().mbx, mbxid, &m); er != E_OK)
        return er;
    if (!ppk_msg)
        return E_PAR;
    T_MSG* msg = dequeue(m);
    if (!msg)
        return E_TMOUT;
    *ppk_msg = msg;
    return E_OK;
}

ER ref_mbx(ID mbxid, T_RMBX* pk_rmbx)
{
    KCALL_ANY();
    return obj_ref(K().mbx, mbxid, pk_rmbx, [](mbxcb* m, T_RMBX* r) {
        r->wtskid = wq_head_id(m->waitq);
        // The head message is reported but stays queued; the pointer is null when the mailbox is
        // empty.
        r->pk_msg = m->head;
    });
}
