// The debug agent's server and event tasks.
//
// On the host, code runs from the host's memory, so an event point cannot replace an executed
// instruction: the agent still writes the event-point instruction into target memory, and a
// task that reaches that place runs dbg_execute_at, which takes the undefined-instruction path
// in the task's own context and parks the task there until the debugger lets it go.
#include "src/comsvc/hostlink/dbg_agent.h"

#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/exception.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/brs_service.h"
#include "src/comsvc/hostlink/dbg_conditions.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// State of a context; context 0 stands for the whole system. ST_IMMEDIATE is ORed onto ST_ACTIVE
// by a continue that was answered at once, so a plain comparison with ST_ACTIVE fails for such a
// context and code that accepts both masks the bit off first.
constexpr uint32_t ST_FREE = 0, ST_ACTIVE = 1, ST_STOPPED = 2, ST_INACTIVE = 4;
constexpr uint32_t ST_IMMEDIATE = 1u << 31;
// How a context came to stop decides how it is let go: SF_EXC means the task parked itself in
// dbg_trap and needs a wakeup, SF_REQ means command 22 suspended it and it needs a resume.
constexpr uint32_t SF_RUNNING = 1, SF_HELD = 2, SF_EXC = 1u << 28, SF_REQ = 1u << 29;
// Layout of a register record: r0-r12, sp, lr, pc at 15, cpsr at 16, and word 17, which
// dbg_exception fills with 0.
constexpr int REGS = 18;
constexpr int REG_PC = 15;

// A step target of a context: where the task is to stop next.
struct step_t {
    uint32_t address;
    uint32_t host_word; // kept for the host
    bool armed;
    bool thumb;
    uint32_t saved; // the instruction written back when the step point goes
};

// One debugged task, or any task when task is -1. The registers are a cache: filled when an
// exception record is handled, changed by command 5, and copied back to the task when it leaves
// dbg_trap.
struct dbg_ctx_t {
    ID task;
    uint32_t state;
    uint32_t start_inactive;
    // A continue is waiting for its answer. handle and max_reply mean something only while this is
    // set; whoever answers clears it first, so one continue gets one report.
    bool deferred;
    hl_handle_t handle;
    uint16_t max_reply;
    uint32_t stop_flags;
    uint32_t regs[REGS];
    // Bit i is set when register i of a new stop differs from the cached value. The next stop
    // report sends the mask and clears it.
    uint32_t changed;
    uint8_t pending_rearm;
    bool step;
    std::array<step_t, 2> steps;
};

// An event point stays in its slot while disarmed: a stop report disarms it and the next continue
// arms it again from these fields. Only clearing the slot removes it for good.
struct dbg_evp_t {
    uint32_t address; // 0: free
    uint32_t replaced;
    int ctx;
    bool armed;
    bool thumb;
    // 0 makes the point a breakpoint that stops the task; any other value is passed to run_action
    // and the task runs on.
    uint32_t action;
    uint16_t kind;
    // 0x1000000 for a context that covers any task, else the context number. It only selects which
    // flag bit evp_flags sets.
    uint32_t ctx_word;
    uint32_t conditions;
    std::array<uint8_t, DBG_COND_BYTES> cond;
    uint32_t hits; // times a task reached the point since it was set
};

struct trace_sample_t {
    uint32_t address;
    uint32_t bits; // 8, 16 or 32
};

struct tracept_t {
    uint32_t address; // 0: free
    uint32_t replaced;
    bool thumb;
    uint32_t samples;
    std::array<trace_sample_t, 2> sample;
};

// Trace events the debugger's points write: the point's address, then one event per sample
// with the value read.
constexpr uint8_t TRACE_EVT_POINT = 0x20, TRACE_EVT_SAMPLE = 0x21;

// used: 0 free, 1 new for the event task, 2 held for the next command 23.
struct exc_rec_t {
    int used;
    ID task;
    int number;
    uint32_t regs[REGS];
};

struct action_evt_t {
    uint32_t action;
    uint32_t address;
};

struct notif_t {
    int ctx;
    uint32_t reason;
};

// Shared by the server task, the event task, the cyclic handler and the tasks that run into a
// point. The queues change under rt_crit_guard; commands that plant or remove points in numbers
// hold agent_sem, which may block and so cannot be used by the handler.
struct dbg_state_t {
    std::array<dbg_ctx_t, DBG_CONTEXTS> ctx;
    std::array<dbg_evp_t, DBG_EVPS> evp;
    std::array<tracept_t, DBG_TRACEPOINTS> tp;
    std::array<exc_rec_t, 8> exc;
    std::array<notif_t, 9> notes;
    int notes_count;
    // One bit per context with a stop or cancel under way; command 22 refuses a context while its
    // bit is set.
    uint16_t pending_mask;
    bool locked;
    uint32_t lock_owner;
    bool exc_wait;
    hl_handle_t exc_handle;
    uint16_t exc_max;
    bool fetch_wait;
    hl_handle_t fetch_handle;
    uint16_t fetch_max;
    std::array<action_evt_t, 8> actions; // action-point events for command 17, oldest first
    // A ring: the oldest event is at act_head and the next free place is (act_head + act_count) %
    // 8.
    int act_head, act_count;
    ID agent_sem, notif_sem, wake_sem;
    ID server_task;
    uint32_t mtu;
    std::array<ID, 8> resume; // tasks parked at an event point that may run on
};

dbg_state_t ds;

void put_words(uint8_t* out, const uint32_t* w, int n)
{
    for (int i = 0; i < n; ++i)
        hl_put32(out + 4 * i, w[i]);
}

// An answer longer than the host accepts is sent empty, not cut short: 44 bytes with a max of 40
// go out as 0 bytes. After the last failed try the answer is dropped without telling the caller.
void reply(const hl_handle_t& h, uint16_t max, const uint8_t* data, size_t len, int tries = 1)
{
    if (len > max)
        len = 0;
    for (int i = 0; i < tries; ++i) {
        if (hl_reply(h.address, h.fragment, len, data) == 0)
            return;
    }
}

void reply_status(const hl_handle_t& h, uint16_t max, int32_t status)
{
    uint8_t b[4];
    hl_put32(b, uint32_t(status));
    reply(h, max, b, max >= 4 ? 4 : 0);
}

// Address 0 is refused even if it were mapped, because a zero address marks a free slot in the
// point tables.
uint32_t* code_word(uint32_t address)
{
    if (address == 0 || address % 4 != 0 || !dram_contains(address, 4))
        return nullptr;
    return static_cast<uint32_t*>(dram_virt(address));
}

// A bad address reads as 0, just like a word that holds 0, so code that plants points asks code_ok
// first.
uint32_t read_code(uint32_t address)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(code_word(address));
    return p ? hl_get32(p) : 0;
}

// On ARM a stored instruction may not be seen by instruction fetch until the caches are brought
// into line, so the sync must follow the store.
void write_code(uint32_t address, uint32_t value)
{
    if (auto* p = reinterpret_cast<uint8_t*>(code_word(address))) {
        hl_put32(p, value);
        dcc_cache_sync(p, 4);
    }
}

bool is_evp(uint32_t w) { return (w & DBG_EVP_FAMILY_MASK) == DBG_EVP_FAMILY; }

// Thumb points: a 16-bit undefined instruction whose 6-bit field picks a word of a side table
// holding the point's flags (0: a free word).
constexpr uint16_t THUMB_MASK = 0xFE03, THUMB_FAMILY = 0xDE01;
// The 6-bit field can name 64 words, so at most 64 Thumb addresses can carry a point at one time.
// Points sharing an address share a word.
constexpr int THUMB_SIDE = 64;
std::array<uint32_t, THUMB_SIDE> thumb_side;

uint8_t* code_half(uint32_t address)
{
    if (address == 0 || address % 2 != 0 || !dram_contains(address, 2))
        return nullptr;
    return static_cast<uint8_t*>(dram_virt(address));
}

uint16_t read_half(uint32_t address)
{
    const uint8_t* p = code_half(address);
    return p ? hl_get16(p) : 0;
}

void write_half(uint32_t address, uint16_t value)
{
    if (uint8_t* p = code_half(address)) {
        hl_put16(p, value);
        dcc_cache_sync(p, 2);
    }
}

// The mask leaves out the index in bits 3-8. Index 5 is planted as 0xDE01 | 0x28 = 0xDE29, and
// thumb_index gives (0xDE29 >> 3) & 0x3f = 5 back.
bool is_thumb_evp(uint16_t h) { return (h & THUMB_MASK) == THUMB_FAMILY; }
int thumb_index(uint16_t h) { return (h >> 3) & 0x3f; }

// Builds the instruction bits for one slot. Slot 1 of context 1 with kind 1, a condition and no
// action gives 0x2 | 0x400 | 0x100 | 0x10000 = 0x10502 on top of the family bits. A kind 1 point
// without conditions leaves its slot number out.
uint32_t evp_flags(int slot)
{
    const dbg_evp_t& e = ds.evp[size_t(slot)];
    uint32_t f = DBG_EVP_FAMILY | 2u;
    const bool plain = e.kind == 1 && e.conditions == 0;
    if (!plain) {
        f |= uint32_t(slot) << 10;
        if (e.conditions)
            f |= 1u << 8;
        if (e.kind != 1)
            f |= 1u << 9;
    }
    if (e.action)
        f |= 1u << 6;
    else if (e.ctx_word == 0x1000000u)
        f |= 1u << 24;
    else
        f |= 1u << (15 + e.ctx);
    return f;
}

// The three bits dbg_trap acts on. The other bits are carried along, but the trap finds the points
// themselves by searching the tables.
constexpr uint32_t FLAG_HOST = 1u << 1, FLAG_TRACE = 1u << 3, FLAG_STEP = 1u << 5;

bool code_ok(uint32_t address, bool thumb) { return thumb ? code_half(address) != nullptr : code_word(address) != nullptr; }

// The flags (without the family bits) of everything planted at an address, leaving out one
// event-point slot, one trace definition and one step target (those being removed).
uint32_t planted_flags(uint32_t address, bool thumb, int skip_slot = -1, const tracept_t* skip_tp = nullptr,
                       const step_t* skip_step = nullptr)
{
    // The flags come from the tables, not from memory, so a caller must update its entry before
    // calling. ORing several points mixes their slot bits; that does no harm to dbg_trap, which
    // compares addresses instead of decoding a slot.
    uint32_t f = 0;
    for (int i = 0; i < DBG_EVPS; ++i) {
        const dbg_evp_t& e = ds.evp[size_t(i)];
        if (i != skip_slot && e.armed && e.address == address && e.thumb == thumb)
            f |= evp_flags(i) & ~DBG_EVP_FAMILY;
    }
    for (const tracept_t& t : ds.tp) {
        if (&t != skip_tp && t.address == address && t.thumb == thumb)
            f |= FLAG_TRACE;
    }
    for (const dbg_ctx_t& x : ds.ctx) {
        for (const step_t& s : x.steps) {
            // The host bit goes with the step bit so that foreign_point recognises a lone step
            // point as one of ours.
            if (&s != skip_step && s.armed && s.address == address && s.thumb == thumb)
                f |= FLAG_STEP | FLAG_HOST;
        }
    }
    return f;
}

// An instruction of the event-point family at the address that is none of ours (neither a host
// nor a trace point): nothing may be planted over it.
bool foreign_point(uint32_t address, bool thumb)
{
    // A Thumb point instruction whose side word is 0 also counts as foreign, since nothing here
    // has claimed it.
    if (thumb) {
        const uint16_t h = read_half(address);
        return is_thumb_evp(h) && !(thumb_side[size_t(thumb_index(h))] & (FLAG_HOST | FLAG_TRACE));
    }
    const uint32_t w = read_code(address);
    return is_evp(w) && !(w & (FLAG_HOST | FLAG_TRACE));
}

// Writes the point instruction carrying flags: an ARM word, or a Thumb halfword whose side word
// holds the flags (false when every side word is taken).
bool write_point(uint32_t address, bool thumb, uint32_t flags)
{
    if (!thumb) {
        // An ARM word carries its own flags, so planting a second point at the address is a plain
        // overwrite with the combined value.
        write_code(address, DBG_EVP_FAMILY | flags);
        return true;
    }
    const uint16_t h = read_half(address);
    // A point is already there: only its side word changes, and no second side word is used up.
    if (is_thumb_evp(h) && thumb_side[size_t(thumb_index(h))] != 0) {
        // Bit 0 keeps the side word from being 0, which would mark it free.
        thumb_side[size_t(thumb_index(h))] = flags | 1u;
        return true;
    }
    for (int i = 0; i < THUMB_SIDE; ++i) {
        if (thumb_side[size_t(i)] == 0) {
            // The side word is filled before the halfword is written, so a task that meets the new
            // instruction finds its flags.
            thumb_side[size_t(i)] = flags | 1u;
            write_half(address, uint16_t(THUMB_FAMILY | i << 3));
            return true;
        }
    }
    return false;
}

// After something was taken away from an address: the rest stays planted with its own flags,
// or, with nothing left, the original instruction goes back.
void unplant(uint32_t address, bool thumb, uint32_t original, int skip_slot = -1, const tracept_t* skip_tp = nullptr,
             const step_t* skip_step = nullptr)
{
    if (!code_ok(address, thumb))
        return;
    // The skip arguments leave out an entry that is going but may still be in its table. Callers
    // that have already cleared the entry need not pass them.
    const uint32_t rest = planted_flags(address, thumb, skip_slot, skip_tp, skip_step);
    if (rest != 0) {
        write_point(address, thumb, rest);
        return;
    }
    if (thumb) {
        const uint16_t h = read_half(address);
        // The side word is given back before the halfword. A task that reads the point in between
        // finds flags of 0 in dbg_execute_thumb_at and runs on.
        if (is_thumb_evp(h))
            thumb_side[size_t(thumb_index(h))] = 0;
        write_half(address, uint16_t(original));
    } else {
        write_code(address, original);
    }
}

// The instruction that was at an address before anything was planted there: what memory holds,
// or, under a point of ours, the replaced instruction the host gave for it.
bool original_at(uint32_t address, bool thumb, uint32_t* out)
{
    // Copying memory blindly would save our own point instruction as the original, and removing
    // the step point would then leave a point behind for good. False means that a point
    // instruction is there but no table entry accounts for it.
    const bool point = thumb ? is_thumb_evp(read_half(address)) : is_evp(read_code(address));
    if (!point) {
        *out = thumb ? read_half(address) : read_code(address);
        return true;
    }
    for (const dbg_evp_t& e : ds.evp) {
        if (e.armed && e.address == address && e.thumb == thumb) {
            *out = e.replaced;
            return true;
        }
    }
    for (const tracept_t& t : ds.tp) {
        if (t.address == address && t.thumb == thumb) {
            *out = t.replaced;
            return true;
        }
    }
    for (const dbg_ctx_t& x : ds.ctx) {
        for (const step_t& s : x.steps) {
            if (s.armed && s.address == address && s.thumb == thumb) {
                *out = s.saved;
                return true;
            }
        }
    }
    return false;
}

// Arms one event point: its flags are combined with whatever is planted at its address.
bool arm(int slot)
{
    dbg_evp_t& e = ds.evp[size_t(slot)];
    if (!code_ok(e.address, e.thumb) || foreign_point(e.address, e.thumb))
        return false;
    if (e.conditions && !e.action) {
        for (const dbg_evp_t& o : ds.evp) {
            if (&o != &e && o.armed && o.address == e.address && o.thumb == e.thumb && o.conditions && !o.action)
                return false; // one conditional host point per address
        }
    }
    // Set before planted_flags is asked, because that counts only armed points. It is taken back
    // when write_point finds no side word for a Thumb point.
    e.armed = true;
    if (!write_point(e.address, e.thumb, planted_flags(e.address, e.thumb))) {
        e.armed = false;
        return false;
    }
    return true;
}

// Disarms one event point: the original instruction goes back unless something else stays.
void disarm(int slot)
{
    // The slot keeps its address and replaced instruction, so rearm_context can plant it again. A
    // caller that wants the point gone clears the slot afterwards; clearing it first would lose
    // what has to be written back.
    dbg_evp_t& e = ds.evp[size_t(slot)];
    if (!e.armed)
        return;
    e.armed = false;
    unplant(e.address, e.thumb, e.replaced, slot);
}

// Plants one step target: bit 5 (and bit 1) on a point already there, else a step point.
void plant_step(step_t& s)
{
    // A target that cannot be planted is passed over without an error, and the continue goes on.
    // Address 0 is an unused target.
    if (!s.address || s.armed || !code_ok(s.address, s.thumb) || foreign_point(s.address, s.thumb))
        return;
    // The host gives no replaced instruction for a step target, so it is found here, before
    // write_point overwrites the place.
    uint32_t original = 0;
    if (!original_at(s.address, s.thumb, &original))
        return;
    s.saved = original;
    s.armed = true;
    if (!write_point(s.address, s.thumb, planted_flags(s.address, s.thumb)))
        s.armed = false;
}

void remove_step_points(int c)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    for (step_t& s : x.steps) {
        if (s.armed) {
            // Cleared first so that the step no longer counts among what is planted. A breakpoint
            // or another context's step at the same address keeps the instruction in place with
            // its own flags.
            s.armed = false;
            unplant(s.address, s.thumb, s.saved, -1, nullptr, &s);
        }
        s = step_t{};
    }
}

// Tells dbg_trap whether a step point belongs to the context of the task that reached it, since
// one instruction may serve several contexts.
bool step_planted_at(int c, uint32_t address, bool thumb)
{
    for (const step_t& s : ds.ctx[size_t(c)].steps) {
        if (s.armed && s.address == address && s.thumb == thumb)
            return true;
    }
    return false;
}

// The stop report of a context: reason, task, pc, change mask and the context's points.
size_t stop_report(int c, uint32_t reason, uint8_t* out, size_t room)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    // Context 0 has no registers of its own, so it reports 0 for the pc and the change mask.
    uint32_t w[11] = {reason, 0, uint32_t(x.task), c ? x.regs[REG_PC] : 0, c ? x.changed : 0, 0, 0, 0, 0, 0, 0};
    x.changed = 0;
    size_t len = 44;
    uint32_t n = 0;
    // Reason 6 is a cancelled wait: the task has not stopped, so its points stay armed and are
    // left out of the report.
    if (reason != 6) {
        for (int i = 0; i < DBG_EVPS; ++i) {
            dbg_evp_t& e = ds.evp[size_t(i)];
            // A point that no longer fits is neither reported nor disarmed. With the buffer of
            // send_stop, 44 + 12 * DBG_EVPS bytes, each slot has room.
            if (!e.address || e.ctx != c || len + 12 > room)
                continue;
            disarm(i);
            uint32_t item[3] = {e.address, e.kind, e.action};
            put_words(out + len, item, 3);
            len += 12;
            ++n;
        }
    }
    // The count is known only now, so the 11 header words are written after the items. Two points
    // make a report of 44 + 24 = 68 bytes.
    w[10] = n;
    put_words(out, w, 11);
    return len;
}

// The step points go and the report is built even when no continue is waiting, because building it
// is also what disarms the context's points and clears the change mask. Only the sending depends
// on deferred.
void send_stop(int c, uint32_t reason)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    remove_step_points(c);
    x.pending_rearm = 0;
    std::array<uint8_t, 44 + 12 * DBG_EVPS> out{};
    const size_t len = stop_report(c, reason, out.data(), out.size());
    if (x.deferred) {
        x.deferred = false;
        reply(x.handle, x.max_reply, out.data(), len, 3);
    }
}

// The search starts at 1, as context 0 is the system. The lowest number wins: if context 1 has
// task -1, a context 2 made for task 7 is not found for that task. Gives -1 when no context wants
// the task.
int ctx_of_task(ID task)
{
    for (int c = 1; c < DBG_CONTEXTS; ++c) {
        const dbg_ctx_t& x = ds.ctx[size_t(c)];
        if (x.state != ST_FREE && (x.task == task || x.task == -1))
            return c;
    }
    return -1;
}

// Lets the event task do the sending; the caller signals wake_sem itself afterwards. When the list
// is full the note is dropped, though the pending bit is still set.
void queue_note(int c, uint32_t reason)
{
    rt_crit_guard cs;
    if (ds.notes_count < int(ds.notes.size()))
        ds.notes[size_t(ds.notes_count++)] = {c, reason};
    ds.pending_mask |= uint16_t(1u << c);
}

// The event task's work on one exception record.
void handle_exception(exc_rec_t& r)
{
    // The task's context gets the event first. Without one, it goes to a waiting command 23, and
    // failing that it is held. Each way out changes r.used from 1, which the loop in
    // dbg_event_task relies on to come to an end.
    const int c = ctx_of_task(r.task);
    if (c > 0) {
        dbg_ctx_t& x = ds.ctx[size_t(c)];
        x.state = ST_STOPPED;
        // Marks the task as parked in dbg_trap, so that resume_task uses the resume table and a
        // wakeup.
        x.stop_flags = SF_EXC;
        for (int i = 0; i < REGS; ++i) {
            if (x.regs[i] != r.regs[i])
                x.changed |= 1u << i;
            x.regs[i] = r.regs[i];
        }
        send_stop(c, 3);
        r.used = 0;
        return;
    }
    if (ds.exc_wait) {
        // One command 23 takes one event, so the wait ends here and the host has to ask again for
        // the next.
        ds.exc_wait = false;
        uint8_t out[16];
        const uint32_t w[4] = {2, r.regs[REG_PC], uint32_t(r.number), uint32_t(r.task)};
        put_words(out, w, 4);
        reply(ds.exc_handle, ds.exc_max, out, sizeof out, 3);
        r.used = 0;
        return;
    }
    r.used = 2; // waits for the next command 23
}

// The record is not marked as taken: until handle_exception changes its used field, the next call
// returns the same one.
bool take_evt(exc_rec_t** out)
{
    rt_crit_guard cs;
    for (exc_rec_t& r : ds.exc) {
        if (r.used == 1) {
            *out = &r;
            return true;
        }
    }
    return false;
}

// Runs as a cyclic handler outside any task, hence the isig_sem form. It keeps waking the event
// task while events remain, so one that found no waiting fetch is tried again.
void cyc_tick(VP_INT)
{
    if (brs_notifications_waiting() || ds.act_count > 0)
        isig_sem(ds.wake_sem);
}

// A task passes a trace point: its event, then each of its samples.
void record_trace_point(uint32_t address, bool thumb)
{
    trace_record(TRACE_EVT_POINT, address);
    std::array<trace_sample_t, 4> take{};
    size_t n = 0;
    {
        // The samples are copied out under the guard because the server task may change the table
        // meanwhile. Memory is read and the trace written after the guard is left.
        rt_crit_guard cs;
        for (const tracept_t& t : ds.tp) {
            // Several definitions may share the address. Two with 2 samples each fill the 4
            // places, and further samples are not recorded.
            for (uint32_t k = 0; t.address == address && t.thumb == thumb && k < t.samples && n < take.size(); ++k)
                take[n++] = t.sample[k];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bytes = take[i].bits / 8;
        if (!dram_contains(take[i].address, bytes))
            continue;
        const auto* p = static_cast<const uint8_t*>(dram_virt(take[i].address));
        trace_record(TRACE_EVT_SAMPLE, bytes == 4 ? hl_get32(p) : bytes == 2 ? hl_get16(p) : p[0]);
    }
}

// Sends the oldest action-point event to a waiting fetch (command 17): {address, action code}.
void send_actions()
{
    for (;;) {
        action_evt_t ev{};
        {
            // Both the server task and the event task come here, so testing the wait, taking the
            // event and ending the wait must be one step; otherwise one event could be sent twice.
            // The second pass normally finds fetch_wait cleared and returns.
            rt_crit_guard cs;
            if (!ds.fetch_wait || ds.act_count == 0)
                return;
            ev = ds.actions[size_t(ds.act_head)];
            ds.act_head = (ds.act_head + 1) % int(ds.actions.size());
            --ds.act_count;
            ds.fetch_wait = false;
        }
        uint8_t out[8];
        hl_put32(out, ev.address);
        hl_put32(out + 4, ev.action);
        reply(ds.fetch_handle, ds.fetch_max, out, sizeof out, 3);
    }
}

// What an action point does when it fires: start or stop the trace for the debugger, or report
// its code through the queue of command 17 (the oldest event is overwritten when full).
void run_action(uint32_t action, uint32_t address)
{
    // These two codes act on the trace at once and do not reach the queue of command 17.
    if (action == 0x10) {
        trace_start(3);
        return;
    }
    if (action == 0x20) {
        trace_stop(6);
        return;
    }
    {
        rt_crit_guard cs;
        const int size = int(ds.actions.size());
        // With act_head 7 and 8 events queued, the head moves to 0 and the count to 7, so the new
        // event lands at (0 + 7) % 8 = 7, the place of the one dropped.
        if (ds.act_count == size) {
            ds.act_head = (ds.act_head + 1) % size;
            --ds.act_count;
        }
        ds.actions[size_t((ds.act_head + ds.act_count) % size)] = {action, address};
        ++ds.act_count;
    }
    sig_sem(ds.wake_sem);
}

// ---- Debugger commands -----------------------------------------------------------------------

int32_t cmd_regs(const uint8_t* req, size_t n, bool write, uint8_t* out, size_t* len)
{
    // Both directions use a header of 36 bytes; for a write the register values follow it. Writing
    // changes only the context's cache, and a task parked at a point picks the values up when it
    // goes on.
    if (n < 36)
        return -1;
    const uint32_t c = hl_get32(req + 4);
    const uint32_t count = hl_get32(req + 8);
    const uint32_t mask = hl_get32(req + 12);
    if (c >= DBG_CONTEXTS)
        return -1;
    // count must agree with the bits set in the mask, and bits above 17 are refused. This keeps
    // the offsets below inside the request and the answer within its 4 + 4 * REGS bytes.
    const uint32_t bits = uint32_t(__builtin_popcount(mask & ((1u << REGS) - 1)));
    if (count != bits || count > REGS || (mask >> REGS) != 0)
        return -1;
    if (c == 0 && count != 0)
        return -1;
    dbg_ctx_t& x = ds.ctx[c];
    if (write) {
        if (n != 36 + 4 * count)
            return -1;
        int k = 0;
        // Values are packed in register order without gaps. Mask 0x8001 takes r0 from offset 36
        // and the pc from offset 40.
        for (int i = 0; i < REGS; ++i) {
            if (mask & (1u << i))
                x.regs[i] = hl_get32(req + 36 + 4 * k++);
        }
        hl_put32(out, 0);
        *len = 4;
        return 0;
    }
    hl_put32(out, count);
    int k = 0;
    for (int i = 0; i < REGS; ++i) {
        if (mask & (1u << i))
            hl_put32(out + 4 + 4 * k++, x.regs[i]);
    }
    *len = 4 + 4 * count;
    return 0;
}

int32_t cmd_set_points(const uint8_t* req, size_t n)
{
    if (n < 12)
        return -2;
    const uint32_t count = hl_get32(req + 4);
    const uint32_t cw = hl_get32(req + 8);
    // The low 30 bits name the context. Bit 31 asks for the command to be refused with -4 if that
    // context is stopped.
    const uint32_t c = cw & 0x3fffffffu;
    // Only a lower limit, as the conditions make each item 16 bytes or longer; the loop checks
    // each item's real end.
    if (count > DBG_EVPS || n < 12 + 4 * size_t(count))
        return -2;
    if (c >= DBG_CONTEXTS || ds.ctx[c].state == ST_FREE)
        return -1;
    if ((cw & (1u << 31)) && ds.ctx[c].state == ST_STOPPED)
        return -4;
    abs_wai_sem(ds.agent_sem);
    size_t at = 12;
    int32_t rc = 0;
    // Stops at the first bad item and returns its status. Items before it stay set.
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        if (at + 16 > n) {
            rc = -2;
            break;
        }
        const uint32_t addr = hl_get32(req + at);
        const uint32_t kc = hl_get32(req + at + 4);
        const uint32_t replaced = hl_get32(req + at + 8);
        const uint32_t ta = hl_get32(req + at + 12);
        const uint32_t conds = kc >> 16;
        const size_t cond_bytes = dbg_cond_bytes(conds);
        const uint8_t* cond = req + at + 16;
        // Moved past the conditions before they are looked at: the test of at against n below must
        // pass before cond is read.
        at += 16 + cond_bytes;
        if (conds > DBG_COND_MAX || at > n) {
            rc = -2;
            break;
        }
        if ((kc & 0xffff) == 0 || !code_ok(addr, (ta & 1) != 0) || !dbg_cond_valid({cond, cond_bytes}, conds)) {
            rc = -1;
            break;
        }
        int slot = -1;
        for (int s = 0; s < DBG_EVPS; ++s) {
            if (ds.evp[size_t(s)].address == 0) {
                slot = s;
                break;
            }
        }
        if (slot < 0) {
            rc = -1;
            break;
        }
        dbg_evp_t& e = ds.evp[size_t(slot)];
        // Bit 0 of ta is the Thumb flag and the rest is the action: 0x21 means a Thumb point with
        // action 0x10, which starts the trace. The low half of kc is the kind, the high half the
        // number of conditions.
        e = dbg_evp_t{addr, replaced, int(c), false, (ta & 1) != 0, ta >> 1, uint16_t(kc),
                      ds.ctx[c].task == -1 ? 0x1000000u : c, conds, {}, 0};
        std::memcpy(e.cond.data(), cond, cond_bytes);
        // A point of a context that is not plainly active is only stored; the next continue plants
        // it through rearm_context. If arming fails the slot is freed again.
        if (ds.ctx[c].state == ST_ACTIVE && !arm(slot)) {
            ds.evp[size_t(slot)] = dbg_evp_t{};
            rc = -1;
        }
    }
    abs_sig_sem(ds.agent_sem);
    return rc;
}

int32_t cmd_clear_points(const uint8_t* req, size_t n)
{
    if (n < 12)
        return -2;
    const uint32_t count = hl_get32(req + 4);
    const uint32_t c = hl_get32(req + 8);
    if (count > DBG_EVPS || n < 12 + 8 * size_t(count))
        return -2;
    if (c >= DBG_CONTEXTS)
        return -1;
    abs_wai_sem(ds.agent_sem);
    // Each item is an address and an action, which together with the context must match a slot. An
    // item that matches nothing is passed over and does not change the status.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t addr = hl_get32(req + 12 + 8 * i);
        const uint32_t action = hl_get32(req + 16 + 8 * i);
        for (int s = 0; s < DBG_EVPS; ++s) {
            dbg_evp_t& e = ds.evp[size_t(s)];
            if (e.address == addr && e.ctx == int(c) && e.action == action) {
                disarm(s);
                e = dbg_evp_t{};
            }
        }
    }
    abs_sig_sem(ds.agent_sem);
    // 2 tells the host that the context was not plainly active when its points were cleared.
    return ds.ctx[c].state == ST_ACTIVE ? 0 : 2;
}

void rearm_context(int c)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    x.pending_rearm = 0;
    for (int s = 0; s < DBG_EVPS; ++s) {
        dbg_evp_t& e = ds.evp[size_t(s)];
        if (!e.address || e.ctx != c || e.armed)
            continue;
        // A point at the task's own pc stays disarmed so the task can run on.
        if (x.regs[REG_PC] == e.address && x.stop_flags == SF_EXC) {
            x.pending_rearm = uint8_t(1 | (s << 1));
            continue;
        }
        // The result is not needed: a point that cannot be planted now stays in its slot and is
        // tried again at the next continue.
        arm(s);
    }
}

void resume_task(dbg_ctx_t& x)
{
    // The two kinds of stop need different calls: a task suspended by command 22 is resumed, one
    // sleeping in dbg_trap is woken.
    if (x.stop_flags & SF_REQ) {
        abs_rsm_tsk(x.task);
    } else {
        // A task parked at an event point finds itself in the resume table when it wakes.
        {
            rt_crit_guard cs;
            // Entered before the wakeup, because the woken task looks for itself here and
            // otherwise may take the wakeup for a stray one and sleep again. A task already listed
            // is not entered twice.
            for (ID& r : ds.resume) {
                if (r == 0 || r == x.task) {
                    r = x.task;
                    break;
                }
            }
        }
        abs_wup_tsk(x.task);
    }
    x.stop_flags = SF_RUNNING;
}

// Finding the entry also removes it, so one resume releases a task from one stop and not from the
// next.
bool take_resume(ID task)
{
    rt_crit_guard cs;
    for (ID& r : ds.resume) {
        if (r == task) {
            r = 0;
            return true;
        }
    }
    return false;
}

// Continue: replies later with the stop report, or at once with bit 31.
void cmd_continue(const uint8_t* req, size_t n, const hl_handle_t& h, uint16_t max)
{
    // Nine words: command, context with its flags, step, two target addresses, two Thumb flags and
    // two host words.
    if (n < 36) {
        reply_status(h, max, -2);
        return;
    }
    // 0x40000001 means context 1 with bit 30: plant its points again, but leave the steps and the
    // task as they are. Bit 31 asks for an answer now instead of at the next stop.
    const uint32_t cw = hl_get32(req + 4);
    const uint32_t c = cw & 0x3fffffffu;
    const bool only_active = cw & (1u << 30);
    const bool immediate = cw & (1u << 31);
    const uint32_t sys = ds.ctx[0].state;
    if (c >= DBG_CONTEXTS || !(sys == ST_ACTIVE || sys == ST_STOPPED || sys == ST_INACTIVE)) {
        reply_status(h, max, -1);
        return;
    }
    dbg_ctx_t& x = ds.ctx[c];
    // There is no task to let go for context 0. The request is just kept until command 18 cancels
    // it, or answered empty at once.
    if (c == 0) {
        if (immediate)
            reply(h, max, nullptr, 0);
        else {
            x.deferred = true;
            x.handle = h;
            x.max_reply = max;
        }
        return;
    }
    if (!only_active) {
        x.step = hl_get32(req + 8) != 0;
        if (!immediate) {
            abs_wai_sem(ds.agent_sem);
            remove_step_points(int(c)); // targets of an earlier continue never stay planted
            abs_sig_sem(ds.agent_sem);
            for (size_t k = 0; k < 2; ++k) {
                // Address 0x8001 with flag 0 is a Thumb target at 0x8000. Bit 0 has to go, since
                // code_half accepts only even addresses.
                uint32_t a = hl_get32(req + 12 + 4 * k);
                // A Thumb target: its flag, or the Thumb bit of the address as a branch takes it.
                const bool thumb = hl_get32(req + 20 + 4 * k) != 0 || (a & 1);
                if (thumb)
                    a &= ~1u;
                x.steps[k] = step_t{a, hl_get32(req + 28 + 4 * k), false, thumb, 0};
            }
            // When both ways lead to the same place, one step point is enough.
            if (x.steps[1].address == x.steps[0].address && x.steps[1].thumb == x.steps[0].thumb)
                x.steps[1] = step_t{};
        }
    }
    if (sys == ST_INACTIVE) {
        reply_status(h, max, only_active ? 0 : -1);
        return;
    }
    // A context that is already active cannot be continued again, except with bit 30.
    if (x.task == 0 || (!only_active && x.state == ST_ACTIVE)) {
        reply_status(h, max, -1);
        return;
    }
    // The handle is stored before anything is planted or resumed, because the task may reach a
    // point at once and the report would then have nowhere to go.
    if (!immediate) {
        x.deferred = true;
        x.handle = h;
        x.max_reply = max;
    }
    abs_wai_sem(ds.agent_sem);
    if (!only_active && !immediate) {
        for (step_t& s : x.steps)
            plant_step(s);
    }
    rearm_context(int(c));
    abs_sig_sem(ds.agent_sem);
    // Noted before the state is overwritten. The new state must in turn be in place before
    // resume_task, as the woken task reads it in dbg_trap.
    const bool was_stopped = x.state == ST_STOPPED;
    x.state = immediate ? (ST_ACTIVE | ST_IMMEDIATE) : ST_ACTIVE;
    if (!only_active && was_stopped)
        resume_task(x);
    if (immediate)
        reply(h, max, nullptr, 0);
}

int32_t cmd_stop(uint32_t c)
{
    if (c == 0)
        return -1;
    if (c >= DBG_CONTEXTS)
        return -8;
    dbg_ctx_t& x = ds.ctx[c];
    // ST_IMMEDIATE is masked off, so a context continued with bit 31 can be stopped too. A set
    // pending bit means that an earlier stop or cancel is not finished.
    if ((x.state & ~ST_IMMEDIATE) != ST_ACTIVE || (ds.pending_mask & (1u << c)))
        return -8;
    // The task may already be parked at a point with its record not yet handled. The stop then
    // takes over the registers and frees the record, so the event task does not report the same
    // stop a second time.
    exc_rec_t* pending = nullptr;
    for (exc_rec_t& r : ds.exc) {
        if (r.used && r.task == x.task)
            pending = &r;
    }
    if (pending) {
        std::memcpy(x.regs, pending->regs, sizeof x.regs);
        pending->used = 0;
        x.stop_flags = SF_EXC;
    } else {
        if (x.task <= 0 || !abs_tsk_exists(x.task))
            return -6;
        // Suspending the server task, which runs this command, would leave nobody to resume it.
        if (x.task == ds.server_task || x.task == abs_get_tid())
            return -5;
        // Holding the link's lock across the suspend means that the task is not frozen while it
        // owns that lock itself.
        hl_lock();
        const int rc = abs_sus_tsk(x.task);
        hl_unlock();
        if (rc != 0)
            return -1;
        // The host build cannot read a suspended task's ARM registers: the kernel keeps a host
        // thread, not an ARM frame. The cache keeps what the last stop gave.
        x.stop_flags = SF_REQ;
    }
    // The command returns only its status; the stop report with reason 1 is sent by the event task
    // as the answer to the waiting continue.
    x.state = ST_STOPPED;
    queue_note(int(c), 1);
    sig_sem(ds.wake_sem);
    return 0;
}

// Drops contexts, exceptions and notes but leaves the point tables alone. Points in memory have to
// be taken out before this, as dbg_reset does for command 16.
void full_tables_reset()
{
    for (int c = 0; c < DBG_CONTEXTS; ++c)
        ds.ctx[size_t(c)] = dbg_ctx_t{};
    ds.ctx[0].state = ST_ACTIVE;
    for (exc_rec_t& r : ds.exc)
        r = exc_rec_t{};
    ds.notes_count = 0;
    ds.pending_mask = 0;
}

// The server loop has already cut the first word down to the command number. A case that sends its
// own answer, now or later, returns; one that breaks gets its status sent at the end, so a request
// is not answered twice.
void debugger_command(const uint8_t* req, size_t n, const hl_handle_t& h, uint16_t max)
{
    const uint32_t cmd = hl_get32(req) & 0xffff;
    std::array<uint8_t, 4 + 4 * REGS> out{};
    size_t len = 0;
    int32_t st = 0;
    switch (cmd) {
    case 4:
    case 5:
        st = cmd_regs(req, n, cmd == 5, out.data(), &len);
        if (st == 0) {
            reply(h, max, out.data(), len);
            return;
        }
        break;
    case 6: st = cmd_set_points(req, n); break;
    case 7: st = cmd_clear_points(req, n); break;
    case 8: cmd_continue(req, n, h, max); return;
    case 9: st = dbg_reset(0); break;
    case 11: {
        const uint32_t count = n >= 8 ? hl_get32(req + 4) : 0;
        size_t at = 8;
        abs_wai_sem(ds.agent_sem);
        for (uint32_t i = 0; i < count && st == 0; ++i) {
            if (at + 16 > n) {
                st = -2;
                break;
            }
            const uint32_t addr = hl_get32(req + at);
            const uint32_t thumb = hl_get32(req + at + 4);
            const uint32_t replaced = hl_get32(req + at + 8);
            const uint32_t samples = hl_get32(req + at + 12);
            at += 16 + 8 * size_t(samples);
            tracept_t* t = nullptr;
            for (tracept_t& d : ds.tp) {
                if (d.address == 0) {
                    t = &d;
                    break;
                }
            }
            const bool th = (thumb & 1) != 0;
            // at already lies past this item's samples, so both tests must pass before the loop
            // below reads them.
            if (samples > 2 || at > n) {
                st = samples > 2 ? -1 : -2;
                break;
            }
            // Samples are read when a task passes the point: whole, aligned and inside DRAM.
            bool samples_ok = true;
            std::array<trace_sample_t, 2> sample{};
            for (uint32_t k = 0; k < samples; ++k) {
                // Counted back from the end of the item: with 2 samples they start at at - 16 and
                // at - 8.
                const uint8_t* e = req + at - 8 * size_t(samples - k);
                sample[k] = {hl_get32(e), hl_get32(e + 4)};
                const uint32_t bytes = sample[k].bits / 8;
                // The width is tested first, so a width such as 0 ends the expression before the
                // remainder by bytes is taken.
                samples_ok &= (sample[k].bits == 8 || sample[k].bits == 16 || sample[k].bits == 32) &&
                              sample[k].address % bytes == 0 && dram_contains(sample[k].address, bytes);
            }
            if (!t || !samples_ok || !code_ok(addr, th) || foreign_point(addr, th)) {
                st = -1;
                break;
            }
            *t = {addr, replaced, th, samples, sample};
            // The entry is filled in first because planted_flags finds the new point through the
            // table. It is emptied again when no Thumb side word is free.
            if (!write_point(addr, th, planted_flags(addr, th))) {
                *t = tracept_t{};
                st = -1;
            }
        }
        abs_sig_sem(ds.agent_sem);
        break;
    }
    case 12: {
        const uint32_t count = n >= 8 ? hl_get32(req + 4) : 0;
        abs_wai_sem(ds.agent_sem);
        for (uint32_t i = 0; i < count && st == 0; ++i) {
            if (8 + 4 * size_t(i) + 4 > n) {
                st = -2;
                break;
            }
            const uint32_t addr = hl_get32(req + 8 + 4 * i);
            tracept_t* t = nullptr;
            for (tracept_t& d : ds.tp) {
                if (d.address == addr && addr)
                    t = &d;
            }
            if (!t) {
                st = -1;
                break;
            }
            // The copy keeps what unplant needs while the table entry is emptied, so that the
            // entry no longer counts as planted. Another point at the address then stays.
            const tracept_t gone = *t;
            *t = tracept_t{};
            unplant(gone.address, gone.thumb, gone.replaced);
        }
        abs_sig_sem(ds.agent_sem);
        break;
    }
    case 13: {
        if (n < 16) {
            st = -2;
            break;
        }
        const uint32_t c = hl_get32(req + 4);
        const ID task = ID(hl_get32(req + 8));
        if (c >= DBG_CONTEXTS) {
            st = -1;
            break;
        }
        if (c == 0) {
            st = int32_t(ds.ctx[0].state);
            break;
        }
        // In ITRON a smaller number is a higher priority, so only a task of lower priority than
        // the server is accepted; the server can then preempt the task it debugs. Task -1 skips
        // the test.
        if (task != -1 && (task <= 0 || abs_get_pri(task) <= abs_get_pri(ds.server_task))) {
            st = -9;
            break;
        }
        dbg_ctx_t& x = ds.ctx[c];
        // A context in use is replaced whole. The answer is the new state: 4 if the host asked for
        // an inactive start, else 1.
        x = dbg_ctx_t{};
        x.task = task;
        x.start_inactive = hl_get32(req + 12);
        x.state = x.start_inactive ? ST_INACTIVE : ST_ACTIVE;
        x.stop_flags = SF_RUNNING;
        ds.pending_mask &= uint16_t(~(1u << c));
        st = int32_t(x.state);
        break;
    }
    case 14: {
        const uint32_t c = n >= 8 ? hl_get32(req + 4) : DBG_CONTEXTS;
        if (c == 0 || c >= DBG_CONTEXTS) {
            st = c == 0 ? 0 : -1;
            break;
        }
        dbg_ctx_t& x = ds.ctx[c];
        remove_step_points(int(c));
        const bool stopped = x.state == ST_STOPPED;
        // The task is let go while the context still holds its ID and stop flags, which
        // resume_task needs.
        if ((x.state & ST_IMMEDIATE) || stopped)
            resume_task(x);
        for (int s = 0; s < DBG_EVPS; ++s) {
            if (ds.evp[size_t(s)].ctx == int(c) && ds.evp[size_t(s)].address) {
                disarm(s);
                ds.evp[size_t(s)] = dbg_evp_t{};
            }
        }
        // The task ID becomes 0, so ctx_of_task no longer finds this context. A parked task that
        // wakes after this gets out through its entry in the resume table.
        x = dbg_ctx_t{};
        x.state = ST_INACTIVE;
        break;
    }
    case 16: {
        // Points are taken out of memory before the tables are emptied. If a hook still fails
        // after its retries, the tables are kept and the host gets -1.
        if (dbg_reset(1) != 0) {
            st = -1;
            break;
        }
        full_tables_reset();
        if (hl_hook_fn f = hl_hook_find(4))
            f(1);
        if (hl_hook_fn f = hl_hook_find(5))
            f(1);
        const uint32_t w[3] = {0, 0x14000, 0x41a2b159};
        put_words(out.data(), w, 3);
        reply(h, max, out.data(), 12);
        return;
    }
    case 17:
        // The handle is kept for whoever answers: send_actions does so at once if an event is
        // queued, else the event task does when an action point fires.
        ds.fetch_wait = true;
        ds.fetch_handle = h;
        ds.fetch_max = max;
        send_actions();
        return;
    case 18: {
        const uint32_t mask = n >= 8 ? hl_get32(req + 4) : 0;
        const uint32_t c = n >= 12 ? hl_get32(req + 8) : 0;
        // Each mask bit cancels one kind of waiting request: 1 a continue, 2 the action fetch, 4
        // the exception wait. A cancelled request still gets an answer, so the host is not left
        // waiting.
        if ((mask & 1) && c < DBG_CONTEXTS) {
            if (c == 0 && ds.ctx[0].deferred) {
                uint8_t rep[44] = {};
                hl_put32(rep, 6);
                ds.ctx[0].deferred = false;
                reply(ds.ctx[0].handle, ds.ctx[0].max_reply, rep, sizeof rep, 3);
            } else if (c != 0 && (ds.ctx[c].state & ~ST_IMMEDIATE) == ST_ACTIVE) {
                // The report for a task's context is left to the event task, which sends its other
                // stop reports too; context 0 is answered here.
                queue_note(int(c), 6);
                sig_sem(ds.wake_sem);
            }
        }
        if (mask & 2) {
            if (ds.fetch_wait) {
                ds.fetch_wait = false;
                uint8_t rep[8] = {};
                hl_put32(rep + 4, 0x40);
                reply(ds.fetch_handle, ds.fetch_max, rep, sizeof rep, 3);
            }
            // Queued action events are thrown away even when no fetch was waiting.
            rt_crit_guard cs;
            ds.act_head = ds.act_count = 0;
        }
        if ((mask & 4) && ds.exc_wait) {
            ds.exc_wait = false;
            uint8_t rep[16] = {};
            // Code 1 marks a cancelled wait, where a real event carries 2.
            hl_put32(rep, 1);
            reply(ds.exc_handle, ds.exc_max, rep, sizeof rep, 3);
        }
        break;
    }
    case 21:
        // The answer goes out before interrupts are disabled, unlike in the other cases, where it
        // is the last step.
        reply_status(h, max, 0);
        irq_disable_all();
        return;
    case 22: st = cmd_stop(n >= 8 ? hl_get32(req + 4) : DBG_CONTEXTS); break;
    case 23: {
        ds.exc_wait = true;
        ds.exc_handle = h;
        ds.exc_max = max;
        sig_sem(ds.wake_sem); // an event already held goes out now
        return;
    }
    default: st = -3; break;
    }
    reply_status(h, max, st);
}

} // namespace

uint32_t dbg_system_state() { return ds.ctx[0].state; }

// Drops the records without writing any original instruction back to target memory; dbg_reset is
// the way to take points out. The semaphore IDs become 0 too, which dbg_signal_event_task checks
// for.
void dbg_forget()
{
    ds = dbg_state_t{};
    thumb_side = {};
    ds.ctx[0].state = ST_ACTIVE;
    dbg_proc_forget();
}
void dbg_signal_event_task()
{
    // Before the event task has created the semaphore the ID is 0 and the signal is dropped.
    if (ds.wake_sem > 0)
        isig_sem(ds.wake_sem);
}

int dbg_reset(int reinitialise)
{
    // Points are touched only while the system is active. The hooks below run in any case.
    if (ds.ctx[0].state == ST_ACTIVE) {
        abs_wai_sem(ds.agent_sem);
        for (int c = 0; c < DBG_CONTEXTS; ++c) {
            remove_step_points(c);
            ds.ctx[size_t(c)].pending_rearm = 0;
        }
        for (int s = 0; s < DBG_EVPS; ++s) {
            disarm(s);
            ds.evp[size_t(s)] = dbg_evp_t{};
        }
        for (tracept_t& t : ds.tp) {
            // Same order as in command 12: copy, empty the entry, then unplant, so the entry does
            // not count itself as still planted.
            const tracept_t gone = t;
            t = tracept_t{};
            if (gone.address)
                unplant(gone.address, gone.thumb, gone.replaced);
        }
        abs_sig_sem(ds.agent_sem);
    }
    static constexpr uint32_t EVENTS[] = {2, 3, 1};
    bool all = false;
    // Each pass calls the hooks in the order 2, 3, 1, and the passes end when one has no failure.
    // A hook may therefore be called again after it succeeded, up to 10 times. A hook that is not
    // registered counts as done.
    for (int pass = 0; pass < 10 && !all; ++pass) {
        all = true;
        for (uint32_t ev : EVENTS) {
            if (hl_hook_fn f = hl_hook_find(ev))
                all &= f(1) == 0;
        }
    }
    if (reinitialise) {
        for (exc_rec_t& r : ds.exc)
            r = exc_rec_t{};
    }
    return all ? 0 : -1;
}

void dbg_exception(int number)
{
    // From a real fault: the machine's save area holds the interrupted registers. The host cannot
    // resume a faulted host instruction, so the event is only recorded and reported.
    const exc_save_area_t* a = exc_save_area(number == 1 ? EXC_EVT_UNDEF
                                             : number == 2 ? EXC_EVT_SWI
                                             : number == 3 ? EXC_EVT_PREFETCH
                                                           : EXC_EVT_ABORT);
    ID task = 0;
    // Without a current task there is no context to report the event to, so nothing is recorded.
    // The event is also lost when all 8 records are in use.
    if (iget_tid(&task) != E_OK || task <= 0)
        return;
    rt_crit_guard cs;
    for (exc_rec_t& r : ds.exc) {
        if (!r.used) {
            r.used = 1;
            r.task = task;
            r.number = number;
            std::memcpy(r.regs, a->r, 13 * 4);
            r.regs[13] = a->sp;
            r.regs[14] = a->lr;
            r.regs[15] = a->pc;
            r.regs[16] = a->cpsr;
            r.regs[17] = 0;
            isig_sem(ds.wake_sem);
            return;
        }
    }
}

void dbg_execute_thumb_at(uint32_t address, uint32_t* regs)
{
    address &= ~1u; // the Thumb bit of a branch target is not part of the halfword's address
    const uint16_t h = read_half(address);
    if (!is_thumb_evp(h))
        return;
    const uint32_t flags = thumb_side[size_t(thumb_index(h))];
    // The point was taken out after the halfword was read; there is nothing left to do.
    if (flags == 0)
        return;
    // The side word is joined with the ARM family bits so that dbg_trap reads the same flag layout
    // for both instruction sets.
    dbg_trap(address, DBG_EVP_FAMILY | flags, true, regs);
}

void dbg_execute_at(uint32_t address, uint32_t* regs)
{
    const uint32_t w = read_code(address);
    if (!is_evp(w))
        return;
    dbg_trap(address, w, false, regs);
}

void dbg_trap(uint32_t address, uint32_t w, bool thumb, uint32_t* regs)
{
    const ID me = abs_get_tid();
    // The register record as the core would have it at the point.
    std::array<uint32_t, REGS> r{};
    // A caller without a register record gets a nearly empty one: the stack pointer, the pc and
    // supervisor mode 0x13, the rest 0.
    if (regs)
        std::memcpy(r.data(), regs, sizeof(uint32_t) * REGS);
    else
        r[13] = uint32_t(get_sp());
    // The pc is the point's own address, which rearm_context compares to leave that point out when
    // the task goes on.
    r[15] = address;
    if (!regs)
        r[16] = 0x13;
    r[16] = thumb ? (r[16] | 0x20) : (r[16] & ~0x20u); // Thumb state shows in bit 5

    if (w & FLAG_TRACE)
        record_trace_point(address, thumb); // a trace point records and runs on
    bool stop = false;
    std::array<uint32_t, DBG_EVPS> actions{};
    size_t fired = 0;
    if (w & FLAG_HOST) {
        // Every armed point at the address counts the hit; its conditions decide whether it
        // fires: an action point runs its action, a breakpoint stops the task.
        rt_crit_guard cs;
        for (dbg_evp_t& e : ds.evp) {
            if (!e.armed || e.address != address || e.thumb != thumb)
                continue;
            // Counted before the conditions are evaluated, so a condition on the count sees 1 at
            // the first visit.
            ++e.hits;
            if (!dbg_cond_eval({e.cond.data(), dbg_cond_bytes(e.conditions)}, e.conditions, r, e.hits))
                continue;
            if (e.action)
                actions[fired++] = e.action;
            else
                stop = true;
        }
    }
    // Run after the guard is left, because run_action takes the guard itself and signals a
    // semaphore. Actions run even when a breakpoint at the same address stops the task afterwards.
    for (size_t i = 0; i < fired; ++i)
        run_action(actions[i], address);
    if (w & FLAG_STEP) {
        // A step point stops only the task of the context that planted it; others step over.
        const int c = ctx_of_task(me);
        stop |= c > 0 && step_planted_at(c, address, thumb);
    }
    if (!stop)
        return;
    {
        rt_crit_guard cs;
        exc_rec_t* rec = nullptr;
        for (exc_rec_t& e : ds.exc) {
            if (!e.used) {
                rec = &e;
                break;
            }
        }
        // With no free record the stop could not be reported and nobody would wake the task, so it
        // runs on.
        if (!rec)
            return;
        *rec = exc_rec_t{1, me, 1, {}};
        std::memcpy(rec->regs, r.data(), sizeof rec->regs);
    }
    // Signalled only once the record is complete, as the event task may run at once.
    sig_sem(ds.wake_sem);
    // Parked in the task's own context until a continue or detach lets it go; the task goes on
    // with the registers the debugger left in the context's cache.
    for (;;) {
        // A wakeup may come from elsewhere, so the task sleeps again unless it finds its resume
        // entry or its context is running or inactive.
        abs_slp_tsk();
        const bool resumed = take_resume(me);
        const int c = ctx_of_task(me);
        const bool running = c > 0 && (ds.ctx[size_t(c)].state == ST_ACTIVE || (ds.ctx[size_t(c)].state & ST_IMMEDIATE) ||
                                       ds.ctx[size_t(c)].state == ST_INACTIVE);
        if (!resumed && !running)
            continue;
        // The stop is over, so command 22 may stop this context again.
        if (running)
            ds.pending_mask &= uint16_t(~(1u << c));
        // Only 15 words go back. A pc or cpsr that the debugger changed stays in the cache and
        // does not reach the caller.
        if (regs && c > 0)
            std::memcpy(regs, ds.ctx[size_t(c)].regs, sizeof(uint32_t) * 15); // r0-r12, sp, lr
        return;
    }
}

void dbg_event_task(VP_INT)
{
    ds.agent_sem = abs_cre_sem(1, 1);
    ds.notif_sem = abs_cre_sem(1, 1);
    ds.wake_sem = abs_cre_sem(0, 64);
    const ER_ID cyc = abs_cre_cyc(0, 0, cyc_tick, 100);
    if (cyc > 0)
        abs_sta_cyc(cyc);
    for (;;) {
        wai_sem(ds.wake_sem);
        exc_rec_t* r = nullptr;
        // One wakeup drains whatever is queued, so surplus signals only cause an empty round.
        // Exceptions come before notes.
        while (take_evt(&r))
            handle_exception(*r);
        for (;;) {
            notif_t note{};
            {
                rt_crit_guard cs;
                if (ds.notes_count == 0)
                    break;
                // Taken out under the guard and sent after it, since sending the report can take
                // up to 3 tries. The list moves up by one to keep its order.
                note = ds.notes[0];
                for (int i = 1; i < ds.notes_count; ++i)
                    ds.notes[size_t(i - 1)] = ds.notes[size_t(i)];
                --ds.notes_count;
            }
            send_stop(note.ctx, note.reason);
            // A cancelled continue leaves the task running, so no resume would clear the bit
            // later.
            if (note.reason == 6)
                ds.pending_mask &= uint16_t(~(1u << note.ctx));
        }
        // Exceptions held for a command 23 that has come since.
        if (ds.exc_wait) {
            // One held event per command 23: handle_exception ends the wait, and further ones stay
            // at used 2.
            for (exc_rec_t& e : ds.exc) {
                if (e.used == 2) {
                    handle_exception(e);
                    break;
                }
            }
        }
        send_actions();
        dbg_proc_flush_ended();
        while (brs_notifications_waiting())
            brs_send_notification();
    }
}

void dbg_server_task(VP_INT)
{
    // 0 means that the port could not be opened, and the task ends itself.
    if (hl_port_open(HL_PORT_DBG, "DBG") == 0)
        abs_ext_tsk();
    ds.mtu = hl_mtu();
    ds.server_task = abs_get_tid();
    dbg_proc_init();
    for (tracept_t& t : ds.tp)
        t = tracept_t{};
    for (dbg_evp_t& e : ds.evp)
        e = dbg_evp_t{};
    full_tables_reset();
    ds.locked = false;
    ds.exc_wait = ds.fetch_wait = false;
    dbg_mem_init();
    const size_t size = 4 * size_t(ds.mtu);
    auto* buf = static_cast<uint8_t*>(rt_malloc(size));
    // The agent cannot work without its buffer, so it keeps trying, with a pause that lets other
    // tasks run and free memory.
    while (!buf) {
        tslp_tsk(100);
        buf = static_cast<uint8_t*>(rt_malloc(size));
    }
    for (;;) {
        uint16_t max = 0;
        hl_handle_t h{};
        // A request shorter than 8 bytes then reads as 0 in its second word, not as what the last
        // request left there.
        std::memset(buf, 0, 8);
        const int n = hl_receive(HL_PORT_DBG, size, buf, &max, &h);
        if (n <= 0)
            continue;
        if (n < 4) {
            reply_status(h, max, -2);
            continue;
        }
        // Bits 0-15 are the command, 16-19 the group and bit 20 takes the lock: 0x120008 is
        // command 8 of group 2 with the lock.
        const uint32_t w0 = hl_get32(buf);
        // Tested before the lock, since otherwise the word that unlocks would itself be refused.
        if (w0 == 0x210000u) {
            ds.locked = false;
            reply(h, max, nullptr, 0);
            continue;
        }
        if (ds.locked) {
            reply_status(h, max, -1);
            continue;
        }
        // The request that takes the lock is still carried out; those after it get -1 until the
        // unlock word comes.
        if (w0 & (1u << 20)) {
            ds.locked = true;
            ds.lock_owner = h.address;
        }
        const uint32_t group = (w0 >> 16) & 0xf;
        // The handlers get the command without the group and lock bits.
        hl_put32(buf, w0 & 0xffff);
        switch (group) {
        case 1: dbg_proc_command(buf, size_t(n), h, max); break;
        case 2: debugger_command(buf, size_t(n), h, max); break;
        case 4: dbg_mem_command(buf, size_t(n), h, max); break;
        default: reply_status(h, max, -1); break;
        }
    }
}
