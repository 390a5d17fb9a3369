// The trace and module service.
#include "src/comsvc/hostlink/brs_service.h"

#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/hostlink/kstat_module.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/kobj/kobj_inspect.h"

namespace {

// Answers host requests that control an event trace and a table of modules, and records the trace
// events themselves. The server task receives a request, picks the trace or module group from its
// upper 16 bits, and replies in 32-bit words, the first of which is a status. Trace settings live
// in a control record in DRAM that the host can change too, so trace_record reads them afresh for
// each event and checks them before writing. Starting or stopping a recording queues a reason,
// which goes out as the reply to a request the host has left waiting.
constexpr int RING = 16;

// busy is 0 when idle, 1 while a command runs and 2 during a reset. Bit 4 of flags means that wait
// holds an unanswered request. allocated is set only for a trace buffer taken from the heap, so
// brs_reset never frees one the host placed.
struct brs_state_t {
    uint16_t port;
    uint32_t buf_size;
    uint32_t buf_phys;
    void* allocated;
    uint8_t busy;
    uint32_t flags;
    hl_handle_t wait;
    uint16_t wait_max;
    std::array<uint32_t, RING> ring;
    int count, rd, wr;
};

brs_state_t bs;
// Indexed by slot number minus one. The pointers are borrowed, so a registered module must stay in
// place.
std::array<const brs_module_t*, BRS_MODULE_SLOTS> modules;
// The snapshots handed to the host and not yet given back: the only blocks 0x20006 frees, so a
// host's word never frees the runtime's other blocks.
constexpr int SNAPSHOTS = 8;
std::array<void*, SNAPSHOTS> snapshots;

// False when all entries are in use; the caller still owns the block then and must free it.
bool snapshot_take(void* p)
{
    for (void*& s : snapshots)
        if (!s) {
            s = p;
            return true;
        }
    return false;
}

bool snapshot_give_back(uint32_t addr)
{
    // Empty entries are skipped before the address is compared. The entry is cleared at once, so
    // giving the same address back twice fails the second time.
    for (void*& s : snapshots)
        if (s && dram_phys(s) == addr) {
            s = nullptr;
            return true;
        }
    return false;
}
std::array<uint32_t, BRS_MODULE_SLOTS> module_enabled;

uint8_t* ctl() { return static_cast<uint8_t*>(dram_virt(RT_TRACE_CTL_PHYS)); }
uint32_t get(uint32_t off) { return hl_get32(ctl() + off); }
void set(uint32_t off, uint32_t v) { hl_put32(ctl() + off, v); }

// Only queues the reason. With 16 waiting, a new one is dropped and the older ones are kept.
void notify(uint32_t reason)
{
    if (bs.count >= RING)
        return;
    bs.ring[size_t(bs.wr)] = reason;
    bs.wr = (bs.wr + 1) % RING;
    ++bs.count;
}

// A new recording starts with an empty ring: the count drops to 0 and both positions return to the
// start of the buffer.
void start_recording(uint32_t reason)
{
    set(TC_STATE, get(TC_STATE) | TRACE_RECORDING);
    set(TC_COUNT, 0);
    set(TC_OLDEST, get(TC_BUFFER));
    set(TC_NEXT, get(TC_BUFFER));
    notify(reason);
}

// Leaves count and positions alone, so the recorded events can still be fetched.
void stop_recording(uint32_t reason)
{
    set(TC_STATE, get(TC_STATE) & ~TRACE_RECORDING);
    notify(reason);
}

// Walks a condition set: true when a condition fires (its hit count reaches its threshold).
bool match_set(uint32_t set_off, const uint8_t* ev)
{
    uint8_t* s = ctl() + set_off;
    // The count sits in shared memory, so it is capped at 8 to keep the walk inside the set.
    // Conditions are 20 bytes each after the 4-byte count, so condition 2 starts at 4 + 40 = 44.
    const uint32_t n = hl_get32(s) > 8 ? 8 : hl_get32(s);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* c = s + 4 + 20 * i;
        if (!(hl_get32(c + 16) & 1))
            continue;
        bool all = true;
        // An unset field matches everything: 0 for the bytes and the halfword, all ones for the
        // two words, where 0 is a value that can be asked for.
        for (int b = 0; b < 4; ++b)
            all &= c[b] == 0 || c[b] == ev[b];
        all &= hl_get32(c + 4) == 0xffffffffu || hl_get32(c + 4) == hl_get32(ev + 4);
        all &= hl_get32(c + 8) == 0xffffffffu || hl_get32(c + 8) == hl_get32(ev + 8);
        all &= hl_get16(c + 12) == 0 || hl_get16(c + 12) == hl_get16(ev + 12);
        if (!all)
            continue;
        // Byte 14 counts hits up to the threshold in byte 15. With a threshold of 3 the first two
        // matches only count and the third fires; a threshold of 0 fires on the first match.
        if (c[14] < c[15])
            ++c[14];
        if (c[14] == c[15]) {
            // Start and stop conditions disarm themselves after firing. An exclude condition stays
            // armed with its count at the threshold, so it goes on filtering later matches.
            if (set_off != TC_EXCLUDE)
                hl_put32(c + 16, hl_get32(c + 16) & ~1u);
            return true;
        }
    }
    return false;
}

int trace_status_to_reply(int st)
{
    switch (st) {
    case 0: return 0;
    case 1: return -17;
    case 2: return -3;
    case 3: return -19;
    case 4: return -13;
    case 5: return -12;
    case 6: return -18;
    case 10: return -20;
    case 11: return -21;
    default: return -22;
    }
}

// Holds at most five words. A reply larger than the host's buffer is sent empty, not cut short:
// two words against a maximum of 4 bytes give length 0.
void reply_words(const hl_handle_t& h, uint16_t max, const int32_t* words, int n)
{
    uint8_t out[20] = {};
    for (int i = 0; i < n; ++i)
        hl_put32(out + 4 * i, uint32_t(words[i]));
    const size_t len = size_t(4 * n) <= max ? size_t(4 * n) : 0;
    hl_reply(h.address, h.fragment, len, out);
}

void clear_sets()
{
    // One call clears three sets, which relies on them lying back to back from TC_EXCLUDE.
    std::memset(ctl() + TC_EXCLUDE, 0, 3 * TRACE_SET_SIZE);
}

void trace_command(const uint8_t* req, const hl_handle_t& h, uint16_t max)
{
    const uint32_t cmd = hl_get32(req);
    // This request gets no reply yet. Its handle is kept until a reason is queued, or is answered
    // at once if one already is. A second such request replaces the first.
    if (cmd == 0x10101) {
        bs.wait = h;
        bs.wait_max = max;
        bs.flags |= 4;
        if (bs.count)
            brs_send_notification();
        return;
    }
    int st = 0;
    int32_t r[5] = {0};
    int n = 1;
    bs.busy = 1;
    rt_crit_enter();
    const uint32_t state = get(TC_STATE);
    switch (cmd) {
    case 0x10001:
        if (!(state & TRACE_CONFIGURED))
            st = 4;
        else if (state & TRACE_HELD)
            st = 10;
        else if (get(TC_COUNT) == 0)
            st = 5;
        else {
            set(TC_COUNT, 0);
            set(TC_OLDEST, get(TC_BUFFER));
            set(TC_NEXT, get(TC_BUFFER));
        }
        break;
    case 0x10002:
        if (!(state & TRACE_HELD))
            st = 11;
        else
            set(TC_STATE, state & ~TRACE_HELD);
        break;
    case 0x10003:
        // Setting the state to 0 also drops TRACE_CONFIGURED, without which 0x10007 would refuse
        // to set up a new buffer.
        clear_sets();
        set(TC_STATE, 0);
        set(TC_CALLBACKS, 0);
        bs.count = bs.rd = bs.wr = 0;
        break;
    case 0x10004: r[1] = int32_t(get(TC_COUNT)); n = 2; break;
    case 0x10005: r[1] = int32_t(get(TC_CAPACITY)); n = 2; break;
    case 0x10006:
        if (board_counter_hz() == 0)
            st = -3;
        r[1] = int32_t(board_counter_hz());
        n = 2;
        break;
    case 0x10007: {
        if (state & TRACE_CONFIGURED) {
            st = 3;
            break;
        }
        uint32_t addr = hl_get32(req + 4);
        const uint32_t size = hl_get32(req + 8);
        // Halves are rounded down to 32 bytes: a size of 1000 gives 500, then 480. Sizes under 64
        // leave nothing and are refused.
        const uint32_t half = (size / 2) & ~31u;
        if (half == 0) {
            st = 2;
            break;
        }
        if (addr == 0) {
            // The heap is called outside the critical section. It is entered again before the
            // result is tested, so both outcomes reach the common rt_crit_leave below with it
            // held.
            rt_crit_leave();
            void* p = rt_malloc(2 * half);
            rt_crit_enter();
            if (!p) {
                st = -11;
                break;
            }
            bs.allocated = p;
            addr = dram_phys(p);
        } else if (!hl_memory_access_allowed() || !dram_contains(addr, size)) {
            // The ring is written where the host says: only a host trusted with memory (hostdbg=on)
            // may place it, and only inside DRAM.
            st = 2;
            break;
        }
        // A nonzero byte 12 uses one half only. For a size of 1000 that is 480 bytes and a
        // capacity of 224 / 16 = 14 records; otherwise 960 bytes and 480 / 16 = 30.
        const uint32_t usable = (req[12] ? half : 2 * half);
        bs.buf_phys = addr;
        bs.buf_size = usable;
        set(TC_BUFFER, addr);
        set(TC_CAPACITY, ((usable / 2) & ~31u) / 16);
        set(TC_COUNT, 0);
        set(TC_OLDEST, addr);
        set(TC_NEXT, addr);
        set(TC_STATE, TRACE_CONFIGURED);
        break;
    }
    case 0x10008: r[1] = 0; n = 2; break;
    default: st = -4; break;
    }
    rt_crit_leave();
    bs.busy = 0;
    // Negative values are already reply codes and pass unchanged; the others are internal statuses
    // that need translating, so 4 goes out as -13.
    r[0] = st < 0 ? st : trace_status_to_reply(st);
    reply_words(h, max, r, n);
}

// Slots count from 1. The checks run in order, so a reset in progress hides a bad slot, and a bad
// slot is caught before it can index the table. The reply is three words even on failure.
void module_command(const uint8_t* req, const hl_handle_t& h, uint16_t max)
{
    const uint32_t cmd = hl_get32(req);
    const uint32_t slot = hl_get32(req + 4);
    int32_t r[3] = {0, 0, 0};
    if (bs.busy == 2)
        r[0] = -11;
    else if (slot == 0 || slot > BRS_MODULE_SLOTS)
        r[0] = -14;
    else if (!modules[slot - 1])
        r[0] = -15;
    else {
        bs.busy = 1;
        const brs_module_t* m = modules[slot - 1];
        switch (cmd) {
        case 0x20001: r[1] = int32_t(m->info); break;
        case 0x20002:
            if (m->enable)
                m->enable();
            module_enabled[slot - 1] = 1;
            break;
        case 0x20003:
            if (m->disable)
                m->disable();
            module_enabled[slot - 1] = 0;
            break;
        case 0x20004: r[1] = m->query ? m->query() : 0; break;
        case 0x20005: {
            // A module that can tell its current size is asked; otherwise its fixed snapshot size
            // is used. A size of 0 is answered like a failed allocation, with -7.
            const uint32_t size = m->current_size ? m->current_size() : m->snapshot_size;
            void* p = size ? rt_malloc(size) : nullptr;
            if (p && !snapshot_take(p)) {
                rt_free(p); // as many snapshots out as can be tracked: the host frees some first
                p = nullptr;
            }
            if (!p) {
                r[0] = -7;
                break;
            }
            // The host gets a physical address and owns the snapshot until it gives it back with
            // 0x20006.
            r[1] = int32_t(dram_phys(p));
            r[2] = m->collect ? m->collect(p, size) : 0;
            break;
        }
        case 0x20006: {
            const uint32_t addr = hl_get32(req + 8);
            // Only a snapshot handed out above may be given back, once.
            r[0] = snapshot_give_back(addr) && rt_free(dram_virt(addr)) == 0 ? 0 : -1;
            break;
        }
        default: r[0] = -16; break;
        }
        bs.busy = 0;
    }
    reply_words(h, max, r, 3);
}

} // namespace

uint32_t trace_ctl_phys() { return RT_TRACE_CTL_PHYS; }

// Forgets buffer, modules and snapshots without freeing them, so it belongs before they are in
// use. Modules must be registered again afterwards.
void trace_ctl_reset()
{
    std::memset(ctl(), 0, TRACE_CTL_SIZE);
    bs = brs_state_t{};
    modules = {};
    module_enabled = {};
    snapshots = {};
}

// Replaces whatever the slot held; a null module empties it.
int brs_module_register(int slot, const brs_module_t* module)
{
    if (slot < 1 || slot > BRS_MODULE_SLOTS)
        return -1;
    modules[size_t(slot - 1)] = module;
    return 0;
}

// Takes one event through start or stop conditions, then the exclude set, then into the ring. The
// guard covers the whole path, because the ring's count and positions must change together.
void trace_record(uint8_t type, uint32_t value)
{
    rt_crit_guard cs;
    uint32_t state = get(TC_STATE);
    if (!(state & TRACE_CONFIGURED) || (state & TRACE_HELD))
        return;
    uint8_t ev[20] = {};
    ev[0] = type;
    ev[2] = 3;
    hl_put32(ev + 4, uint32_t(abs_get_tid()));
    hl_put32(ev + 8, value);
    bool record;
    if (state & TRACE_RECORDING) {
        // Set before the stop conditions are tried, so the event that ends a recording is still
        // stored. The one that starts it becomes the first record.
        record = true;
        if (match_set(TC_STOP, ev))
            stop_recording(5);
    } else {
        record = match_set(TC_START, ev);
        if (record)
            start_recording(2);
    }
    // Excluding comes last: an excluded event is not stored, yet it can already have started or
    // stopped the recording.
    if (!record || match_set(TC_EXCLUDE, ev))
        return;
    const uint32_t cap = get(TC_CAPACITY);
    if (cap == 0)
        return;
    // Read only after the conditions have run, because start_recording resets these fields.
    uint32_t count = get(TC_COUNT);
    const uint32_t base = get(TC_BUFFER);
    uint32_t next = get(TC_NEXT);
    // The host may rewrite the control record: a ring that is not in DRAM records nothing.
    if (cap > (1u << 22) || !dram_contains(base, size_t(cap) * TRACE_RECORD) || next < base ||
        next - base >= cap * TRACE_RECORD || (next - base) % TRACE_RECORD != 0)
        return;
    if (count < cap) {
        set(TC_COUNT, ++count);
        if (count == cap && (get(TC_STATE) & TRACE_STOP_FULL))
            stop_recording(7);
    } else {
        // A full ring overwrites its oldest record: the count stays at capacity and the oldest
        // position moves on by one, wrapping at the end.
        uint32_t oldest = get(TC_OLDEST) + TRACE_RECORD;
        if (oldest >= base + cap * TRACE_RECORD)
            oldest = base;
        set(TC_OLDEST, oldest);
    }
    uint8_t* rec = static_cast<uint8_t*>(dram_virt(next));
    std::memset(rec, 0, TRACE_RECORD);
    rec[0] = type;
    rec[1] = 3;
    hl_put32(rec + 4, uint32_t(abs_get_tid()));
    hl_put32(rec + 8, value);
    abs_timestamp_t ts{};
    abs_get_timestamp(&ts);
    hl_put32(rec + 24, ts.tick);
    hl_put32(rec + 28, ts.sub_tick);
    next += TRACE_RECORD;
    if (next >= base + cap * TRACE_RECORD)
        next = base;
    set(TC_NEXT, next);
}

int trace_start(int reason)
{
    if (reason != 3)
        return 2;
    rt_crit_guard cs;
    if (!(get(TC_STATE) & TRACE_CONFIGURED))
        return 4;
    // Starting while a recording runs empties the ring and begins again.
    start_recording(3);
    return 0;
}

int trace_stop(int reason)
{
    if (reason != 6)
        return 2;
    rt_crit_guard cs;
    if (!(get(TC_STATE) & TRACE_RECORDING))
        return 6;
    stop_recording(6);
    return 0;
}

// Needs both a queued reason and a waiting request.
bool brs_notifications_waiting() { return bs.count > 0 && (bs.flags & 4); }

void brs_send_notification()
{
    uint32_t reason;
    {
        rt_crit_guard cs;
        if (!bs.count || !(bs.flags & 4))
            return;
        reason = bs.ring[size_t(bs.rd)];
        bs.rd = (bs.rd + 1) % RING;
        --bs.count;
        // One request is good for one reason. The host must ask again for the next, which stays
        // queued until then. The reply itself is sent after the guard is released.
        bs.flags &= ~4u;
    }
    const int32_t r[5] = {0, int32_t(reason), 0, 0, 0};
    reply_words(bs.wait, bs.wait_max, r, 5);
}

int brs_reset(intptr_t)
{
    bs.busy = 2;
    clear_sets();
    set(TC_STATE, 0);
    set(TC_CALLBACKS, 0);
    // The state was cleared first, so trace_record no longer writes to the buffer when it goes
    // back to the heap.
    if (bs.allocated)
        rt_free(bs.allocated);
    bs.allocated = nullptr;
    bs.count = bs.rd = bs.wr = 0;
    bs.flags = 0;
    bs.busy = 0;
    return 0;
}

int brs_module_reset(intptr_t)
{
    // Refuses while a command is running. Setting busy to 2 then makes module_command answer -11
    // until the modules have been reset; their registrations remain.
    if (bs.busy == 1)
        return -1;
    bs.busy = 2;
    for (const brs_module_t* m : modules) {
        if (m && m->reset)
            m->reset();
    }
    bs.busy = 0;
    return 0;
}

void brs_server_task(VP_INT)
{
    bs.port = hl_port_open(HL_PORT_BRS, "brs");
    if (bs.port == 0)
        abs_ext_tsk();
    hl_hook_set(2, brs_reset);
    hl_hook_set(3, brs_module_reset);
    brs_module_register(1, kobj_module());
    brs_module_register(3, kstat_module());
    uint8_t req[20];
    for (;;) {
        // Cleared before each receive, so words missing from a short request read as 0. A bare
        // 0x20001, for instance, has slot 0 and is answered with -14.
        std::memset(req, 0, sizeof req);
        uint16_t max = 0;
        hl_handle_t h{};
        const int n = hl_receive(HL_PORT_BRS, sizeof req, req, &max, &h);
        if (n <= 0)
            continue;
        // The lower half is the command within the group: 0x20005 belongs to 0x20000. An unknown
        // group gets the single word -1, so the host is not left waiting.
        const uint32_t group = hl_get32(req) & 0xffff0000u;
        if (group == 0x10000)
            trace_command(req, h, max);
        else if (group == 0x20000)
            module_command(req, h, max);
        else {
            const int32_t e = -1;
            reply_words(h, max, &e, 1);
        }
    }
}
