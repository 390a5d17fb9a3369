#include "src/comsvc/mqueue.h"

#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

namespace {

mqueue_t queues[MQUEUE_MAX];
constexpr int16_t QUEUE_BEING_MADE = -1;

// The CPU lock of a task form or of an interrupt form.
struct cpu_lock {
    bool isr;
    void lock() const { isr ? iloc_cpu() : loc_cpu(); }
    void unlock() const { isr ? iunl_cpu() : unl_cpu(); }
};
constexpr cpu_lock task_lock{false};
constexpr cpu_lock isr_lock{true};

// The slot of a queue in use, or nullptr. Called under the lock.
mqueue_t* lookup(int16_t id)
{
    if (id < 1 || id > MQUEUE_MAX || queues[id - 1].id != id)
        return nullptr;
    return &queues[id - 1];
}

void put(mqueue_t* q, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    if (q->write_ptr == q->buf_end)
        q->write_ptr = q->buf_start;
    *q->write_ptr++ = mqueue_msg_t{msg, p1, p2};
    q->count++;
    q->total++;
    if (uint32_t(q->count) > q->high_water)
        q->high_water = uint32_t(q->count);
}

// Overwrites the newest message when the queue is full; count stays at capacity.
void put_forced(mqueue_t* q, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    if (uint32_t(q->count) == q->capacity) {
        q->write_ptr--;
        *q->write_ptr++ = mqueue_msg_t{msg, p1, p2};
        q->total++;
    } else {
        put(q, msg, p1, p2);
    }
}

void take(mqueue_t* q, uint32_t* msg, uintptr_t* p1, uintptr_t* p2)
{
    const mqueue_msg_t m = *q->read_ptr++;
    if (q->read_ptr == q->buf_end)
        q->read_ptr = q->buf_start;
    q->count--;
    if (msg)
        *msg = m.msg;
    if (p1)
        *p1 = m.param1;
    if (p2)
        *p2 = m.param2;
}

// The three kinds of send when the queue is full.
enum class when_full { wait, refuse, replace, refuse_isr };

int send(const char* name, const cpu_lock& lk, when_full mode, int16_t id, uint32_t msg, uintptr_t p1,
         uintptr_t p2)
{
    lk.lock();
    mqueue_t* q = lookup(id);
    if (!q) {
        lk.unlock();
        printk("MQUEUE: %s(%d) fails", name, id);
        return 0;
    }
    if (mode == when_full::wait) {
        while (uint32_t(q->count) == q->capacity) {
            q->waiting_senders++;
            const ID flg = q->flag_id;
            lk.unlock();
            FLGPTN ptn = 0;
            const ER er = wai_flg(flg, MQUEUE_FLG_SPACE, TWF_ANDW, &ptn);
            lk.lock();
            q->waiting_senders--;
            if (er != E_OK || lookup(id) != q) {
                // The queue went away under the waiter (deleted, or the wait was cut short).
                lk.unlock();
                return 0;
            }
        }
        put(q, msg, p1, p2);
        // A freed slot's wake-up releases one sender and clears the flag: a sender that leaves
        // space behind passes it on to the next sender waiting.
        if (uint32_t(q->count) < q->capacity && q->waiting_senders > 0) {
            const ID flg = q->flag_id;
            lk.unlock();
            set_flg(flg, MQUEUE_FLG_SPACE);
            lk.lock();
            if (lookup(id) != q) {
                lk.unlock();
                return 0;
            }
        }
    } else if (mode == when_full::replace) {
        put_forced(q, msg, p1, p2);
    } else if (uint32_t(q->count) >= q->capacity) {
        lk.unlock();
        if (mode == when_full::refuse_isr)
            printk("MQUEUE: %s(%d) waits for space", name, id);
        return -1;
    } else {
        put(q, msg, p1, p2);
    }
    // The flag is set outside the lock (the kernel refuses it while the CPU is locked); a bit set
    // before the waiter waits stays set for it.
    const bool wake_receiver = q->waiting_receivers > 0;
    const ID flg = q->flag_id;
    lk.unlock();
    if (wake_receiver)
        lk.isr ? iset_flg(flg, MQUEUE_FLG_MSG) : set_flg(flg, MQUEUE_FLG_MSG);
    return 0;
}

int receive(const char* name, bool wait, int16_t id, uint32_t* msg, uintptr_t* p1, uintptr_t* p2)
{
    loc_cpu();
    mqueue_t* q = lookup(id);
    if (!q) {
        unl_cpu();
        printk("MQUEUE: %s(%d) fails", name, id);
        return 0;
    }
    if (!wait && q->count <= 0) {
        unl_cpu();
        return -1;
    }
    while (q->count == 0) {
        q->waiting_receivers++;
        const ID flg = q->flag_id;
        unl_cpu();
        FLGPTN ptn = 0;
        const ER er = wai_flg(flg, MQUEUE_FLG_MSG, TWF_ANDW, &ptn);
        loc_cpu();
        q->waiting_receivers--;
        if (er != E_OK || lookup(id) != q) {
            unl_cpu();
            return 0;
        }
    }
    take(q, msg, p1, p2);
    const bool wake_sender = q->waiting_senders > 0;
    // A message's wake-up releases one receiver and clears the flag: a receiver that leaves
    // messages behind passes it on to the next receiver waiting.
    const bool wake_receiver = q->count > 0 && q->waiting_receivers > 0;
    const ID flg = q->flag_id;
    unl_cpu();
    if (wake_sender)
        set_flg(flg, MQUEUE_FLG_SPACE);
    if (wake_receiver)
        set_flg(flg, MQUEUE_FLG_MSG);
    return 0;
}

} // namespace

void mqueue_init() { std::memset(queues, 0, sizeof(queues)); }

int16_t acre_mqueue(uint32_t capacity)
{
    const uint64_t bytes = uint64_t(capacity) * sizeof(mqueue_msg_t);
    if (capacity == 0 || bytes > UINT32_MAX)
        return 0;
    loc_cpu();
    int slot = -1;
    for (int i = 0; i < MQUEUE_MAX; i++) {
        if (queues[i].id == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        unl_cpu();
        return 0;
    }
    mqueue_t* q = &queues[slot];
    std::memset(q, 0, sizeof(*q));
    q->id = QUEUE_BEING_MADE;  // claims the slot; no lookup finds it yet
    q->capacity = capacity;
    unl_cpu();

    // A queue without its flag or its ring is never handed out.
    T_CFLG cflg{.flgatr = TA_TPRI | TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID flg = acre_flg(&cflg);
    VP ring = nullptr;
    if (flg <= 0 || pget_mpl(MPL_CACHED, UINT(bytes), &ring) != E_OK) {
        if (flg > 0)
            del_flg(flg);
        loc_cpu();
        q->id = 0;
        unl_cpu();
        return 0;
    }
    loc_cpu();
    q->id = int16_t(slot + 1);
    q->flag_id = int16_t(flg);
    q->buf_start = q->read_ptr = static_cast<mqueue_msg_t*>(ring);
    q->buf_end = q->write_ptr = q->buf_start + capacity;
    const int16_t id = q->id;
    unl_cpu();
    return id;
}

int del_mqueue(int16_t id)
{
    loc_cpu();
    mqueue_t* q = lookup(id);
    if (!q) {
        unl_cpu();
        printk("MQUEUE: del_mqueue(%d) fails", id);
        return 0;
    }
    const ID flg = q->flag_id;
    void* ring = q->buf_start;
    q->id = 0;
    unl_cpu();
    del_flg(flg);
    rel_mpl(MPL_CACHED, ring);
    return 0;
}

int snd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("snd_mqueue", task_lock, when_full::wait, id, msg, p1, p2);
}
int psnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("psnd_mqueue", task_lock, when_full::refuse, id, msg, p1, p2);
}
int fsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("fsnd_mqueue", task_lock, when_full::replace, id, msg, p1, p2);
}
// An interrupt handler cannot wait for space: the message is refused and the sender told so.
int isnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("isnd_mqueue", isr_lock, when_full::refuse_isr, id, msg, p1, p2);
}
int ipsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("ipsnd_mqueue", isr_lock, when_full::refuse, id, msg, p1, p2);
}
int ifsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    return send("ifsnd_mqueue", isr_lock, when_full::replace, id, msg, p1, p2);
}

int rcv_mqueue(int16_t id, uint32_t* msg, uintptr_t* p1, uintptr_t* p2)
{
    return receive("rcv_mqueue", true, id, msg, p1, p2);
}
// Its failure text is the waiting form's, as the callers know it.
int prcv_mqueue(int16_t id, uint32_t* msg, uintptr_t* p1, uintptr_t* p2)
{
    return receive("rcv_mqueue", false, id, msg, p1, p2);
}

int ref_mqueue(int16_t id, mqueue_t* out)
{
    loc_cpu();
    const mqueue_t* q = lookup(id);
    if (q && out)
        *out = *q;
    unl_cpu();
    return q ? 0 : -1;
}
