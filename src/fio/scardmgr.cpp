// The card manager.
#include "src/fio/scardmgr.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/le_bytes.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/storage_hooks.h"

int debou_init();
void romfs_media_register();

namespace {

// One activity callback; an entry with a null fn is free. Bit 0 of flags lets it fire, and counter
// holds the ticks since the last flush.
struct callback_t {
    scardmgr_callback_t fn;
    uint32_t flags;
    uint32_t threshold;
    uint32_t counter;
};

struct slot_t {
    int32_t id;
    scardmgr_media_t* media;
    std::array<callback_t, SCM_CALLBACKS> cb;
};

constexpr uint32_t SCM_QUEUE_DEPTH = 10;

struct state_t {
    std::array<slot_t, SCM_SLOTS> slots;
    std::array<scardmgr_handler_t, SCM_HANDLERS> handlers;
    ID dtq, slot_mtx, handler_mtx, task;
    volatile int running;
    uint32_t susp_act;
};

state_t g_scm{};

// The slot mutex when it exists (registration may run before the card manager's start-up).
struct slot_lock {
    ID id;
    // An id of 0 or less is skipped here and in the destructor alike, and the id is kept by value,
    // so each unlock matches its lock. The handler mutex goes through this type too.
    explicit slot_lock(ID m) : id(m) { if (id > 0) loc_mtx(id); }
    ~slot_lock() { if (id > 0) unl_mtx(id); }
    slot_lock(const slot_lock&) = delete;
    slot_lock& operator=(const slot_lock&) = delete;
};

bool slot_ok(int slot) { return slot >= 0 && slot < SCM_SLOTS; }

const scardmgr_ops_t* ops_of(int slot)
{
    scardmgr_media_t* m = scardmgr_get_media(slot);
    return m ? &m->ops : nullptr;
}

// Calls the operation op of the slot's medium, or answers -1.
template <typename Op, typename... Args>
int dispatch(int slot, Op scardmgr_ops_t::*op, Args... args)
{
    // The slot mutex is already released when the operation runs, so a slow transfer does not hold
    // up calls for other slots.
    const scardmgr_ops_t* ops = ops_of(slot);
    if (!ops || !(ops->*op))
        return -1;
    return (ops->*op)(args...);
}

// Hands queued events to the handlers. The queue word carries the slot in bits 8 to 15 and the
// event in bits 0 to 7, as scardmgr_post_event packs them: 0x0203 is event 3 on slot 2.
void scardmgr_task(VP_INT)
{
    while (g_scm.running) {
        VP_INT data = 0;
        if (rcv_dtq(g_scm.dtq, &data) != E_OK)
            continue;
        const int slot = int((uint32_t(data) >> 8) & 0xff);
        const int event = int(uint32_t(data) & 0xff);
        // Held for the whole round, so another task's scardmgr_unregister_handler waits until the
        // handlers have returned.
        slot_lock l(g_scm.handler_mtx);
        for (scardmgr_handler_t h : g_scm.handlers)
            if (h)
                h(slot, event);
    }
    ext_tsk();
}

bool fat_media_type(int32_t t) { return t == 1 || t == 4 || t == 6 || t == 11 || t == 12; }

} // namespace

// Wipes the whole state first, so media, handlers and callbacks have to be registered after that;
// the ROM file system's medium is therefore added near the end.
int scardmgr_init()
{
    printk("Initialize SCM");
    g_scm = state_t{};
    // A zeroed id would equal slot 0, and scardmgr_get_media compares the two, so empty slots get
    // -1.
    for (slot_t& s : g_scm.slots)
        s.id = -1;
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = SCM_QUEUE_DEPTH, .dtq = nullptr};
    g_scm.dtq = acre_dtq(&cdtq);
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    g_scm.slot_mtx = acre_mtx(&cmtx);
    g_scm.handler_mtx = acre_mtx(&cmtx);
    g_scm.running = 1;
    ID self = 0;
    get_tid(&self);
    // TA_ACT makes the task ready as soon as it is created, so the queue, the mutexes and running
    // are all set before this.
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = self, .task = scardmgr_task,
                      .itskpri = SCM_TASK_PRI, .stksz = SCM_TASK_STACK, .stk = nullptr};
    g_scm.task = acre_tsk(&ctsk);
    if (g_scm.task > 0)
        set_task_name(g_scm.task, "scardmgr_task");
    stk_start();
    romfs_media_register();
    return debou_init();
}

// Keeps the pointer, not a copy, and replaces any medium already in the slot. The structure must
// live until it is unregistered; scardmgr_report_ioerr also writes into it.
void scardmgr_register_media(int slot, scardmgr_media_t* media)
{
    if (!slot_ok(slot))
        return;
    slot_lock l(g_scm.slot_mtx);
    g_scm.slots[slot].id = slot;
    g_scm.slots[slot].media = media;
}

void scardmgr_unregister_media(int slot)
{
    if (!slot_ok(slot))
        return;
    slot_lock l(g_scm.slot_mtx);
    g_scm.slots[slot].id = -1;
    g_scm.slots[slot].media = nullptr;
}

// Takes the first free entry, or answers -1 when the table is full. A handler registered twice is
// called twice per event and needs two removals.
int scardmgr_register_handler(scardmgr_handler_t handler)
{
    slot_lock l(g_scm.handler_mtx);
    for (scardmgr_handler_t& h : g_scm.handlers)
        if (!h) {
            h = handler;
            return 0;
        }
    return -1;
}

int scardmgr_unregister_handler(scardmgr_handler_t handler)
{
    slot_lock l(g_scm.handler_mtx);
    for (scardmgr_handler_t& h : g_scm.handlers)
        if (h == handler) {
            h = nullptr;
            return 0;
        }
    return -1;
}

int scardmgr_count_slots()
{
    return int(std::count_if(g_scm.slots.begin(), g_scm.slots.end(), [](const slot_t& s) { return s.media; }));
}

// The caller must have checked that the slot has a medium. Slot 2 gets the letter C here, while
// mounting uses a lower-case c.
static void fill_slot_info(int slot, scardmgr_slot_info_t* item)
{
    item->id = slot;
    item->letter = char('A' + slot);
    std::memset(item->name, 0, sizeof item->name);
    std::strncpy(item->name, g_scm.slots[slot].media->name, sizeof item->name);
}

int scardmgr_list_slots(scardmgr_slot_info_t* items, int count)
{
    int n = 0;
    for (int s = 0; s < SCM_SLOTS && n < count; ++s)
        if (g_scm.slots[s].media)
            fill_slot_info(s, &items[n++]);
    return n;
}

int scardmgr_get_slot_info(int slot, scardmgr_slot_info_t* item)
{
    if (!slot_ok(slot) || !g_scm.slots[slot].media)
        return -1;
    fill_slot_info(slot, item);
    return 0;
}

scardmgr_media_t* scardmgr_get_media(int slot)
{
    if (!slot_ok(slot))
        return nullptr;
    slot_lock l(g_scm.slot_mtx);
    const slot_t& s = g_scm.slots[slot];
    return s.id == slot ? s.media : nullptr;
}

int scardmgr_read_sector(int slot, uint8_t* buf, uint32_t sector, uint32_t count)
{
    return dispatch(slot, &scardmgr_ops_t::read, buf, sector, count);
}
int scardmgr_write_sector(int slot, const uint8_t* buf, uint32_t sector, uint32_t count)
{
    return dispatch(slot, &scardmgr_ops_t::write, buf, sector, count);
}
int scardmgr_get_status(int slot, scardmgr_status_t* st) { return dispatch(slot, &scardmgr_ops_t::status, st); }
int scardmgr_iostat_enable(int slot, int flag) { return dispatch(slot, &scardmgr_ops_t::iostat_enable, flag); }
int scardmgr_get_iostat(int slot, uint64_t* rb, uint64_t* wb, uint32_t* rt, uint32_t* wt, uint32_t* rh, uint32_t* wh)
{
    return dispatch(slot, &scardmgr_ops_t::iostat, rb, wb, rt, wt, rh, wh);
}
int scardmgr_insert(int slot) { return dispatch(slot, &scardmgr_ops_t::insert); }
int scardmgr_eject(int slot) { return dispatch(slot, &scardmgr_ops_t::eject); }
int scardmgr_sync(int slot) { return dispatch(slot, &scardmgr_ops_t::sync); }
int scardmgr_reinit(int slot, int mode) { return dispatch(slot, &scardmgr_ops_t::reinit, mode); }
int scardmgr_set_pm(int slot, int value) { return dispatch(slot, &scardmgr_ops_t::set_pm, value); }
int scardmgr_get_pm(int slot) { return dispatch(slot, &scardmgr_ops_t::get_pm); }
int scardmgr_lock(int slot) { return dispatch(slot, &scardmgr_ops_t::lock); }
int scardmgr_unlock(int slot) { return dispatch(slot, &scardmgr_ops_t::unlock); }
int scardmgr_format_unit(int slot) { return dispatch(slot, &scardmgr_ops_t::format_unit); }
int scardmgr_finalize(int slot) { return dispatch(slot, &scardmgr_ops_t::finalize); }
int scardmgr_reserved_a(int slot, uint32_t a, uint32_t b, uint32_t c)
{
    return dispatch(slot, &scardmgr_ops_t::reserved_a, a, b, c);
}
int scardmgr_reserved_b(int slot, uint32_t a, uint32_t b, uint32_t c)
{
    return dispatch(slot, &scardmgr_ops_t::reserved_b, a, b, c);
}
int scardmgr_reserved_c(int slot, uint32_t a, uint32_t b) { return dispatch(slot, &scardmgr_ops_t::reserved_c, a, b); }
int scardmgr_reserved_d(int slot, uint32_t a, uint32_t b, uint32_t c)
{
    return dispatch(slot, &scardmgr_ops_t::reserved_d, a, b, c);
}

// The forced send never waits: by the ITRON rules a full queue discards its oldest entry to make
// room. The event has to fit in 8 bits, or it would spill into the slot number. Before
// scardmgr_init has made the queue, events are dropped.
void scardmgr_post_event(int slot, int event)
{
    if (g_scm.dtq > 0)
        fsnd_dtq(g_scm.dtq, VP_INT((uint32_t(slot) << 8) | uint32_t(event)));
}

// The event follows only a result of 0, so handlers hear nothing of a suspend that the medium
// refused or does not support.
int scardmgr_suspend(int slot)
{
    const int r = dispatch(slot, &scardmgr_ops_t::suspend, g_scm.susp_act);
    if (r == 0)
        scardmgr_post_event(slot, SCM_EV_SUSPENDED);
    return r;
}

int scardmgr_resume(int slot)
{
    const int r = dispatch(slot, &scardmgr_ops_t::resume, g_scm.susp_act);
    if (r == 0)
        scardmgr_post_event(slot, SCM_EV_RESUMED);
    return r;
}

// Answers -1 without a read_boot operation and -2 without the 55 aa signature. The fields are
// those of a FAT boot sector, low byte first: bytes 00 02 at offset 11 give 512 bytes per sector.
int scardmgr_get_fs_info(int slot, scardmgr_fs_info_t* info)
{
    const scardmgr_ops_t* ops = ops_of(slot);
    if (!ops || !ops->read_boot)
        return -1;
    *info = scardmgr_fs_info_t{};
    // Starts zeroed, so a read_boot that leaves it untouched ends at the signature check with -2.
    std::array<uint8_t, 512> sec{};
    ops->read_boot(sec.data());
    if (sec[510] != 0x55 || sec[511] != 0xaa)
        return -2;
    info->bytes_per_sector = get_le16(&sec[11]);
    info->sectors_per_cluster = sec[13];
    info->total_sectors = get_le32(&sec[32]);
    return 0;
}

// A status error is passed on, and a type outside fat_media_type gives -1; otherwise the result is
// that of fsrpc_mount, since a failed fsrpc_setupfsi is only logged.
int scardmgr_mount(int slot)
{
    stk_check_format(slot);
    scardmgr_status_t st{};
    const int r = scardmgr_get_status(slot, &st);
    if (r < 0)
        return r;
    if (!st.present)
        return SCM_NO_MEDIUM;
    if (!fat_media_type(st.media_type))
        return -1;
    const char drive = char('a' + slot);
    const int m = fsrpc_mount(drive);
    if (st.media_type == 11 || st.media_type == 12) {
        if (fsrpc_setupfsi(drive, fs_get_fsi_flag(slot) ? 5 : 10) != 0)
            printk("pf_setupfsi failed");
    }
    return m;
}

int scardmgr_unmount(int slot)
{
    scardmgr_status_t st{};
    const int r = scardmgr_get_status(slot, &st);
    if (r < 0)
        return r;
    if (!st.present)
        return SCM_NO_MEDIUM;
    if (!fat_media_type(st.media_type))
        return -1;
    return fsrpc_unmount(char('a' + slot), 1);
}

// Writes one entry to the medium's ring of recent errors, over the oldest once the ring is full. A
// medium without a status operation keeps no record, and the answer is 0 then as well.
int scardmgr_report_ioerr(int slot, int code, const char* text)
{
    scardmgr_media_t* m = scardmgr_get_media(slot);
    if (!m || !m->ops.status)
        return 0;
    SYSTIM now{};
    get_tim(&now);
    slot_lock l(g_scm.slot_mtx);
    // err_idx is the place of the next write and lives in the medium's own structure, so a value
    // outside the ring is taken as 0.
    const int idx = (m->err_idx >= 0 && m->err_idx < SCM_IOERR_RING) ? m->err_idx : 0;
    scardmgr_ioerr_t& e = m->ioerr[idx];
    e.time_lo = now.ltime;
    e.time_hi = now.utime;
    e.code = code;
    std::memset(e.text, 0, sizeof e.text);
    if (text)
        std::strncpy(e.text, text, SCM_IOERR_TEXT - 1);
    m->err_idx = (idx + 1) % SCM_IOERR_RING;
    return 0;
}

// Copies the newest entries first and returns 0, not the number copied; a count above the ring's
// size fills only SCM_IOERR_RING items.
int scardmgr_get_ioerr(int slot, scardmgr_ioerr_t* items, int count)
{
    scardmgr_media_t* m = scardmgr_get_media(slot);
    if (!m || !m->ops.status)
        return -1;
    if (count <= 0)
        return count;
    const int n = std::min(count, SCM_IOERR_RING);
    const bool in_task = !sns_ctx();
    if (in_task)
        loc_cpu();
    int idx = (m->err_idx >= 0 && m->err_idx < SCM_IOERR_RING) ? m->err_idx : 0;
    for (int i = 0; i < n; ++i) {
        // Steps back before copying, as err_idx points past the newest entry. Adding the ring size
        // keeps the remainder from going negative: in a ring of 8, index 0 goes to 7.
        idx = (idx + SCM_IOERR_RING - 1) % SCM_IOERR_RING;
        items[i] = m->ioerr[idx];
    }
    if (in_task)
        unl_cpu();
    return 0;
}

int scardmgr_add_callback(int slot, uint32_t flags, uint32_t threshold, scardmgr_callback_t fn)
{
    if (!slot_ok(slot))
        return -1;
    slot_lock l(g_scm.slot_mtx);
    for (callback_t& c : g_scm.slots[slot].cb)
        if (!c.fn) {
            c = callback_t{fn, flags, threshold, 0};
            return 0;
        }
    return -1;
}

int scardmgr_remove_callback(int slot, scardmgr_callback_t fn)
{
    if (!slot_ok(slot))
        return -1;
    slot_lock l(g_scm.slot_mtx);
    for (callback_t& c : g_scm.slots[slot].cb)
        if (c.fn == fn) {
            c = callback_t{};
            return 0;
        }
    return -1;
}

// From the threshold on, every tick fires: with threshold 3, ticks 1 and 2 are silent, tick 3
// passes 3 and tick 4 passes 4. Entries without bit 0 in flags still count.
void scardmgr_activity_tick(int slot)
{
    if (!slot_ok(slot))
        return;
    for (callback_t& c : g_scm.slots[slot].cb) {
        if (!c.fn)
            continue;
        ++c.counter;
        if ((c.flags & 1) && c.counter >= c.threshold)
            c.fn(1, 0, c.counter, c.flags);
    }
}

// Ends a run of ticks. Callbacks that had reached their threshold get one last call, with flags of
// 0 and the bare threshold in place of the count; then the counters begin again at 0.
void scardmgr_activity_flush(int slot)
{
    if (!slot_ok(slot))
        return;
    for (callback_t& c : g_scm.slots[slot].cb) {
        if (!c.fn)
            continue;
        if ((c.flags & 1) && c.counter >= c.threshold)
            c.fn(1, 0, c.threshold, 0);
        c.counter = 0;
    }
}

void scardmgr_card_hook(int slot, int value) { stk_card_hook(slot, value); }
void scardmgr_set_susp_act(uint32_t value) { g_scm.susp_act = value; }
uint32_t scardmgr_get_susp_act() { return g_scm.susp_act; }
int scardmgr_switch(int) { return -1; }
