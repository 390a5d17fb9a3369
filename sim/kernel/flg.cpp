// Event flags.
//
// With TA_CLR a set_flg releases the first waiter in queue order whose condition holds, clears the
// whole pattern and stops there: the other waiters keep waiting for the next set_flg. Without
// TA_CLR every waiter whose condition holds is released.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// Queues are emptied without releasing the tasks linked in them, so this suits only a point where
// no wait has to be completed.
void flg_reset()
{
    for (flgcb& f : K().flg) {
        f.exists = false;
        q_reset(f.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check(const T_CFLG* pk)
{
    if (!pk)
        return E_PAR;
    if (pk->flgatr & ~(TA_TPRI | TA_WMUL | TA_CLR))
        return E_RSATR;
    return E_OK;
}

ER create(ID, flgcb* f, const T_CFLG* pk)
{
    f->exists = true;
    // The packet is copied, so later calls read the attributes from f->c and not from the caller's
    // memory.
    f->c = *pk;
    f->ptn = pk->iflgptn;
    q_reset(f->waitq);
    return E_OK;
}

bool satisfied(FLGPTN ptn, FLGPTN waiptn, MODE mode)
{
    // With ptn 0b0101 and waiptn 0b0110 the common bits are 0b0100: enough for TWF_ORW, but not
    // for the AND wait, which needs all of 0b0110.
    return (mode & TWF_ORW) ? (ptn & waiptn) != 0 : (ptn & waiptn) == waiptn;
}

} // namespace

ER cre_flg(ID flgid, const T_CFLG* pk_cflg)
{
    KCALL_INIT();
    return obj_cre(K().flg, flgid, pk_cflg, check, create);
}

ER_ID acre_flg(const T_CFLG* pk_cflg)
{
    KCALL_INIT();
    return obj_acre(K().flg, pk_cflg, check, create);
}

ER del_flg(ID flgid)
{
    KCALL_INIT();
    return obj_del(K().flg, flgid, [](flgcb* f) { wait_release_all(f->waitq, E_DLT); });
}

ER set_flg(ID flgid, FLGPTN setptn)
{
    KCALL_ANY();
    flgcb* f = nullptr;
    if (ER er = obj_get(K().flg, flgid, &f); er != E_OK)
        return er;
    f->ptn |= setptn;
    const bool clear = f->c.flgatr & TA_CLR;
    // n moves on before the release, because a released task's node can no longer be relied on to
    // lead to the next waiter.
    for (qnode* n = f->waitq.next; n != &f->waitq;) {
        tcb* t = q_owner<tcb, &tcb::node>(n);
        n = n->next;
        if (satisfied(f->ptn, t->w.waiptn, t->w.wfmode)) {
            // The waiter gets the pattern as it stood before any clearing; twai_flg hands this
            // copy to its caller once the wait ends.
            t->w.flgptn = f->ptn;
            wait_release(t, E_OK);
            if (clear) {
                f->ptn = 0;
                break;
            }
        }
    }
    dispatch();
    return E_OK;
}

ER iset_flg(ID flgid, FLGPTN setptn)
{
    KCALL_INTR();
    return set_flg(flgid, setptn);
}

ER clr_flg(ID flgid, FLGPTN clrptn)
{
    KCALL_ANY();
    flgcb* f = nullptr;
    if (ER er = obj_get(K().flg, flgid, &f); er != E_OK)
        return er;
    // clrptn names the bits to keep: 0b0111 with clrptn 0b0101 leaves 0b0101, and 0 clears
    // everything.
    f->ptn &= clrptn;
    return E_OK;
}

static ER poll(flgcb* f, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, bool* done)
{
    // A zero waiptn is refused since an AND wait on it would hold at once and an OR wait never.
    if (waiptn == 0 || (wfmode & ~TWF_ORW) || !p_flgptn)
        return E_PAR;
    // Without TA_WMUL a second task is refused even when the pattern already satisfies it.
    if (!(f->c.flgatr & TA_WMUL) && !q_empty(f->waitq))
        return E_ILUSE;
    *done = satisfied(f->ptn, waiptn, wfmode);
    if (*done) {
        *p_flgptn = f->ptn;
        if (f->c.flgatr & TA_CLR)
            f->ptn = 0;
    }
    return E_OK;
}

ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout)
{
    KCALL_WAIT(tmout);
    flgcb* f = nullptr;
    if (ER er = obj_get(K().flg, flgid, &f); er != E_OK)
        return er;
    bool done = false;
    if (ER er = poll(f, waiptn, wfmode, p_flgptn, &done); er != E_OK || done)
        return er;
    if (tmout == TMO_POL)
        return E_TMOUT;
    tcb* t = K().runtsk;
    // The condition must be in place before wait_block, as set_flg tests these fields while the
    // task is queued.
    t->w.waiptn = waiptn;
    t->w.wfmode = wfmode;
    ER er = wait_block(TTW_FLG, flgid, &f->waitq, f->c.flgatr & TA_TPRI, tmout);
    // On any other result no set_flg filled w.flgptn for this wait, so the caller's variable stays
    // untouched.
    if (er == E_OK)
        *p_flgptn = t->w.flgptn;
    return er;
}

ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn)
{
    return twai_flg(flgid, waiptn, wfmode, p_flgptn, TMO_FEVR);
}

ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn)
{
    KCALL_ANY();
    flgcb* f = nullptr;
    if (ER er = obj_get(K().flg, flgid, &f); er != E_OK)
        return er;
    bool done = false;
    if (ER er = poll(f, waiptn, wfmode, p_flgptn, &done); er != E_OK)
        return er;
    return done ? E_OK : E_TMOUT;
}

ER ref_flg(ID flgid, T_RFLG* pk_rflg)
{
    KCALL_ANY();
    return obj_ref(K().flg, flgid, pk_rflg, [](flgcb* f, T_RFLG* r) {
        r->wtskid = wq_head_id(f->waitq);
        r->flgptn = f->ptn;
    });
}
