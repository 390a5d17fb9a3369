// The event queue: a binary heap of (time, id) over a table of event slots. Scheduling reuses a
// free slot and the heap's storage, so a running machine schedules and runs events without
// allocating (an event's function small enough for std::function's own buffer, as the models'
// are). A cancelled event leaves its heap entry behind: the entry's id no longer matches its
// slot's, so it is dropped when it reaches the top (or when stale entries outnumber live ones).
#include "sim/machine/clock.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace clock_detail {
constinit sim_time now = 0;
}

namespace {

// An id is (sequence number << SLOT_BITS) | slot: sequence numbers only grow, so ids are never
// reused and compare in scheduling order.
constexpr unsigned SLOT_BITS = 24;
constexpr event_id SLOT_MASK = (event_id(1) << SLOT_BITS) - 1;

struct slot {
    event_id id = 0; // 0: free
    bool watchdog = false;
    event_fn fn;
};

struct entry {
    sim_time t;
    event_id id;
};
// std::push_heap keeps the largest on top: "larger" here is the later one.
bool later(const entry& a, const entry& b) { return a.t != b.t ? a.t > b.t : a.id > b.id; }

struct clock_state {
    uint64_t seq = 1;
    std::vector<slot> slots;
    std::vector<uint32_t> free_slots;
    std::vector<entry> heap;
    size_t live = 0;      // pending events
    size_t watchdogs = 0; // of which watchdog ones
    bool frozen = false;
};

constinit clock_state clock_q;

clock_state& state() { return clock_q; }

bool pending(const clock_state& s, event_id id)
{
    size_t i = size_t(id & SLOT_MASK);
    return i < s.slots.size() && s.slots[i].id == id;
}

void release(clock_state& s, slot& sl)
{
    s.live--;
    if (sl.watchdog)
        s.watchdogs--;
    s.free_slots.push_back(uint32_t(sl.id & SLOT_MASK));
    sl.id = 0;
    sl.watchdog = false;
}

void drop_stale_top(clock_state& s)
{
    while (!s.heap.empty() && !pending(s, s.heap.front().id)) {
        std::pop_heap(s.heap.begin(), s.heap.end(), later);
        s.heap.pop_back();
    }
}

event_id schedule(sim_time t, event_fn fn, bool watchdog)
{
    clock_state& s = state();
    if (t < clock_detail::now)
        t = clock_detail::now;
    uint32_t i;
    if (!s.free_slots.empty()) {
        i = s.free_slots.back();
        s.free_slots.pop_back();
    } else {
        i = uint32_t(s.slots.size());
        s.slots.emplace_back();
    }
    event_id id = (s.seq++ << SLOT_BITS) | i;
    slot& sl = s.slots[i];
    sl.id = id;
    sl.watchdog = watchdog;
    sl.fn = std::move(fn);
    s.live++;
    if (watchdog)
        s.watchdogs++;
    if (s.heap.size() > 2 * s.live + 64) {
        // Mostly cancelled entries: keep the live ones only.
        std::erase_if(s.heap, [&](const entry& e) { return !pending(s, e.id); });
        std::make_heap(s.heap.begin(), s.heap.end(), later);
    }
    s.heap.push_back({t, id});
    std::push_heap(s.heap.begin(), s.heap.end(), later);
    return id;
}

} // namespace

event_id clock_at(sim_time t, event_fn fn) { return schedule(t, std::move(fn), false); }

event_id clock_in(sim_time dt, event_fn fn) { return schedule(clock_detail::now + dt, std::move(fn), false); }

event_id clock_at_watchdog(sim_time t, event_fn fn) { return schedule(t, std::move(fn), true); }

bool clock_has_live_events()
{
    const clock_state& s = state();
    return s.live > s.watchdogs;
}

void clock_cancel(event_id id)
{
    clock_state& s = state();
    if (id == 0 || !pending(s, id))
        return;
    slot& sl = s.slots[size_t(id & SLOT_MASK)];
    event_fn gone = std::move(sl.fn);
    sl.fn = nullptr;
    release(s, sl);
    // gone is destroyed here, after the queue is consistent again.
}

std::optional<sim_time> clock_next()
{
    clock_state& s = state();
    drop_stale_top(s);
    if (s.heap.empty())
        return std::nullopt;
    return s.heap.front().t;
}

void clock_advance_to(sim_time t)
{
    clock_state& s = state();
    if (s.frozen)
        return;
    for (;;) {
        drop_stale_top(s);
        if (s.heap.empty() || s.heap.front().t > t)
            break;
        entry e = s.heap.front();
        std::pop_heap(s.heap.begin(), s.heap.end(), later);
        s.heap.pop_back();
        slot& sl = s.slots[size_t(e.id & SLOT_MASK)];
        event_fn fn = std::move(sl.fn);
        sl.fn = nullptr;
        release(s, sl);
        if (e.t > clock_detail::now)
            clock_detail::now = e.t;
        fn();
    }
    if (t > clock_detail::now)
        clock_detail::now = t;
}

void clock_advance(sim_time dt) { clock_advance_to(clock_detail::now + dt); }

void clock_reset()
{
    clock_state& s = state();
    // Functions are destroyed with the queue already empty: a destructor that cancels finds nothing.
    std::vector<slot> old;
    old.swap(s.slots);
    s.free_slots.clear();
    s.heap.clear();
    s.live = s.watchdogs = 0;
    clock_detail::now = 0;
    // Ids keep counting up: a handle a model or the log mirror kept from the last machine must
    // not cancel an event of this one.
    s.frozen = false;
    old.clear();
}

void clock_freeze(bool on) { state().frozen = on; }

} // namespace sim
