// The runtime core. Shared state changes with IRQ masked through one global nesting counter;
// tasks are woken only after the section is left.
#include "src/comsvc/hostlink/rt_core.h"

#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/hostlink/abs_layer.h"

namespace {

// Written into the free memory itself, at the start of each free run, so a unit must be at least
// this large. Each region keeps its chunks in address order, which free_locked needs for merging.
struct free_chunk_t {
    free_chunk_t* next;
    uint32_t units;
};

// The 16-byte header keeps its two list links as 32-bit offsets from the first region ever
// added (the heap's base), so it has the camera's size on a 64-bit host. LINK_HEAD stands for
// the list head itself.
struct block_hdr_t {
    uint32_t next;
    uint32_t prev;
    uint32_t size;
    ID owner;
};
static_assert(sizeof(block_hdr_t) == RT_BLOCK_HEADER);
constexpr uint32_t HDR = RT_BLOCK_HEADER;
constexpr uint32_t LINK_HEAD = 0xffffffffu;

// A region is on two lists at once: a plain one by address, used to find a block's region, and a
// circular one by unit size, used to choose where to allocate. A slot with total_units 0 is
// unused.
struct rt_region_t {
    rt_region_t* addr_next;
    rt_region_t* size_next;
    rt_region_t* size_prev;
    free_chunk_t* free;
    uintptr_t start;
    uintptr_t end;
    uint32_t total_units;
    uint32_t free_units;
    uint32_t unit;
};

struct rt_heap_t {
    rt_region_t* addr_list = nullptr;
    rt_region_t size_head{}; // circular list head in unit-size order
    int count = 0;
    uint32_t reserved = 0;
    rt_wait_list_t mem_wait;
    std::array<rt_region_t, RT_REGIONS_MAX> slots{};
};

// Waiters link by index into one pool shared by all wait lists; next also chains the unused
// entries. The woken flag keeps an entry from being woken twice before it is rearmed or dequeued.
struct rt_waiter_t {
    int16_t next;
    int16_t prev;
    uint16_t kind;
    uint16_t woken;
    ID task;
};

// A ring of two-word messages. The positions rd and wr count words, while count and capacity count
// messages.
struct rt_chan_t {
    uint32_t rd = 0, wr = 0;
    uint32_t* buf = nullptr;
    uint32_t count = 0, capacity = 0;
    rt_wait_list_t send_wait, recv_wait;
};

// One count for the whole system, not one per task: it works because IRQ stays masked while it is
// above 0.
int32_t crit_count;
bool crit_was_masked;
int16_t waiter_free;
rt_heap_t heap;
std::array<rt_waiter_t, RT_WAITERS> waiters;
std::array<rt_chan_t, RT_CHANNELS> chans;
// The allocated blocks, newest first (circular; the head stands in for the control record).
block_hdr_t block_head{LINK_HEAD, LINK_HEAD, 0, 0};
uintptr_t link_base; // 0 until the first region is added

block_hdr_t* hdr_of(void* p) { return reinterpret_cast<block_hdr_t*>(static_cast<uint8_t*>(p) - HDR); }
block_hdr_t* at(uint32_t link) { return link == LINK_HEAD ? &block_head : reinterpret_cast<block_hdr_t*>(link_base + link); }
uint32_t link_of(const block_hdr_t* h) { return h == &block_head ? LINK_HEAD : uint32_t(reinterpret_cast<uintptr_t>(h) - link_base); }

// An empty list needs no special case: LINK_HEAD then leads back to block_head, whose prev and
// next both end up at the new block.
void block_list_push(block_hdr_t* h)
{
    h->next = block_head.next;
    h->prev = LINK_HEAD;
    at(block_head.next)->prev = link_of(h);
    block_head.next = link_of(h);
}

void block_list_unlink(block_hdr_t* h)
{
    at(h->prev)->next = h->next;
    at(h->next)->prev = h->prev;
}

// Regions of equal unit size keep the order in which they were added, since the walk passes equal
// units.
void size_list_insert(rt_region_t* r)
{
    rt_region_t* head = &heap.size_head;
    rt_region_t* at = head->size_next;
    while (at != head && at->unit <= r->unit)
        at = at->size_next;
    r->size_next = at;
    r->size_prev = at->size_prev;
    at->size_prev->size_next = r;
    at->size_prev = r;
}

void* region_alloc(rt_region_t* r, size_t size)
{
    // Rounds size plus header up to whole units. With 128-byte units, 112 bytes give 127 / 128 + 1
    // = 1 unit, and 113 bytes give 128 / 128 + 1 = 2.
    const uint32_t need = uint32_t((size + HDR - 1) / r->unit + 1);
    free_chunk_t* prev = nullptr;
    for (free_chunk_t* c = r->free; c; prev = c, c = c->next) {
        if (c->units < need)
            continue;
        uint8_t* blk;
        // The block is cut from the chunk's tail, so the chunk's own links stay where they are.
        // Taking 1 unit from a fresh chunk of 256 leaves 255 and puts the block at unit 255.
        if (c->units > need) {
            c->units -= need;
            blk = reinterpret_cast<uint8_t*>(c) + uintptr_t(c->units) * r->unit;
        } else {
            (prev ? prev->next : r->free) = c->next;
            blk = reinterpret_cast<uint8_t*>(c);
        }
        r->free_units -= need;
        auto* h = reinterpret_cast<block_hdr_t*>(blk);
        // The size covers whole units and the header, so free_locked can turn it back into a unit
        // count without a remainder.
        h->size = need * r->unit;
        h->owner = abs_get_tid();
        block_list_push(h);
        return blk + HDR;
    }
    return nullptr;
}

// 0 on success, RT_ERR when the block is not an allocated block of a region.
int free_locked(void* p)
{
    auto* h = hdr_of(p);
    const uintptr_t ha = reinterpret_cast<uintptr_t>(h);
    rt_region_t* r = heap.addr_list;
    for (; r; r = r->addr_next) {
        if (r->start <= ha && ha < r->end)
            break;
    }
    if (!r || (ha - r->start) % r->unit != 0)
        return RT_ERR;
    // A free chunk that holds the header, or starts inside the block, means a double free.
    for (free_chunk_t* c = r->free; c; c = c->next) {
        const uintptr_t cs = reinterpret_cast<uintptr_t>(c);
        const uintptr_t ce = cs + uintptr_t(c->units) * r->unit;
        if ((cs <= ha && ha < ce))
            return RT_ERR;
    }
    // The block must be on the block list (a pointer into a block's middle is refused).
    bool listed = false;
    for (block_hdr_t* b = at(block_head.next); b != &block_head; b = at(b->next)) {
        if (b == h) {
            listed = true;
            break;
        }
    }
    if (!listed || h->size == 0 || ha + h->size > r->end)
        return RT_ERR;
    block_list_unlink(h);
    // The unit count is taken and the block unlinked before the chunk is written, because the
    // chunk overlays the same bytes as the header.
    const uint32_t units = h->size / r->unit;
    auto* nc = reinterpret_cast<free_chunk_t*>(h);
    nc->units = units;
    free_chunk_t* prev = nullptr;
    free_chunk_t* next = r->free;
    while (next && reinterpret_cast<uintptr_t>(next) < ha) {
        prev = next;
        next = next->next;
    }
    nc->next = next;
    (prev ? prev->next : r->free) = nc;
    r->free_units += units;
    // Merging with the following chunk comes first, so the merge with the preceding one takes over
    // the joined length. With 2 free units before, 1 freed and 5 after, the new chunk grows to 6
    // and the preceding one to 8.
    if (next && ha + uintptr_t(units) * r->unit == reinterpret_cast<uintptr_t>(next)) {
        nc->units += next->units;
        nc->next = next->next;
    }
    if (prev && reinterpret_cast<uintptr_t>(prev) + uintptr_t(prev->units) * r->unit == ha) {
        prev->units += nc->units;
        prev->next = nc->next;
    }
    return 0;
}

int chan_check(int channel) { return (channel < 0 || channel >= RT_CHANNELS) ? RT_ERR_CHAN : 0; }

} // namespace

// The outermost section notes whether IRQ was masked already (the initial task runs its whole
// set-up masked) and leaves it so; otherwise leaving unmasks it.
void rt_crit_enter()
{
    if (crit_count == 0) {
        crit_was_masked = (cpsr_get_irq_disable() & PSR_I_BIT) != 0;
    }
    ++crit_count;
}

void rt_crit_leave()
{
    // A leave without a matching enter is ignored, so the count cannot go below 0.
    if (crit_count == 0)
        return;
    if (--crit_count == 0 && !crit_was_masked)
        cpu_irq_enable();
}

int32_t rt_crit_depth() { return crit_count; }

// Adds regions until an entry with start 0. Unusable entries (too small, overlapping, out of link
// reach) are skipped without an error; a zero address after rounding or a lack of slots stops the
// walk with RT_ERR, and the regions added before that stay.
int rt_heap_add(const rt_region_cfg_t* regions)
{
    int result = 0;
    {
        rt_crit_guard cs;
        for (const rt_region_cfg_t* e = regions; e && e->start != 0; ++e) {
            // The start is rounded up and the end down to 4 bytes: start 0x1001 with length 0x100
            // becomes 0x1004 to 0x1100.
            const uintptr_t start = (e->start + 3) & ~uintptr_t(3);
            const uintptr_t end = (e->start + e->length) & ~uintptr_t(3);
            const uint32_t unit = (e->unit + 3) & ~3u;
            if (start == 0 || end == 0) {
                result = RT_ERR;
                break;
            }
            if (unit < HDR || end <= start || (end - start) / unit == 0)
                continue;
            // The first usable region fixes the base for all block links. It must not move while
            // blocks exist, since their links are offsets from it.
            if (link_base == 0)
                link_base = start;
            // Links are 32-bit offsets from the base: a region beyond their reach is skipped.
            if (start < link_base || end - link_base >= LINK_HEAD)
                continue;
            rt_region_t* slot = nullptr;
            for (rt_region_t& s : heap.slots) {
                if (s.total_units == 0) {
                    slot = &s;
                    break;
                }
            }
            if (!slot) {
                result = RT_ERR;
                break;
            }
            bool overlap = false;
            rt_region_t* prev = nullptr;
            for (rt_region_t* r = heap.addr_list; r; r = r->addr_next) {
                // Ends are exclusive, so regions lying back to back do not overlap; rt_core_init
                // depends on that.
                if ((start >= r->start && start < r->end) || (r->start >= start && r->start < end))
                    overlap = true;
                // The list is in address order, so the last match is the new region's predecessor.
                if (r->start < start)
                    prev = r;
            }
            if (overlap)
                continue;
            *slot = rt_region_t{};
            slot->start = start;
            slot->end = end;
            slot->unit = unit;
            slot->total_units = slot->free_units = uint32_t((end - start) / unit);
            // The end is pulled back to a whole number of units: 1000 bytes in units of 128 give 7
            // units and an end at 896, and the rest goes unused.
            slot->end = start + uintptr_t(slot->total_units) * unit;
            slot->free = reinterpret_cast<free_chunk_t*>(start);
            slot->free->next = nullptr;
            slot->free->units = slot->total_units;
            slot->addr_next = prev ? prev->addr_next : heap.addr_list;
            (prev ? prev->addr_next : heap.addr_list) = slot;
            size_list_insert(slot);
            ++heap.count;
        }
    }
    if (heap.mem_wait.first != -1)
        rt_wake_all(&heap.mem_wait);
    return result;
}

// Pass 1 goes from small units to large and takes the first region with a free unit that holds the
// whole block. Pass 2 goes from large to small through the regions with smaller units and needs a
// run of adjacent ones. A request of 500 bytes takes one 1024-byte unit, or five 128-byte units
// once the larger ones are gone.
void* rt_malloc(size_t size)
{
    // The limit keeps size plus header and the unit count within 32 bits.
    if (size == 0 || size > 0x7fffffff)
        return nullptr;
    rt_crit_guard cs;
    rt_region_t* head = &heap.size_head;
    // The list head links to itself only after rt_core_init; before that there is nothing to
    // allocate from.
    if (!head->size_next)
        return nullptr;
    for (rt_region_t* r = head->size_next; r != head; r = r->size_next) {
        if (r->unit >= size + HDR && r->free_units != 0)
            return region_alloc(r, size);
    }
    for (rt_region_t* r = head->size_prev; r != head; r = r->size_prev) {
        if (r->unit >= size + HDR)
            continue; // had no free units in pass 1
        if (void* p = region_alloc(r, size))
            return p;
    }
    return nullptr;
}

// Memory waiters are woken only after a successful free and outside the critical section. They
// stay queued until they dequeue themselves.
int rt_free(void* p)
{
    if (!p || reinterpret_cast<uintptr_t>(p) % 4 != 0)
        return RT_ERR;
    int rc;
    {
        rt_crit_guard cs;
        rc = free_locked(p);
    }
    if (rc == 0 && heap.mem_wait.first != -1)
        rt_wake_all(&heap.mem_wait);
    return rc;
}

// Needs the address of a live block, since the header in front of it is read unchecked. A 100-byte
// request in a 128-byte unit reports 112.
size_t rt_block_size(const void* p)
{
    if (!p)
        return 0;
    return hdr_of(const_cast<void*>(p))->size - HDR;
}

void* rt_realloc(void* p, size_t size)
{
    if (!p)
        return rt_malloc(size);
    if (size == 0) {
        rt_free(p);
        return nullptr;
    }
    // The new block is taken even when shrinking, so both exist for a moment. If this fails, the
    // old block stays valid and still belongs to the caller.
    void* n = rt_malloc(size);
    if (!n)
        return nullptr;
    // This is the old block's capacity, not the size once asked for: growing a 100-byte request
    // held in one 128-byte unit copies 112 bytes.
    const size_t old = rt_block_size(p);
    std::memcpy(n, p, old < size ? old : size);
    rt_free(p);
    return n;
}

// Owner 0 matches every block, including the channel buffer that rt_core_init allocates.
int rt_free_owner(ID owner)
{
    int first = 0;
    // Each round searches from the list head again, because the section is left between finding a
    // block and freeing it and the list may change meanwhile.
    for (;;) {
        void* victim = nullptr;
        {
            rt_crit_guard cs;
            for (block_hdr_t* b = at(block_head.next); b != &block_head; b = at(b->next)) {
                if (owner == 0 || b->owner == owner) {
                    victim = reinterpret_cast<uint8_t*>(b) + HDR;
                    break;
                }
            }
        }
        if (!victim)
            return first;
        const int rc = rt_free(victim);
        // An error ends the loop; otherwise the same block could be found again without end.
        if (rc != 0) {
            if (first == 0)
                first = rc;
            return first;
        }
    }
}

// Takes the region's aligned start, as rt_heap_info reports it. A region with any unit in use is
// refused, since its blocks would lose their region.
int rt_heap_remove(uintptr_t start)
{
    rt_crit_guard cs;
    start &= ~uintptr_t(3);
    rt_region_t* prev = nullptr;
    for (rt_region_t* r = heap.addr_list; r; prev = r, r = r->addr_next) {
        if (r->start != start)
            continue;
        if (r->free_units != r->total_units)
            return RT_ERR;
        (prev ? prev->addr_next : heap.addr_list) = r->addr_next;
        r->size_prev->size_next = r->size_next;
        r->size_next->size_prev = r->size_prev;
        // A zero total marks the slot as unused, so rt_heap_add can take it again.
        r->total_units = 0;
        --heap.count;
        return 0;
    }
    return RT_ERR;
}

int rt_heap_count() { return heap.count; }

// Fills the first n regions in address order; asking for more than exist is refused before
// anything is written.
int rt_heap_info(rt_heap_info_t* table, int n)
{
    rt_crit_guard cs;
    if (n > heap.count)
        return -101;
    rt_region_t* r = heap.addr_list;
    for (int i = 0; i < n; ++i, r = r->addr_next) {
        if (!r)
            return RT_ERR;
        table[i] = {r->start, uint32_t(r->end - r->start), r->free_units};
    }
    return 0;
}

// Queues the task at the end and returns the entry's index, which the caller must keep for
// rearming and dequeuing. It does not sleep. RT_ERR means the pool shared by all lists is used up.
int rt_wait_enqueue(ID task, int kind, rt_wait_list_t* list)
{
    rt_crit_guard cs;
    const int16_t i = waiter_free;
    if (i < 0)
        return RT_ERR;
    waiter_free = waiters[i].next;
    waiters[i] = {-1, list->last, uint16_t(kind), 0, task};
    if (list->last >= 0)
        waiters[list->last].next = i;
    else
        list->first = i;
    list->last = i;
    return i;
}

// The index must be an entry now on this list. The entry goes to the front of the unused chain and
// is the next to be handed out.
int rt_wait_dequeue(int index, rt_wait_list_t* list)
{
    rt_crit_guard cs;
    rt_waiter_t& w = waiters[index];
    if (w.prev >= 0)
        waiters[w.prev].next = w.next;
    else
        list->first = w.next;
    if (w.next >= 0)
        waiters[w.next].prev = w.prev;
    else
        list->last = w.prev;
    w.next = waiter_free;
    waiter_free = int16_t(index);
    return 0;
}

// Lets a task that was woken but must wait again be woken once more without losing its place in
// the list.
int rt_wait_rearm(int index)
{
    rt_crit_guard cs;
    waiters[index].woken = 0;
    return 0;
}

// Task IDs are gathered under the critical section and woken after it, kind 0 before the others.
// Each array can hold the whole pool, so neither can overflow.
int rt_wake_all(rt_wait_list_t* list)
{
    std::array<ID, RT_WAITERS> kind0{}, kind1{};
    size_t n0 = 0, n1 = 0;
    {
        rt_crit_guard cs;
        for (int16_t i = list->first; i >= 0; i = waiters[i].next) {
            if (waiters[i].woken)
                continue;
            waiters[i].woken = 1;
            (waiters[i].kind == 0 ? kind0[n0++] : kind1[n1++]) = waiters[i].task;
        }
    }
    for (size_t i = 0; i < n0; ++i)
        abs_wup_tsk(kind0[i]);
    for (size_t i = 0; i < n1; ++i)
        abs_wup_tsk(kind1[i]);
    return 0;
}

// Wakes the longest-queued task not yet woken. RT_ERR says nobody was waiting, which the channel
// calls ignore as normal.
int rt_wake_one(rt_wait_list_t* list)
{
    ID task = 0;
    {
        rt_crit_guard cs;
        for (int16_t i = list->first; i >= 0; i = waiters[i].next) {
            if (!waiters[i].woken) {
                waiters[i].woken = 1;
                task = waiters[i].task;
                break;
            }
        }
    }
    if (task == 0)
        return RT_ERR;
    abs_wup_tsk(task);
    return 0;
}

int rt_mem_wait_enqueue(ID task) { return rt_wait_enqueue(task, 1, &heap.mem_wait); }
int rt_mem_wait_dequeue(int index) { return rt_wait_dequeue(index, &heap.mem_wait); }

// Never waits: a full channel gives RT_ERR, and a caller that wants to wait queues itself with
// rt_chan_wait_send.
int rt_chan_send(int channel, uint32_t word1, uint32_t word2)
{
    if (int rc = chan_check(channel))
        return rc;
    rt_chan_t& c = chans[channel];
    {
        rt_crit_guard cs;
        if (c.count >= c.capacity)
            return RT_ERR;
        ++c.count;
        c.buf[c.wr] = word1;
        c.buf[c.wr + 1] = word2;
        c.wr += 2;
        // With a capacity of 30 messages the positions run from 0 to 58 in steps of 2, and 60
        // wraps to 0.
        if (c.wr >= 2 * c.capacity)
            c.wr = 0;
    }
    rt_wake_one(&c.recv_wait);
    return 0;
}

// Takes the oldest message; words must have room for two. The freed place is offered to one
// waiting sender.
int rt_chan_recv(int channel, uint32_t* words)
{
    if (int rc = chan_check(channel))
        return rc;
    rt_chan_t& c = chans[channel];
    {
        rt_crit_guard cs;
        if (c.count == 0)
            return RT_ERR;
        --c.count;
        words[0] = c.buf[c.rd];
        words[1] = c.buf[c.rd + 1];
        c.rd += 2;
        if (c.rd >= 2 * c.capacity)
            c.rd = 0;
    }
    rt_wake_one(&c.send_wait);
    return 0;
}

int rt_chan_wait_send(int channel, ID task)
{
    if (int rc = chan_check(channel))
        return rc;
    return rt_wait_enqueue(task, 1, &chans[channel].send_wait);
}
int rt_chan_wait_recv(int channel, ID task)
{
    if (int rc = chan_check(channel))
        return rc;
    return rt_wait_enqueue(task, 1, &chans[channel].recv_wait);
}
int rt_chan_unwait_send(int channel, int index)
{
    if (int rc = chan_check(channel))
        return rc;
    return rt_wait_dequeue(index, &chans[channel].send_wait);
}
int rt_chan_unwait_recv(int channel, int index)
{
    if (int rc = chan_check(channel))
        return rc;
    return rt_wait_dequeue(index, &chans[channel].recv_wait);
}

// The order matters: list heads and link base come before the regions, and the regions before the
// channel buffer, which is allocated from them.
int rt_core_init()
{
    heap.addr_list = nullptr;
    heap.size_head.size_next = heap.size_head.size_prev = &heap.size_head;
    heap.count = 0;
    heap.reserved = 0;
    heap.mem_wait = {};
    for (rt_region_t& s : heap.slots)
        s = rt_region_t{};
    block_head.next = block_head.prev = LINK_HEAD;
    const uintptr_t base = reinterpret_cast<uintptr_t>(dram_virt(RT_HEAP_PHYS));
    const rt_region_cfg_t regions[] = {
        {base, RT_REGION_BYTES, 128},
        {base + RT_REGION_BYTES, RT_REGION_BYTES, 1024},
        {base + 2 * RT_REGION_BYTES, RT_REGION_BYTES, 1024},
        {0, 0, 0},
    };
    link_base = base;
    rt_heap_add(regions);
    // Chains the entries 0 to 9, with -1 ending the chain.
    for (int i = 0; i < RT_WAITERS; ++i)
        waiters[i] = {int16_t(i + 1 < RT_WAITERS ? i + 1 : -1), -1, 0, 0, 0};
    waiter_free = 0;
    // 3 channels of 30 messages at 8 bytes are 720 bytes, which with the header fit one 1024-byte
    // unit.
    auto* buf = static_cast<uint32_t*>(rt_malloc(RT_CHANNELS * RT_CHAN_CAPACITY * 8));
    if (!buf)
        return RT_ERR;
    // Each channel owns 60 words of the shared buffer, so they start at words 0, 60 and 120.
    for (int i = 0; i < RT_CHANNELS; ++i)
        chans[i] = rt_chan_t{0, 0, buf + i * RT_CHAN_CAPACITY * 2, 0, RT_CHAN_CAPACITY, {}, {}};
    crit_count = 0;
    return 0;
}
