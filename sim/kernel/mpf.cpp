// Fixed-size memory pools over the creator's memory (or the kernel's own when none is given).
//
// The kernel keeps its bookkeeping outside the pool: a free block is not written to, so a
// block's contents survive until it is handed out again, and a stray write into a free block
// cannot corrupt the pool.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

void mpf_reset()
{
    for (mpfcb& p : K().mpf) {
        p.exists = false;
        p.own.reset();
        p.freelist.clear();
        p.used.clear();
        q_reset(p.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

constexpr UINT BLK_ALIGN = 8;

ER check(const T_CMPF* pk)
{
    if (!pk || pk->blkcnt == 0 || pk->blksz == 0)
        return E_PAR;
    if (pk->mpfatr & ~TA_TPRI)
        return E_RSATR;
    if (pk->mpf && (reinterpret_cast<uintptr_t>(pk->mpf) % BLK_ALIGN) != 0)
        return E_PAR;
    // Keeps the round-up in create from wrapping past the top of 32 bits to a tiny block size.
    if (pk->blksz > UINT32_MAX - BLK_ALIGN)
        return E_PAR;
    return E_OK;
}

ER create(ID, mpfcb* p, const T_CMPF* pk)
{
    // Rounds up to a multiple of 8, so each block stays aligned: 13 becomes 20 & ~7 = 16, while 16
    // stays 16.
    UINT blksz = (pk->blksz + BLK_ALIGN - 1) & ~(BLK_ALIGN - 1);
    std::unique_ptr<std::byte[]> own;
    std::byte* base = static_cast<std::byte*>(pk->mpf);
    if (!base) {
        // Allocating before the first write to p means that an exception from make_unique leaves
        // the control block unchanged.
        own = std::make_unique<std::byte[]>(TSZ_MPF(pk->blkcnt, pk->blksz));
        base = own.get();
    }
    p->exists = true;
    p->c = *pk;
    p->base = base;
    p->blksz = blksz;
    p->own = std::move(own);
    p->freelist.clear();
    for (UINT i = pk->blkcnt; i > 0; i--)
        p->freelist.push_back(i - 1); // the lowest block is handed out first
    p->used.assign(pk->blkcnt, false);
    q_reset(p->waitq);
    return E_OK;
}

// The free list must not be empty; poll checks that first. The offset is multiplied in SIZE, not
// in UINT.
VP take(mpfcb* p)
{
    UINT i = p->freelist.back();
    p->freelist.pop_back();
    p->used[i] = true;
    return p->base + SIZE(i) * p->blksz;
}

// *out is set once the ID and p_blk have passed, before the empty test, so tget_mpf has a usable
// pool when it goes on to wait after E_TMOUT.
ER poll(ID mpfid, VP* p_blk, mpfcb** out)
{
    mpfcb* p = nullptr;
    if (ER er = obj_get(K().mpf, mpfid, &p); er != E_OK)
        return er;
    if (!p_blk)
        return E_PAR;
    *out = p;
    if (p->freelist.empty())
        return E_TMOUT;
    *p_blk = take(p);
    return E_OK;
}

} // namespace

ER cre_mpf(ID mpfid, const T_CMPF* pk_cmpf)
{
    KCALL_INIT();
    return obj_cre(K().mpf, mpfid, pk_cmpf, check, create);
}

ER_ID acre_mpf(const T_CMPF* pk_cmpf)
{
    KCALL_INIT();
    return obj_acre(K().mpf, pk_cmpf, check, create);
}

ER del_mpf(ID mpfid)
{
    KCALL_INIT();
    return obj_del(K().mpf, mpfid, [](mpfcb* p) {
        // Waiters are released with E_DLT before the storage goes. Resetting own frees only
        // kernel-allocated memory; with a creator's area it is already null.
        wait_release_all(p->waitq, E_DLT);
        p->own.reset();
        p->freelist.clear();
        p->used.clear();
    });
}

ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout)
{
    KCALL_WAIT(tmout);
    mpfcb* p = nullptr;
    ER er = poll(mpfid, p_blk, &p);
    if (er != E_TMOUT || tmout == TMO_POL)
        return er;
    tcb* t = K().runtsk;
    er = wait_block(TTW_MPF, mpfid, &p->waitq, p->c.mpfatr & TA_TPRI, tmout);
    if (er == E_OK)
        *p_blk = t->w.blk;
    return er;
}

ER get_mpf(ID mpfid, VP* p_blk) { return tget_mpf(mpfid, p_blk, TMO_FEVR); }

ER pget_mpf(ID mpfid, VP* p_blk)
{
    KCALL_ANY();
    mpfcb* p = nullptr;
    return poll(mpfid, p_blk, &p);
}

ER rel_mpf(ID mpfid, VP blk)
{
    KCALL_ANY();
    mpfcb* p = nullptr;
    if (ER er = obj_get(K().mpf, mpfid, &p); er != E_OK)
        return er;
    auto* b = static_cast<std::byte*>(blk);
    if (!b || b < p->base)
        return E_PAR;
    SIZE off = SIZE(b - p->base);
    // Only the exact start of a block passes. With 16-byte blocks and blkcnt 4, offset 40 fails
    // because 40 % 16 is 8, and offset 64 fails because 64 / 16 is 4, one past the last index.
    if (off % p->blksz != 0 || off / p->blksz >= p->c.blkcnt)
        return E_PAR;
    UINT i = UINT(off / p->blksz);
    if (!p->used[i])
        return E_PAR; // not handed out (a double release)
    // The block passes directly to the first waiter: used[i] stays true and the index never
    // reaches the free list, so no other caller can take it in between. The block pointer must be
    // stored before the release, as tget_mpf reads it once its wait ends with E_OK.
    if (tcb* t = wq_head(p->waitq)) {
        t->w.blk = blk;
        wait_release(t, E_OK);
        dispatch();
        return E_OK;
    }
    p->used[i] = false;
    // Pushed on the end that take pops from, so the block released last is the next one handed
    // out.
    p->freelist.push_back(i);
    return E_OK;
}

ER ref_mpf(ID mpfid, T_RMPF* pk_rmpf)
{
    KCALL_ANY();
    return obj_ref(K().mpf, mpfid, pk_rmpf, [](mpfcb* p, T_RMPF* r) {
        r->wtskid = wq_head_id(p->waitq);
        r->fblkcnt = UINT(p->freelist.size());
    });
}
