// The file-system port.
#include "src/fio/fsport.h"

#include "src/comsvc/task_name.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

// Keeps the low 16 bits and sign-extends them, so 0x10005 becomes 5 and 0xffff becomes -1.
ID narrow(int32_t id) { return ID(int16_t(id & 0xffff)); }

// The number of lock semaphores created by fsport_fat_lock and not yet deleted by
// fsport_fat_lock_delete.
int32_t g_lock_count = 0;
// Null until fsport_set_rtc is called; fsport_get_datetime then keeps its default date.
fsport_rtc_fn_t g_rtc = nullptr;

const char FAT_BUILD_TEXT[] = "FAT12/16/32 file system with long names";

} // namespace

int32_t fsrpc_create_task(const fsport_ctsk_t* rec)
{
    const T_CTSK c{.tskatr = ATR(uint16_t(rec->atr)),
                   .exinf = VP_INT(rec->exinf),
                   .task = reinterpret_cast<TASK_FP>(rec->task),
                   .itskpri = PRI(int16_t(rec->pri)),
                   .stksz = SIZE(rec->stksz),
                   .stk = reinterpret_cast<VP>(rec->stk)};
    // The kernel picks the id; a negative value is its error code and goes back to the caller
    // unchanged.
    const ER_ID id = acre_tsk(&c);
    set_task_name(id, "prfile2");
    return id;
}

int32_t fsport_del_tsk(int32_t id) { return del_tsk(narrow(id)); }
int32_t fsport_act_tsk(int32_t id) { return act_tsk(narrow(id)); }
int32_t fsport_ter_tsk(int32_t id) { return ter_tsk(narrow(id)); }

int32_t fsport_get_tid(int32_t* out)
{
    // Starting from 0 gives the caller a defined value even if the kernel call fails without
    // writing an id.
    ID id = 0;
    const ER er = get_tid(&id);
    *out = int32_t(int16_t(id));
    return er;
}

int32_t fsport_slp_tsk() { return slp_tsk(); }
int32_t fsport_wup_tsk(int32_t id) { return wup_tsk(narrow(id)); }
int32_t fsport_tslp_tsk(int32_t tmo) { return tslp_tsk(tmo); }
int32_t fsport_iwup_tsk(int32_t id) { return iwup_tsk(narrow(id)); }

int32_t fsport_cre_mbx(const fsport_cmbx_t* rec)
{
    // With no message-priority header area supplied, the kernel provides its own.
    const T_CMBX c{.mbxatr = ATR(uint16_t(rec->atr)), .maxmpri = PRI(int16_t(rec->maxmpri)), .mprihd = nullptr};
    return acre_mbx(&c);
}
int32_t fsport_del_mbx(int32_t id) { return del_mbx(narrow(id)); }
int32_t fsport_rcv_mbx(int32_t id, T_MSG** msg) { return rcv_mbx(narrow(id), msg); }
int32_t fsport_snd_mbx(int32_t id, T_MSG* msg) { return snd_mbx(narrow(id), msg); }

int32_t fsport_cre_sem(const fsport_csem_t* rec)
{
    const T_CSEM c{.sematr = ATR(uint16_t(rec->atr)), .isemcnt = UINT(rec->isemcnt), .maxsem = UINT(rec->maxsem)};
    return acre_sem(&c);
}
int32_t fsport_del_sem(int32_t id) { return del_sem(narrow(id)); }
int32_t fsport_wai_sem(int32_t id) { return wai_sem(narrow(id)); }
int32_t fsport_sig_sem(int32_t id) { return sig_sem(narrow(id)); }
int32_t fsport_ref_sem(int32_t id, T_RSEM* out) { return ref_sem(narrow(id), out); }

int32_t fsport_cre_flg(const fsport_cflg_t* rec)
{
    const T_CFLG c{.flgatr = ATR(uint16_t(rec->atr)), .iflgptn = FLGPTN(uint32_t(rec->iflgptn))};
    return acre_flg(&c);
}
int32_t fsport_del_flg(int32_t id) { return del_flg(narrow(id)); }
int32_t fsport_set_flg(int32_t id, uint32_t ptn) { return set_flg(narrow(id), ptn); }
int32_t fsport_iset_flg(int32_t id, uint32_t ptn) { return iset_flg(narrow(id), ptn); }
int32_t fsport_clr_flg(int32_t id, uint32_t ptn) { return clr_flg(narrow(id), ptn); }
int32_t fsport_wai_flg(int32_t id, uint32_t ptn, int32_t mode, uint32_t* out)
{
    // The kernel writes to a local so that callers who don't need the matched pattern may pass
    // null. The pattern is handed out whatever the wait returned, so the return value has to be
    // checked first.
    FLGPTN got = 0;
    const ER er = wai_flg(narrow(id), ptn, MODE(uint8_t(mode)), &got);
    if (out)
        *out = uint32_t(got);
    return er;
}
void fsport_nothing() {}

int fsport_get_context(int32_t* out)
{
    if (out)
        *out = 0;
    return 0;
}

void fsport_set_rtc(fsport_rtc_fn_t fn) { g_rtc = fn; }

int fsport_get_datetime(fsport_date_t* date, fsport_time_t* time)
{
    fsport_rtc_t now{.year = 2010, .month = 0, .day = 1, .hour = 0, .minute = 0, .second = 0};
    // A clock that reports failure may already have changed some of the fields, so the whole
    // default is put back rather than mixing the two. The clock's month counts from 0 and is
    // raised by one below: month 0, day 1 goes out as month 1, day 1.
    if (g_rtc && g_rtc(&now) != 0)
        now = fsport_rtc_t{.year = 2010, .month = 0, .day = 1, .hour = 0, .minute = 0, .second = 0};
    // The year goes through as the full year; the FAT layer counts directory-entry years from 1980.
    if (date)
        *date = fsport_date_t{.year = uint16_t(now.year), .month = uint16_t(now.month + 1), .day = uint16_t(now.day)};
    if (time)
        *time = fsport_time_t{.hour = uint16_t(now.hour), .min = uint16_t(now.minute),
                              .sec = uint16_t(now.second), .one = 1};
    return 0;
}

// Creates the object's semaphore on first use, then takes it. The return value tells about the
// creation, not the taking: 0 comes only from the call that made the semaphore, while a later call
// on the same object waits for it and still returns -1.
int fsport_fat_lock(fsport_lock_obj_t* obj)
{
    int32_t result = -1;
    // A semaphore is made only for an object that has none and is not in use, so a nested or
    // repeated lock reuses the existing one.
    if (obj->use_count == 0 && obj->sem_id == 0 && g_lock_count != -1) {
        const fsport_csem_t rec{.atr = TA_TPRI, .isemcnt = 1, .maxsem = 1};
        const int32_t id = fsport_cre_sem(&rec);
        if (id > 0) {
            obj->sem_id = id;
            ++g_lock_count;
            result = 0;
        }
    }
    // A new semaphore starts with a count of 1, so its creator passes straight through and the
    // next task to lock waits until fsport_fat_lock_delete signals.
    if (obj->sem_id > 0)
        fsport_wai_sem(obj->sem_id);
    return result;
}

// Serves as the unlock entry of the port table: it releases the semaphore each time and deletes it
// only once both use counts are zero.
int fsport_fat_lock_delete(fsport_lock_obj_t* obj)
{
    if (obj->sem_id > 0)
        fsport_sig_sem(obj->sem_id);
    if (obj->use_count == 0 && obj->use_count2 == 0 && g_lock_count > 0 && obj->sem_id > 0) {
        fsport_del_sem(obj->sem_id);
        // Clearing the id lets the next fsport_fat_lock create a fresh semaphore instead of
        // waiting on a deleted one.
        obj->sem_id = 0;
        --g_lock_count;
    }
    return 0;
}

// Only the count is cleared; semaphores that still exist and the ids held in lock objects are left
// alone.
void fsport_fat_lock_reset() { g_lock_count = 0; }
int32_t fsport_fat_lock_count() { return g_lock_count; }

int prfile2_get_version(const char** text, uint32_t* date, uint32_t* stamp)
{
    // Each output is optional, and a null pointer just skips it.
    if (text)
        *text = FAT_BUILD_TEXT;
    if (date)
        *date = 20100407;
    if (stamp)
        *stamp = 1270640852;
    return 0;
}

const PF_PORT_OPS* fsport_ops()
{
    // Static storage keeps the table valid for as long as the program runs, so the returned
    // pointer may be kept.
    static constexpr PF_PORT_OPS ops{.get_context = fsport_get_context, .get_datetime = fsport_get_datetime,
                                     .lock = fsport_fat_lock, .unlock = fsport_fat_lock_delete,
                                     .lock_reset = fsport_fat_lock_reset};
    return &ops;
}

// The plain entries fold every file-system error into -1, so the cause is not visible in the
// return value.
int fsport_get_drive_info(uint16_t id, PF_DRIVE_INFO* info) { return pf_get_drive_info(id, info) == 0 ? 0 : -1; }
int fsport_read_fat_entries(uint16_t id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got)
{
    return pf_read_fat_entries(id, start, count, entries, got) == 0 ? 0 : -1;
}
int fsport_find_free_clusters(uint16_t id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run)
{
    return pf_find_free_clusters(id, start, wanted, first, run) == 0 ? 0 : -1;
}

int fsport_get_drive_info_chk(uint16_t id, PF_DRIVE_INFO* info)
{
    // Owner 0 runs the query in the calling task and 1 sends it to the server. Any other value is
    // returned as it is, so these checking entries can return codes other than 0 and -1, and the
    // output is then not written here.
    const int owner = pf_drive_owner_check(id);
    return owner == 0 ? fsport_get_drive_info(id, info) : owner == 1 ? fsrpc_drive_info(id, info) : owner;
}
int fsport_read_fat_entries_chk(uint16_t id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got)
{
    const int owner = pf_drive_owner_check(id);
    return owner == 0   ? fsport_read_fat_entries(id, start, count, entries, got)
           : owner == 1 ? fsrpc_read_fat_entries(id, start, count, entries, got)
                        : owner;
}
int fsport_find_free_clusters_chk(uint16_t id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run)
{
    const int owner = pf_drive_owner_check(id);
    return owner == 0   ? fsport_find_free_clusters(id, start, wanted, first, run)
           : owner == 1 ? fsrpc_find_free_clusters(id, start, wanted, first, run)
                        : owner;
}
