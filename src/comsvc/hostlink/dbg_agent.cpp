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
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

constexpr uint32_t ST_FREE = 0, ST_ACTIVE = 1, ST_STOPPED = 2, ST_INACTIVE = 4;
constexpr uint32_t ST_IMMEDIATE = 1u << 31;
constexpr uint32_t SF_RUNNING = 1, SF_HELD = 2, SF_EXC = 1u << 28, SF_REQ = 1u << 29;
constexpr int REGS = 18;
constexpr int REG_PC = 15;

struct dbg_ctx_t {
    ID task;
    uint32_t state;
    uint32_t start_inactive;
    bool deferred;
    hl_handle_t handle;
    uint16_t max_reply;
    uint32_t stop_flags;
    uint32_t regs[REGS];
    uint32_t changed;
    uint8_t pending_rearm;
    bool step;
    uint32_t step_addr[2];
};

struct dbg_evp_t {
    uint32_t address; // 0: free
    uint32_t replaced;
    int ctx;
    bool armed;
    bool thumb;
    uint32_t action;
    uint16_t kind;
    uint32_t ctx_word;
    uint32_t conditions;
};

struct tracept_t {
    uint32_t address; // 0: free
    uint32_t replaced;
    bool thumb;
};

// used: 0 free, 1 new for the event task, 2 held for the next command 23.
struct exc_rec_t {
    int used;
    ID task;
    int number;
    uint32_t regs[REGS];
};

struct notif_t {
    int ctx;
    uint32_t reason;
};

struct dbg_state_t {
    std::array<dbg_ctx_t, DBG_CONTEXTS> ctx;
    std::array<dbg_evp_t, DBG_EVPS> evp;
    std::array<tracept_t, DBG_TRACEPOINTS> tp;
    std::array<exc_rec_t, 8> exc;
    std::array<notif_t, 9> notes;
    int notes_count;
    uint16_t pending_mask;
    bool locked;
    uint32_t lock_owner;
    bool exc_wait;
    hl_handle_t exc_handle;
    uint16_t exc_max;
    bool fetch_wait;
    hl_handle_t fetch_handle;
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

uint32_t* code_word(uint32_t address)
{
    if (address == 0 || address % 4 != 0 || !dram_contains(address, 4))
        return nullptr;
    return static_cast<uint32_t*>(dram_virt(address));
}

uint32_t read_code(uint32_t address)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(code_word(address));
    return p ? hl_get32(p) : 0;
}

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

bool is_thumb_evp(uint16_t h) { return (h & THUMB_MASK) == THUMB_FAMILY; }
int thumb_index(uint16_t h) { return (h >> 3) & 0x3f; }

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

// Arms one event point: its flags go into the instruction at its address.
bool arm_thumb(int slot)
{
    dbg_evp_t& e = ds.evp[size_t(slot)];
    if (!code_half(e.address))
        return false;
    const uint16_t h = read_half(e.address);
    const uint32_t flags = (evp_flags(slot) & ~DBG_EVP_FAMILY) | 1u;
    if (is_thumb_evp(h)) {
        uint32_t& side = thumb_side[size_t(thumb_index(h))];
        if (!(side & (2u | 8u)))
            return false;
        side |= flags;
    } else {
        int idx = -1;
        for (int i = 0; i < THUMB_SIDE; ++i) {
            if (thumb_side[size_t(i)] == 0) {
                idx = i;
                break;
            }
        }
        if (idx < 0)
            return false; // every side word is taken
        thumb_side[size_t(idx)] = flags;
        write_half(e.address, uint16_t(THUMB_FAMILY | idx << 3));
    }
    e.armed = true;
    return true;
}

bool arm(int slot)
{
    dbg_evp_t& e = ds.evp[size_t(slot)];
    if (e.thumb)
        return arm_thumb(slot);
    if (!code_word(e.address))
        return false;
    const uint32_t w = read_code(e.address);
    if (is_evp(w)) {
        if (!(w & (2u | 8u)))
            return false;
        write_code(e.address, w | evp_flags(slot));
    } else {
        write_code(e.address, evp_flags(slot));
    }
    e.armed = true;
    return true;
}

// Disarms one event point: its instruction goes back unless another point shares the address.
void disarm(int slot)
{
    dbg_evp_t& e = ds.evp[size_t(slot)];
    if (!e.armed)
        return;
    e.armed = false;
    bool shared = false;
    for (int i = 0; i < DBG_EVPS; ++i)
        shared |= i != slot && ds.evp[size_t(i)].armed && ds.evp[size_t(i)].address == e.address;
    for (const tracept_t& t : ds.tp)
        shared |= t.address == e.address;
    if (shared)
        return;
    if (e.thumb) {
        const uint16_t h = read_half(e.address);
        if (is_thumb_evp(h))
            thumb_side[size_t(thumb_index(h))] = 0;
        write_half(e.address, uint16_t(e.replaced));
    } else {
        write_code(e.address, e.replaced);
    }
}

void remove_step_points(int c)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    for (uint32_t& a : x.step_addr) {
        if (a && is_evp(read_code(a)) && (read_code(a) & (1u << 5))) {
            const uint32_t w = read_code(a) & ~(1u << 5);
            bool other = false;
            for (const dbg_evp_t& e : ds.evp)
                other |= e.armed && e.address == a;
            for (const tracept_t& t : ds.tp)
                other |= t.address == a;
            if (other)
                write_code(a, w);
        }
        a = 0;
    }
}

// The stop report of a context: reason, task, pc, change mask and the context's points.
size_t stop_report(int c, uint32_t reason, uint8_t* out, size_t room)
{
    dbg_ctx_t& x = ds.ctx[size_t(c)];
    uint32_t w[11] = {reason, 0, uint32_t(x.task), c ? x.regs[REG_PC] : 0, c ? x.changed : 0, 0, 0, 0, 0, 0, 0};
    x.changed = 0;
    size_t len = 44;
    uint32_t n = 0;
    if (reason != 6) {
        for (int i = 0; i < DBG_EVPS; ++i) {
            dbg_evp_t& e = ds.evp[size_t(i)];
            if (!e.address || e.ctx != c || len + 12 > room)
                continue;
            disarm(i);
            uint32_t item[3] = {e.address, e.kind, e.action};
            put_words(out + len, item, 3);
            len += 12;
            ++n;
        }
    }
    w[10] = n;
    put_words(out, w, 11);
    return len;
}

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

int ctx_of_task(ID task)
{
    for (int c = 1; c < DBG_CONTEXTS; ++c) {
        const dbg_ctx_t& x = ds.ctx[size_t(c)];
        if (x.state != ST_FREE && (x.task == task || x.task == -1))
            return c;
    }
    return -1;
}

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
    const int c = ctx_of_task(r.task);
    if (c > 0) {
        dbg_ctx_t& x = ds.ctx[size_t(c)];
        x.state = ST_STOPPED;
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

void cyc_tick(VP_INT)
{
    if (brs_notifications_waiting())
        isig_sem(ds.wake_sem);
}

// ---- Debugger commands -----------------------------------------------------------------------

int32_t cmd_regs(const uint8_t* req, size_t n, bool write, uint8_t* out, size_t* len)
{
    if (n < 36)
        return -1;
    const uint32_t c = hl_get32(req + 4);
    const uint32_t count = hl_get32(req + 8);
    const uint32_t mask = hl_get32(req + 12);
    if (c >= DBG_CONTEXTS)
        return -1;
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
    const uint32_t c = cw & 0x3fffffffu;
    if (count > DBG_EVPS || n < 12 + 4 * size_t(count))
        return -2;
    if (c >= DBG_CONTEXTS || ds.ctx[c].state == ST_FREE)
        return -1;
    if ((cw & (1u << 31)) && ds.ctx[c].state == ST_STOPPED)
        return -4;
    abs_wai_sem(ds.agent_sem);
    size_t at = 12;
    int32_t rc = 0;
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
        const size_t cond_bytes = conds ? 20 * size_t(conds) - 4 : 0;
        at += 16 + cond_bytes;
        if (conds > 4 || at > n || (kc & 0xffff) == 0 || !((ta & 1) ? code_half(addr) != nullptr : code_word(addr) != nullptr)) {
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
        ds.evp[size_t(slot)] = dbg_evp_t{addr, replaced, int(c), false, (ta & 1) != 0, ta >> 1, uint16_t(kc),
                                         ds.ctx[c].task == -1 ? 0x1000000u : c, conds};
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
        arm(s);
    }
}

void resume_task(dbg_ctx_t& x)
{
    if (x.stop_flags & SF_REQ) {
        abs_rsm_tsk(x.task);
    } else {
        // A task parked at an event point finds itself in the resume table when it wakes.
        {
            rt_crit_guard cs;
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
    if (n < 36) {
        reply_status(h, max, -2);
        return;
    }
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
            x.step_addr[0] = hl_get32(req + 12);
            x.step_addr[1] = hl_get32(req + 16) != x.step_addr[0] ? hl_get32(req + 16) : 0;
        }
    }
    if (sys == ST_INACTIVE) {
        reply_status(h, max, only_active ? 0 : -1);
        return;
    }
    if (x.task == 0 || (!only_active && x.state == ST_ACTIVE)) {
        reply_status(h, max, -1);
        return;
    }
    if (!immediate) {
        x.deferred = true;
        x.handle = h;
        x.max_reply = max;
    }
    abs_wai_sem(ds.agent_sem);
    if (!only_active && !immediate) {
        for (uint32_t a : x.step_addr) {
            if (!a)
                continue;
            const uint32_t w = read_code(a);
            if (is_evp(w))
                write_code(a, w | (1u << 5) | 2u);
            else if (code_word(a))
                write_code(a, DBG_EVP_STEP);
        }
    }
    rearm_context(int(c));
    abs_sig_sem(ds.agent_sem);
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
    if ((x.state & ~ST_IMMEDIATE) != ST_ACTIVE || (ds.pending_mask & (1u << c)))
        return -8;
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
        if (x.task == ds.server_task || x.task == abs_get_tid())
            return -5;
        hl_lock();
        const int rc = abs_sus_tsk(x.task);
        hl_unlock();
        if (rc != 0)
            return -1;
        // The host build cannot read a suspended task's ARM registers: the kernel keeps a host
        // thread, not an ARM frame. The cache keeps what the last stop gave.
        x.stop_flags = SF_REQ;
    }
    x.state = ST_STOPPED;
    queue_note(int(c), 1);
    sig_sem(ds.wake_sem);
    return 0;
}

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
            if (samples > 2 || at > n || !t || thumb || !code_word(addr)) {
                st = -1;
                break;
            }
            *t = {addr, replaced, false};
            const uint32_t w = read_code(addr);
            write_code(addr, is_evp(w) ? (w | 8u) : DBG_EVP_TRACE);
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
            bool host = false;
            for (const dbg_evp_t& e : ds.evp)
                host |= e.armed && e.address == addr;
            if (host)
                write_code(addr, read_code(addr) & ~8u);
            else
                write_code(addr, t->replaced);
            *t = tracept_t{};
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
        if (task != -1 && (task <= 0 || abs_get_pri(task) <= abs_get_pri(ds.server_task))) {
            st = -9;
            break;
        }
        dbg_ctx_t& x = ds.ctx[c];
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
        if ((x.state & ST_IMMEDIATE) || stopped)
            resume_task(x);
        for (int s = 0; s < DBG_EVPS; ++s) {
            if (ds.evp[size_t(s)].ctx == int(c) && ds.evp[size_t(s)].address) {
                disarm(s);
                ds.evp[size_t(s)] = dbg_evp_t{};
            }
        }
        x = dbg_ctx_t{};
        x.state = ST_INACTIVE;
        break;
    }
    case 16: {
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
        ds.fetch_wait = true;
        ds.fetch_handle = h;
        return;
    case 18: {
        const uint32_t mask = n >= 8 ? hl_get32(req + 4) : 0;
        const uint32_t c = n >= 12 ? hl_get32(req + 8) : 0;
        if ((mask & 1) && c < DBG_CONTEXTS) {
            if (c == 0 && ds.ctx[0].deferred) {
                uint8_t rep[44] = {};
                hl_put32(rep, 6);
                ds.ctx[0].deferred = false;
                reply(ds.ctx[0].handle, ds.ctx[0].max_reply, rep, sizeof rep, 3);
            } else if (c != 0 && (ds.ctx[c].state & ~ST_IMMEDIATE) == ST_ACTIVE) {
                queue_note(int(c), 6);
                sig_sem(ds.wake_sem);
            }
        }
        if ((mask & 2) && ds.fetch_wait) {
            ds.fetch_wait = false;
            uint8_t rep[8] = {};
            hl_put32(rep + 4, 0x40);
            reply(ds.fetch_handle, 8, rep, sizeof rep, 3);
        }
        if ((mask & 4) && ds.exc_wait) {
            ds.exc_wait = false;
            uint8_t rep[16] = {};
            hl_put32(rep, 1);
            reply(ds.exc_handle, ds.exc_max, rep, sizeof rep, 3);
        }
        break;
    }
    case 21:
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

void dbg_forget()
{
    ds = dbg_state_t{};
    thumb_side = {};
    ds.ctx[0].state = ST_ACTIVE;
    dbg_proc_forget();
}
void dbg_signal_event_task()
{
    if (ds.wake_sem > 0)
        isig_sem(ds.wake_sem);
}

int dbg_reset(int reinitialise)
{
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
            if (t.address)
                write_code(t.address, t.replaced);
            t = tracept_t{};
        }
        abs_sig_sem(ds.agent_sem);
    }
    static constexpr uint32_t EVENTS[] = {2, 3, 1};
    bool all = false;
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

void dbg_execute_thumb_at(uint32_t address)
{
    const uint16_t h = read_half(address);
    if (!is_thumb_evp(h))
        return;
    const uint32_t flags = thumb_side[size_t(thumb_index(h))];
    if (flags == 0)
        return;
    dbg_trap(address, DBG_EVP_FAMILY | flags, true);
}

void dbg_execute_at(uint32_t address)
{
    const uint32_t w = read_code(address);
    if (!is_evp(w))
        return;
    dbg_trap(address, w, false);
}

void dbg_trap(uint32_t address, uint32_t w, bool thumb)
{
    if ((w & 8u) && !(w & (2u | (1u << 5))))
        trace_record(0x20, address); // a trace point alone records and runs on
    if (!(w & (2u | (1u << 5))))
        return;
    if (w & 8u)
        trace_record(0x20, address);
    const ID me = abs_get_tid();
    {
        rt_crit_guard cs;
        exc_rec_t* rec = nullptr;
        for (exc_rec_t& r : ds.exc) {
            if (!r.used) {
                rec = &r;
                break;
            }
        }
        if (!rec)
            return;
        *rec = exc_rec_t{1, me, 1, {}};
        rec->regs[13] = uint32_t(get_sp());
        rec->regs[15] = address;
        rec->regs[16] = thumb ? 0x33 : 0x13; // Thumb state shows in bit 5
    }
    sig_sem(ds.wake_sem);
    // Parked in the task's own context until a continue or detach lets it go.
    for (;;) {
        abs_slp_tsk();
        if (take_resume(me))
            return;
        const int c = ctx_of_task(me);
        if (c > 0 && (ds.ctx[size_t(c)].state == ST_ACTIVE || (ds.ctx[size_t(c)].state & ST_IMMEDIATE) ||
                      ds.ctx[size_t(c)].state == ST_INACTIVE)) {
            ds.pending_mask &= uint16_t(~(1u << c));
            return;
        }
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
        while (take_evt(&r))
            handle_exception(*r);
        for (;;) {
            notif_t note{};
            {
                rt_crit_guard cs;
                if (ds.notes_count == 0)
                    break;
                note = ds.notes[0];
                for (int i = 1; i < ds.notes_count; ++i)
                    ds.notes[size_t(i - 1)] = ds.notes[size_t(i)];
                --ds.notes_count;
            }
            send_stop(note.ctx, note.reason);
            if (note.reason == 6)
                ds.pending_mask &= uint16_t(~(1u << note.ctx));
        }
        // Exceptions held for a command 23 that has come since.
        if (ds.exc_wait) {
            for (exc_rec_t& e : ds.exc) {
                if (e.used == 2) {
                    handle_exception(e);
                    break;
                }
            }
        }
        dbg_proc_flush_ended();
        while (brs_notifications_waiting())
            brs_send_notification();
    }
}

void dbg_server_task(VP_INT)
{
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
    while (!buf) {
        tslp_tsk(100);
        buf = static_cast<uint8_t*>(rt_malloc(size));
    }
    for (;;) {
        uint16_t max = 0;
        hl_handle_t h{};
        std::memset(buf, 0, 8);
        const int n = hl_receive(HL_PORT_DBG, size, buf, &max, &h);
        if (n <= 0)
            continue;
        if (n < 4) {
            reply_status(h, max, -2);
            continue;
        }
        const uint32_t w0 = hl_get32(buf);
        if (w0 == 0x210000u) {
            ds.locked = false;
            reply(h, max, nullptr, 0);
            continue;
        }
        if (ds.locked) {
            reply_status(h, max, -1);
            continue;
        }
        if (w0 & (1u << 20)) {
            ds.locked = true;
            ds.lock_owner = h.address;
        }
        const uint32_t group = (w0 >> 16) & 0xf;
        hl_put32(buf, w0 & 0xffff);
        switch (group) {
        case 1: dbg_proc_command(buf, size_t(n), h, max); break;
        case 2: debugger_command(buf, size_t(n), h, max); break;
        case 4: dbg_mem_command(buf, size_t(n), h, max); break;
        default: reply_status(h, max, -1); break;
        }
    }
}
