// Variable-size memory pools: first fit over the creator's memory, free neighbours coalesced.
//
// Blocks are 8-byte aligned and rounded up to 8 bytes. The free and used lists are kept by the
// kernel outside the pool, so the pool's bytes are all the callers'. Waiting tasks are served in
// queue order: a request that does not fit holds back the ones behind it.
#include <algorithm>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

namespace {

constexpr SIZE BLK_ALIGN = 8;

SIZE round_up(SIZE n) { return (n + BLK_ALIGN - 1) & ~(BLK_ALIGN - 1); }

// First fit; nullptr when no free block is large enough.
VP alloc(mplcb* p, SIZE need)
{
    for (auto it = p->free_.begin(); it != p->free_.end(); ++it) {
        if (it->second < need)
            continue;
        SIZE off = it->first;
        SIZE len = it->second;
        p->free_.erase(it);
        if (len > need)
            p->free_.emplace(off + need, len - need);
        p->used_.emplace(off, need);
        return p->base + off;
    }
    return nullptr;
}

void free_block(mplcb* p, SIZE off, SIZE len)
{
    auto next = p->free_.lower_bound(off);
    if (next != p->free_.end() && off + len == next->first) {
        len += next->second;
        next = p->free_.erase(next);
    }
    if (next != p->free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += len;
            return;
        }
    }
    p->free_.emplace(off, len);
}

} // namespace

// Hands memory to the waiters at the head of the queue while it fits.
static bool serve(mplcb* p)
{
    bool served = false;
    while (tcb* t = wq_head(p->waitq)) {
        VP blk = alloc(p, round_up(t->w.blksz));
        if (!blk)
            break;
        t->w.blk = blk;
        wait_release(t, E_OK);
        served = true;
    }
    return served;
}

void mpl_serve(ID mplid)
{
    mplcb& p = K().mpl[size_t(mplid - 1)];
    if (p.exists)
        serve(&p);
}

static void on_wait_cancel(tcb* t)
{
    mplcb& p = K().mpl[size_t(t->w.objid - 1)];
    if (p.exists)
        serve(&p);
}

void mpl_reset()
{
    for (mplcb& p : K().mpl) {
        p.exists = false;
        p.own.reset();
        p.free_.clear();
        p.used_.clear();
        q_reset(p.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check(const T_CMPL* pk)
{
    if (!pk || pk->mplsz < 8)
        return E_PAR;
    if (pk->mplatr & ~TA_TPRI)
        return E_RSATR;
    return E_OK;
}

ER create(ID, mplcb* p, const T_CMPL* pk)
{
    std::unique_ptr<std::byte[]> own;
    std::byte* base = static_cast<std::byte*>(pk->mpl);
    SIZE size = pk->mplsz;
    if (base) {
        // An area that does not start on 8 bytes loses its first bytes.
        SIZE skip = (8 - reinterpret_cast<uintptr_t>(base) % 8) % 8;
        if (size < skip + 8)
            return E_PAR;
        base += skip;
        size -= skip;
    } else {
        own = std::make_unique<std::byte[]>(size);
        base = own.get();
    }
    size &= ~SIZE(7);
    p->exists = true;
    p->c = *pk;
    p->base = base;
    p->size = size;
    p->own = std::move(own);
    p->free_.clear();
    p->used_.clear();
    p->free_.emplace(0, size);
    q_reset(p->waitq);
    return E_OK;
}

ER poll(ID mplid, UINT blksz, VP* p_blk, mplcb** out)
{
    mplcb* p = nullptr;
    if (ER er = obj_get(K().mpl, mplid, &p); er != E_OK)
        return er;
    if (!p_blk || blksz == 0 || ((SIZE(blksz) + 7) & ~SIZE(7)) > p->size)
        return E_PAR;
    *out = p;
    if (!q_empty(p->waitq))
        return E_TMOUT; // others wait ahead
    VP blk = alloc(p, (SIZE(blksz) + 7) & ~SIZE(7));
    if (!blk)
        return E_TMOUT;
    *p_blk = blk;
    return E_OK;
}

} // namespace

ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl)
{
    KCALL_INIT();
    return obj_cre(K().mpl, mplid, pk_cmpl, check, create);
}

ER_ID acre_mpl(const T_CMPL* pk_cmpl)
{
    KCALL_INIT();
    return obj_acre(K().mpl, pk_cmpl, check, create);
}

ER del_mpl(ID mplid)
{
    KCALL_INIT();
    return obj_del(K().mpl, mplid, [](mplcb* p) {
        wait_release_all(p->waitq, E_DLT);
        p->own.reset();
        p->free_.clear();
        p->used_.clear();
    });
}

ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout)
{
    KCALL_WAIT(tmout);
    mplcb* p = nullptr;
    ER er = poll(mplid, blksz, p_blk, &p);
    if (er != E_TMOUT || tmout == TMO_POL)
        return er;
    tcb* t = K().runtsk;
    t->w.blksz = blksz;
    er = wait_block(TTW_MPL, mplid, &p->waitq, p->c.mplatr & TA_TPRI, tmout, on_wait_cancel);
    if (er == E_OK)
        *p_blk = t->w.blk;
    return er;
}

ER get_mpl(ID mplid, UINT blksz, VP* p_blk) { return tget_mpl(mplid, blksz, p_blk, TMO_FEVR); }

ER pget_mpl(ID mplid, UINT blksz, VP* p_blk)
{
    KCALL_ANY();
    mplcb* p = nullptr;
    return poll(mplid, blksz, p_blk, &p);
}

ER rel_mpl(ID mplid, VP blk)
{
    KCALL_ANY();
    mplcb* p = nullptr;
    if (ER er = obj_get(K().mpl, mplid, &p); er != E_OK)
        return er;
    auto* b = static_cast<std::byte*>(blk);
    if (!b || b < p->base || b >= p->base + p->size)
        return E_PAR;
    auto it = p->used_.find(SIZE(b - p->base));
    if (it == p->used_.end())
        return E_PAR; // not the start of a block handed out
    SIZE off = it->first;
    SIZE len = it->second;
    p->used_.erase(it);
    free_block(p, off, len);
    if (serve(p))
        dispatch();
    return E_OK;
}

ER ref_mpl(ID mplid, T_RMPL* pk_rmpl)
{
    KCALL_ANY();
    return obj_ref(K().mpl, mplid, pk_rmpl, [](mplcb* p, T_RMPL* r) {
        SIZE total = 0;
        SIZE largest = 0;
        for (const auto& [off, len] : p->free_) {
            total += len;
            largest = std::max(largest, len);
        }
        r->wtskid = wq_head_id(p->waitq);
        r->fmplsz = total;
        r->fblksz = UINT(std::min<SIZE>(largest, UINT32_MAX));
    });
}

ER vref_mpl_holes(ID mplid, T_VMPLHOLE* holes, UINT max, UINT* count)
{
    KCALL_ANY();
    mplcb* p = nullptr;
    if (ER er = obj_get(K().mpl, mplid, &p); er != E_OK)
        return er;
    if (!count || (!holes && max > 0))
        return E_PAR;
    // The free list is keyed by offset: already in address order, neighbours coalesced.
    UINT n = 0;
    for (const auto& [off, len] : p->free_) {
        if (n < max)
            holes[n] = T_VMPLHOLE{.addr = p->base + off, .size = len};
        n++;
    }
    *count = n;
    return E_OK;
}
