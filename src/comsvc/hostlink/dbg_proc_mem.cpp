// The debug agent's process service (programs started as tasks) and memory service (reads and
// writes with a chosen access width). Both are off unless the boot command line carries
// hostdbg=on, and the memory service reaches DRAM only.
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

constexpr uint32_t ARGS_MAX = 10;
constexpr uint32_t F_ENDED = 1u << 1, F_RUNNING = 1u << 2, F_STARTED = 1u << 3;

// One start request, kept from its acceptance until its answer is sent. The procs list owns it;
// code that takes a record off to answer it also frees it.
struct dbg_proc_t {
    dbg_proc_t* next;
    uint32_t command;
    ID task;
    uint32_t entry;
    uint32_t argc;
    uint32_t args[ARGS_MAX];
    // Word 1 of the start request, handed back as the first word of the final answer.
    uint32_t start_word;
    // Set to -1 at the start, so a record answered before its program ends reports -1.
    int32_t exit_value;
    uint32_t flags;
    // The start request stays open while the program runs; the handle and max_reply are what the
    // late answer is sent with.
    hl_handle_t handle;
    uint16_t max_reply;
};

struct entry_t {
    uint32_t address;
    dbg_entry_fn fn;
};

// Shared between the program tasks, the event task's flush and the command handler, which go
// through it under rt_crit_guard.
dbg_proc_t* procs;
std::array<entry_t, 16> entries;

// Sends two words, or an empty reply when the requester has no room for 8 bytes. Stops at the
// first hl_reply that returns 0 and gives up silently after the given number of tries.
void reply_pair(const hl_handle_t& h, uint16_t max, int32_t value, int32_t status, int tries)
{
    uint8_t b[8];
    hl_put32(b, uint32_t(value));
    hl_put32(b + 4, uint32_t(status));
    for (int i = 0; i < tries; ++i) {
        if (hl_reply(h.address, h.fragment, max >= 8 ? 8 : 0, b) == 0)
            return;
    }
}

void reply_status(const hl_handle_t& h, uint16_t max, int32_t status)
{
    uint8_t b[4];
    hl_put32(b, uint32_t(status));
    hl_reply(h.address, h.fragment, max >= 4 ? 4 : 0, b);
}

// Walks the links rather than the records, so the head needs no special case. A record that is not
// on the list leaves it unchanged. Callers hold rt_crit_guard.
void unlink(dbg_proc_t* p)
{
    for (dbg_proc_t** at = &procs; *at; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            return;
        }
    }
}

// Adds at the tail, which keeps the list in order of arrival; dbg_proc_runner and
// dbg_proc_flush_ended both depend on that order. Callers hold rt_crit_guard.
void append(dbg_proc_t* p)
{
    p->next = nullptr;
    dbg_proc_t** at = &procs;
    while (*at)
        at = &(*at)->next;
    *at = p;
}

// A slot whose function is null counts as not found, so registering null for an address withdraws
// that entry point.
dbg_entry_fn entry_of(uint32_t address)
{
    for (const entry_t& e : entries) {
        if (e.address == address && e.fn)
            return e.fn;
    }
    return nullptr;
}

// Memory accesses of one width at a DRAM address.
void access(uint8_t* host, uint8_t* data, uint32_t width, bool write)
{
    if (write)
        std::memcpy(host, data, width);
    else
        std::memcpy(data, host, width);
}

// Walks [address, address + length) in accesses of the widths the command names.
void walk(uint32_t address, uint32_t length, uint32_t width, uint8_t* data, bool write)
{
    auto* host = static_cast<uint8_t*>(dram_virt(address));
    uint32_t done = 0;
    while (done < length && (address + done) % width != 0) {
        const uint32_t a = address + done;
        // Picks the widest access the address is aligned for, then halves it until it fits what is
        // left. At an address ending in 4 with width 8 and length 3, this gives 4, cut to 2, then
        // 1.
        uint32_t w = (a & 1) ? 1 : ((a & 2) ? 2 : 4);
        while (w > length - done)
            w /= 2;
        access(host + done, data + done, w, write);
        done += w;
    }
    // An 8-byte unit is moved as two 4-byte accesses, lower address first.
    const uint32_t step = width == 8 ? 4 : width;
    while (length - done >= width) {
        for (uint32_t k = 0; k < width; k += step)
            access(host + done + k, data + done + k, step, write);
        done += width;
    }
    for (uint32_t w = width / 2; w >= 1 && done < length; w /= 2) {
        while (length - done >= w) {
            access(host + done, data + done, w, write);
            done += w;
        }
    }
}

} // namespace

int dbg_entry_register(uint32_t address, dbg_entry_fn fn)
{
    for (entry_t& e : entries) {
        // Address 0 marks a free slot. Slots fill from the front and are not released, so a known
        // address is met before the first free slot and is replaced rather than added twice. With
        // 16 other addresses in place the call returns -1.
        if (e.address == 0 || e.address == address) {
            e = {address, fn};
            return 0;
        }
    }
    return -1;
}

void dbg_proc_forget() { procs = nullptr; }

void dbg_proc_init()
{
    hl_hook_set(1, [](intptr_t) { return 0; });
    // The head moves on before the record is freed, because the link to the next one lives inside
    // it.
    while (procs) {
        dbg_proc_t* p = procs;
        procs = p->next;
        rt_free(p);
    }
}

// Body of each task made by command 2. It finds its own record by task ID, calls the entry
// function, then leaves the result on the list for dbg_proc_flush_ended to send.
void dbg_proc_runner(VP_INT)
{
    const ID me = abs_get_tid();
    dbg_proc_t* p = nullptr;
    {
        rt_crit_guard cs;
        // No break here: the last match wins, so if an earlier record of the same task is still on
        // the list, the newer one is taken.
        for (dbg_proc_t* q = procs; q; q = q->next) {
            if (q->task == me)
                p = q;
        }
        if (p)
            p->flags |= F_STARTED;
    }
    if (!p)
        abs_ext_tsk();
    bool run = true;
    if (p->command == 4 && !(p->flags & F_RUNNING)) {
        while (!(p->flags & F_RUNNING)) {
            if (abs_slp_tsk() != 0) {
                run = false;
                p->start_word = 0;
                break;
            }
        }
    }
    p->flags |= F_RUNNING;
    intptr_t rv = -1;
    if (run) {
        const dbg_entry_fn fn = entry_of(p->entry);
        // The entry function takes four arguments; those the request did not supply are passed as
        // 0.
        const uintptr_t a0 = p->argc > 0 ? p->args[0] : 0, a1 = p->argc > 1 ? p->args[1] : 0;
        const uintptr_t a2 = p->argc > 2 ? p->args[2] : 0, a3 = p->argc > 3 ? p->args[3] : 0;
        rv = fn ? fn(a0, a1, a2, a3) : -1;
    }
    {
        rt_crit_guard cs;
        // Moving the record to the tail makes ended records line up in the order they ended, which
        // is the order they are answered in. The exit value and F_ENDED are set under the same
        // guard, so the flush cannot see one without the other. Once the guard is released the
        // flush may free the record, so p must not be used after this block.
        unlink(p);
        p->exit_value = int32_t(rv);
        p->flags |= F_ENDED;
        append(p);
    }
    dbg_signal_event_task();
    abs_ext_tsk();
}

// Takes one ended record at a time and starts again from the head, because the list can change
// while a reply is being sent. Only the unlinking is done under the guard; the reply and the free
// come after it, when no other task can find the record.
void dbg_proc_flush_ended()
{
    for (;;) {
        dbg_proc_t* p = nullptr;
        {
            rt_crit_guard cs;
            for (dbg_proc_t* q = procs; q; q = q->next) {
                if (q->flags & F_ENDED) {
                    p = q;
                    break;
                }
            }
            if (p)
                unlink(p);
        }
        if (!p)
            return;
        reply_pair(p->handle, p->max_reply, int32_t(p->start_word), p->exit_value, 2);
        rt_free(p);
    }
}

void dbg_proc_command(uint8_t* req, size_t n, const hl_handle_t& h, uint16_t max)
{
    if (!hl_memory_access_allowed()) {
        reply_pair(h, max, 0, -1, 1);
        return;
    }
    const uint32_t cmd = hl_get32(req);
    // Words beyond the end of the request read as 0: with n = 8, word(1) is real and word(2) gives
    // 0.
    const auto word = [&](size_t i) { return 4 * i + 4 <= n ? hl_get32(req + 4 * i) : 0u; };
    switch (cmd) {
    case 2: {
        // Creates the task without starting it. The ID returned here is what commands 3 and 4
        // expect in word 2.
        const ER_ID id = abs_prktask_create(0, dbg_proc_runner, 10, 4096);
        reply_pair(h, max, id > 0 ? id : -1, id > 0 ? 0 : -1, 1);
        return;
    }
    case 3:
    case 4: {
        if (dbg_system_state() != 1) {
            reply_pair(h, max, 0, -4, 1);
            return;
        }
        const uint32_t argc = word(4);
        // The entry must be one the image offers: the host cannot run downloaded ARM code.
        if (argc > ARGS_MAX || n < 20 + 4 * size_t(argc) || !entry_of(word(3))) {
            reply_pair(h, max, 0, -1, 1);
            return;
        }
        auto* p = static_cast<dbg_proc_t*>(rt_malloc(sizeof(dbg_proc_t)));
        if (!p) {
            reply_pair(h, max, 0, -1, 1);
            return;
        }
        *p = dbg_proc_t{};
        p->command = cmd;
        p->start_word = word(1);
        p->task = ID(word(2));
        p->entry = word(3);
        p->argc = argc;
        for (uint32_t i = 0; i < argc; ++i)
            p->args[i] = word(5 + i);
        p->exit_value = -1;
        p->handle = h;
        p->max_reply = max;
        {
            rt_crit_guard cs;
            // The record must be on the list before the task starts, since dbg_proc_runner looks
            // itself up there and exits if it finds nothing.
            append(p);
        }
        // Only a failed start is answered here. After a successful one no reply goes out until the
        // program ends or command 5 removes it.
        if (abs_prktask_start(p->task) != 0) {
            {
                rt_crit_guard cs;
                unlink(p);
            }
            rt_free(p);
            reply_pair(h, max, 0, -1, 1);
        }
        return;
    }
    case 5: {
        const ID task = ID(word(1));
        dbg_proc_t* p = nullptr;
        {
            rt_crit_guard cs;
            for (dbg_proc_t* q = procs; q; q = q->next) {
                // Task 0 selects the first record on the list, whichever task it belongs to.
                if (task == 0 || q->task == task) {
                    p = q;
                    break;
                }
            }
            if (p)
                unlink(p);
        }
        ID victim = task;
        if (p) {
            victim = p->task;
            // The pending start request is answered first, then the stop request itself below. Its
            // status is -1 unless the program had already ended.
            reply_pair(p->handle, p->max_reply, int32_t(p->start_word), p->exit_value, 2);
            rt_free(p);
        }
        hl_lock();
        abs_ter_tsk(victim);
        // Also reached when no record matched, so a task that was created but never started can be
        // deleted by its ID.
        const int rc = abs_prktask_delete(victim);
        hl_unlock();
        reply_pair(h, max, rc == 0 ? victim : 0, rc == 0 ? 0 : -1, 1);
        return;
    }
    case 7: {
        const uint32_t limit = word(1);
        if (limit == 0 || limit > 64) {
            reply_pair(h, max, 0, -3, 1);
            return;
        }
        rt_block list(8 * size_t(limit));
        if (!list.p) {
            reply_pair(h, max, 0, -3, 1);
            return;
        }
        auto* out = list.as<uint8_t>();
        std::memset(out, 0, 8 * size_t(limit));
        uint32_t k = 0;
        {
            rt_crit_guard cs;
            // Stops one short of the limit, so the zeroed last entry ends the list. With limit 4
            // the reply is 32 bytes: up to three task and entry pairs, the rest zero.
            for (dbg_proc_t* q = procs; q && k + 1 < limit; q = q->next, ++k) {
                hl_put32(out + 8 * k, uint32_t(q->task));
                hl_put32(out + 8 * k + 4, q->entry);
            }
        }
        const size_t len = 8 * size_t(limit);
        hl_reply(h.address, h.fragment, len <= max ? len : 0, out);
        return;
    }
    default: reply_pair(h, max, 0, -3, 1); return;
    }
}

void dbg_mem_init()
{
    hl_hook_set(5, [](intptr_t) { return 0; });
}

void dbg_mem_command(uint8_t* req, size_t n, const hl_handle_t& h, uint16_t max)
{
    const uint32_t cmd = hl_get32(req);
    const auto word = [&](size_t i) { return 4 * i + 4 <= n ? hl_get32(req + 4 * i) : 0u; };
    if (!hl_memory_access_allowed()) {
        reply_status(h, max, -1);
        return;
    }
    switch (cmd) {
    case 9: {
        const uint32_t addr = word(1), len = word(2), width = word(3);
        if (n < 16 || (width != 1 && width != 2 && width != 4 && width != 8) || len == 0 ||
            !hl_memory_window(addr, len)) {
            reply_status(h, max, -1);
            return;
        }
        // Padding that puts the data at the same offset within a unit as in memory. For an address
        // ending in 6, width 4 and length 8, fill is 2: the count word says 10, two zero bytes
        // follow, and 14 bytes are sent in all.
        const uint32_t fill = addr % width;
        if (size_t(4) + fill + len > max) {
            reply_status(h, max, -1);
            return;
        }
        rt_block out(4 + fill + len);
        if (!out.p) {
            reply_status(h, max, -1);
            return;
        }
        auto* b = out.as<uint8_t>();
        hl_put32(b, len + fill);
        std::memset(b + 4, 0, fill);
        walk(addr, len, width, b + 4 + fill, false);
        // Sends again for as long as the transport reports HL_ELINK; any other result, success or
        // not, ends the loop.
        while (hl_reply(h.address, h.fragment, 4 + fill + len, b) == HL_ELINK) {
        }
        return;
    }
    case 10: {
        const uint32_t addr = word(1), len = word(2), width = word(3);
        // Computed before width is checked, hence the guard against dividing by 0.
        const uint32_t fill = width ? addr % width : 0;
        // The data starts after 16 header bytes and the same padding as in a read: for an address
        // ending in 2, width 4 and length 6, it begins at byte 18 and n must be at least 24. A
        // length of 0 or with the top bit set is refused.
        if (n < 16 || int32_t(len) <= 0 || (width != 1 && width != 2 && width != 4 && width != 8) ||
            size_t(16) + fill + len > n || !hl_memory_window(addr, len)) {
            reply_status(h, max, -1);
            return;
        }
        walk(addr, len, width, req + 16 + fill, true);
        reply_status(h, max, 0);
        return;
    }
    case 12: {
        const uint32_t addr = word(2), esize = word(3), count = word(4);
        // Multiplied in 64 bits so that the range check sees the true size: 0x1000 bytes times
        // 0x100000 is 4 GiB, which would wrap to 0 in 32 bits and is refused below.
        const uint64_t total = uint64_t(esize) * count;
        if (word(1) != 0 || esize == 0 || count == 0 || esize + 20 > 8192 || size_t(20) + esize > n ||
            total > 0xffffffffu || !hl_memory_window(addr, uint32_t(total))) {
            reply_status(h, max, -1);
            return;
        }
        auto* dst = static_cast<uint8_t*>(dram_virt(addr));
        // Repeats the one element sent at byte 20 count times, back to back.
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(dst + size_t(i) * esize, req + 20, esize);
        reply_status(h, max, 12);
        return;
    }
    case 14: {
        const uint32_t count = word(1), total = word(2);
        if (count == 0 || size_t(12) + 8 * size_t(count) > n || size_t(4) + total > max) {
            reply_status(h, max, -1);
            return;
        }
        // The lengths must add up to the total, and every area must lie in DRAM.
        uint64_t sum = 0;
        // Each entry is 8 bytes: the address, two bytes that are not read, and a 16-bit length. An
        // empty area is checked as if it had 1 byte, so its address must still be valid.
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t addr = word(3 + 2 * i);
            const uint32_t len = hl_get16(req + 12 + 8 * i + 6);
            sum += len;
            if (!hl_memory_window(addr, len ? len : 1))
                sum = uint64_t(total) + 1;
        }
        // A bad area pushes the sum past the total, and later lengths can only raise it, so this
        // one test catches both errors. It also keeps the copies below inside the buffer, which is
        // sized from total.
        if (sum != total) {
            reply_status(h, max, -1);
            return;
        }
        rt_block out(size_t(total) + 4);
        if (!out.p) {
            reply_status(h, max, -1);
            return;
        }
        auto* b = out.as<uint8_t>();
        hl_put32(b, total);
        size_t at = 4;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t addr = word(3 + 2 * i);
            const uint32_t len = hl_get16(req + 12 + 8 * i + 6);
            std::memcpy(b + at, dram_virt(addr), len);
            at += len;
        }
        while (hl_reply(h.address, h.fragment, 4 + total, b) == HL_ELINK) {
        }
        return;
    }
    case 15: {
        const uint32_t count = word(1);
        size_t at = 8;
        // Checked whole before anything is written: a bad entry leaves memory untouched.
        for (int pass = 0; pass < 2; ++pass) {
            at = 8;
            for (uint32_t i = 0; i < count; ++i) {
                if (at + 8 > n) {
                    reply_status(h, max, -1);
                    return;
                }
                const uint32_t addr = hl_get32(req + at);
                const uint32_t len = hl_get16(req + at + 6);
                // Data is padded to a multiple of 4 and the padding must be present, even after
                // the last entry. A length of 5 takes 8 bytes, so with its 8-byte header the entry
                // spans 16.
                const size_t padded = (size_t(len) + 3) & ~size_t(3);
                if (at + 8 + padded > n || !hl_memory_window(addr, len ? len : 1)) {
                    reply_status(h, max, -1);
                    return;
                }
                if (pass == 1)
                    std::memcpy(dram_virt(addr), req + at + 8, len);
                at += 8 + padded;
            }
        }
        // Success returns the command number here, as in command 12, whereas command 10 returns 0.
        // A count of 0 also succeeds and writes nothing.
        reply_status(h, max, 15);
        return;
    }
    default: reply_status(h, max, -1); return;
    }
}
