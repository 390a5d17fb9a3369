// The file-system port: the operating-system services the FAT file system and its server task
// need, narrowed from the 32-bit object ids they use to the kernel's 16-bit ids.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"
#include "sim/kernel/itron.h"

// Creation records as arrays of 32-bit words (pointer-sized on the host where a word carries an
// address).
struct fsport_ctsk_t {
    intptr_t atr, exinf, task, pri, stksz, stk;
};
struct fsport_cmbx_t {
    int32_t atr, maxmpri;
};
struct fsport_csem_t {
    int32_t atr, isemcnt, maxsem;
};
struct fsport_cflg_t {
    int32_t atr, iflgptn;
};

// What a lockable object of the file system carries for its lock, and the date and time records
// the file system asks for, are the file system's own records.
using fsport_lock_obj_t = PF_LOCK_OBJ;
using fsport_date_t = PF_SYS_DATE;
using fsport_time_t = PF_SYS_TIME;

// A calendar reading as the real-time clock gives it: full year, month 0-11.
struct fsport_rtc_t {
    int32_t year, month, day, hour, minute, second;
};

// Creates the file-system server task and names it "prfile2"; the id or a negative kernel error.
int32_t fsrpc_create_task(const fsport_ctsk_t* rec);

int32_t fsport_del_tsk(int32_t id);
int32_t fsport_act_tsk(int32_t id);
int32_t fsport_ter_tsk(int32_t id);
int32_t fsport_get_tid(int32_t* out);
int32_t fsport_slp_tsk();
int32_t fsport_wup_tsk(int32_t id);
int32_t fsport_tslp_tsk(int32_t tmo);
int32_t fsport_iwup_tsk(int32_t id);
int32_t fsport_cre_mbx(const fsport_cmbx_t* rec);
int32_t fsport_del_mbx(int32_t id);
int32_t fsport_rcv_mbx(int32_t id, T_MSG** msg);
int32_t fsport_snd_mbx(int32_t id, T_MSG* msg);
int32_t fsport_cre_sem(const fsport_csem_t* rec);
int32_t fsport_del_sem(int32_t id);
int32_t fsport_wai_sem(int32_t id);
int32_t fsport_sig_sem(int32_t id);
int32_t fsport_ref_sem(int32_t id, T_RSEM* out);
int32_t fsport_cre_flg(const fsport_cflg_t* rec);
int32_t fsport_del_flg(int32_t id);
int32_t fsport_set_flg(int32_t id, uint32_t ptn);
int32_t fsport_iset_flg(int32_t id, uint32_t ptn);
int32_t fsport_clr_flg(int32_t id, uint32_t ptn);
int32_t fsport_wai_flg(int32_t id, uint32_t ptn, int32_t mode, uint32_t* out);
void fsport_nothing();

// The whole system is one file-system context: writes 0, returns 0.
int fsport_get_context(int32_t* out);
// The date and time for directory entries, from the real-time clock.
int fsport_get_datetime(fsport_date_t* date, fsport_time_t* time);
// The clock the date and time come from (set by the clock driver); until one is installed the
// calendar stands at 1 January 2010.
using fsport_rtc_fn_t = int (*)(fsport_rtc_t* out);
void fsport_set_rtc(fsport_rtc_fn_t fn);

int fsport_fat_lock(fsport_lock_obj_t* obj);
int fsport_fat_lock_delete(fsport_lock_obj_t* obj);
void fsport_fat_lock_reset();
int32_t fsport_fat_lock_count();
// The table of these services handed to the file system at its start.
const PF_PORT_OPS* fsport_ops();

// Drive-owner queries: the plain entries run the query here (0, or -1 for any error); the
// checking entries ask the file system who owns the drive and send the request to the server
// when another task does.
int fsport_get_drive_info(uint16_t drive_id, PF_DRIVE_INFO* info);
int fsport_read_fat_entries(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got);
int fsport_find_free_clusters(uint16_t drive_id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run);
int fsport_get_drive_info_chk(uint16_t drive_id, PF_DRIVE_INFO* info);
int fsport_read_fat_entries_chk(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got);
int fsport_find_free_clusters_chk(uint16_t drive_id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run);

// The version entry "prfile2": build text, build date, build time stamp.
int prfile2_get_version(const char** text, uint32_t* date, uint32_t* stamp);
