// The card manager: the registry of storage media by drive letter (slot n is drive 'A' + n), each
// medium's I/O-error history, and the fan-out of medium events to registered handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/kernel/itron.h"

// Valid slots are 0 to 25, drives 'A' to 'Z'; 26 is already refused.
inline constexpr int SCM_SLOTS = 26;
inline constexpr int SCM_HANDLERS = 8;
// Five records are kept per medium, so a sixth report pushes out the oldest.
inline constexpr int SCM_IOERR_RING = 5;
// Room for 31 characters and the terminating zero; a longer report text is cut to fit.
inline constexpr int SCM_IOERR_TEXT = 32;
inline constexpr int SCM_CALLBACKS = 4;
// In ITRON a larger number means a lower priority, so at 99 this task gives way to ready tasks
// with smaller numbers.
inline constexpr PRI SCM_TASK_PRI = 99;
inline constexpr SIZE SCM_TASK_STACK = 1280;
// Mount and unmount return this when the status operation reports no card present, so a caller can
// tell an empty drive from a failed request, which gives -1.
inline constexpr int SCM_NO_MEDIUM = -99;

// Medium events on the card manager's queue.
enum : uint32_t { SCM_EV_INSERTED = 1, SCM_EV_REMOVED = 2, SCM_EV_SUSPENDED = 3, SCM_EV_RESUMED = 4 };

// What a medium's status operation fills. The SD driver's card information has this layout too.
struct scardmgr_status_t {
    uint8_t present;
    uint32_t flags;        // bit 0 memory card, bit 1 SDIO, bit 3 SD, bit 4 MMC, bit 5 SD 2.0
    uint8_t bus_width;
    uint32_t manufacturer;
    uint32_t revision;
    char name[64];
    uint32_t sectors;
    uint16_t sector_size;
    uint8_t write_protect;
    int32_t media_type;    // MBR partition type of the first partition; 140 the ROM file system
    char text[16];
};
// The SD driver shares this layout, so a field moved here must move there too. Padding counts:
// sectors sits at 84 and sector_size at 88, so write_protect lands at 90 and media_type is aligned
// up to 92.
static_assert(offsetof(scardmgr_status_t, write_protect) == 90);
static_assert(sizeof(scardmgr_status_t) == 112);

inline constexpr int32_t SCM_MEDIA_ROMFS = 140;

struct scardmgr_ioerr_t {
    uint32_t time_lo;
    uint32_t time_hi;
    int32_t code;
    char text[SCM_IOERR_TEXT];
};

// The operations of a medium, in the card manager's slot order. Any may be null.
struct scardmgr_ops_t {
    int (*reserved_a)(uint32_t, uint32_t, uint32_t);
    int (*reserved_b)(uint32_t, uint32_t, uint32_t);
    int (*read)(uint8_t* buf, uint32_t sector, uint32_t count);
    int (*write)(const uint8_t* buf, uint32_t sector, uint32_t count);
    int (*iostat_enable)(int flag);
    int (*iostat)(uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_time, uint32_t* wr_time,
                  uint32_t* rd_hist, uint32_t* wr_hist);
    int (*flush_write)(const uint8_t* buf, uint32_t sector, uint32_t count);
    int (*fsinfo_enable)(int flag);
    int (*fsinfo_state)();
    int (*free_clusters)();
    int (*fsinfo_flush)(int from_isr);
    int (*read_boot)(uint8_t* buf);
    int (*status)(scardmgr_status_t* st);
    int (*suspend)(uint32_t action);
    int (*resume)(uint32_t action);
    int (*insert)();
    int (*eject)();
    int (*sync)();
    int (*reinit)(int mode);
    int (*set_pm)(int value);
    int (*get_pm)();
    int (*reserved_c)(uint32_t, uint32_t);
    int (*lock)();
    int (*unlock)();
    int (*format_unit)();
    int (*reserved_d)(uint32_t, uint32_t, uint32_t);
    int (*finalize)();
};

// Start from a zeroed object and set only the operations the medium supports, because a null
// pointer is what marks one as missing.
struct scardmgr_media_t {
    char name[64];
    int32_t err_idx;
    scardmgr_ioerr_t ioerr[SCM_IOERR_RING];
    scardmgr_ops_t ops;
};

// id is the slot number and letter is 'A' plus id, so slot 3 gives 'D'.
struct scardmgr_slot_info_t {
    int32_t id;
    char letter;
    char name[64];
};

// The values come from the medium's boot sector: bytes 11 and 12, byte 13, and the 32-bit sector
// count at byte 32, all little-endian.
struct scardmgr_fs_info_t {
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint32_t total_sectors;
};

using scardmgr_handler_t = void (*)(int slot, int event);
using scardmgr_callback_t = void (*)(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// Call comsvc_init before this. Afterwards slot 25 is already taken by the ROM file system.
int scardmgr_init();

// The registry keeps the pointer and not a copy, so the object must stay alive for as long as it
// is registered.
void scardmgr_register_media(int slot, scardmgr_media_t* media);
void scardmgr_unregister_media(int slot);
// The same handler may be registered more than once. Each registration takes one of the eight
// entries, and each unregister call gives one back.
int scardmgr_register_handler(scardmgr_handler_t handler);
int scardmgr_unregister_handler(scardmgr_handler_t handler);
int scardmgr_count_slots();
// Empty slots are skipped and the rest come in ascending order; the result is the number of items
// written.
int scardmgr_list_slots(scardmgr_slot_info_t* items, int count);
int scardmgr_get_slot_info(int slot, scardmgr_slot_info_t* item);
scardmgr_media_t* scardmgr_get_media(int slot);

int scardmgr_read_sector(int slot, uint8_t* buf, uint32_t sector, uint32_t count);
int scardmgr_write_sector(int slot, const uint8_t* buf, uint32_t sector, uint32_t count);
int scardmgr_get_status(int slot, scardmgr_status_t* st);
int scardmgr_iostat_enable(int slot, int flag);
int scardmgr_get_iostat(int slot, uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_time, uint32_t* wr_time,
                        uint32_t* rd_hist, uint32_t* wr_hist);
int scardmgr_insert(int slot);
int scardmgr_eject(int slot);
int scardmgr_sync(int slot);
int scardmgr_reinit(int slot, int mode);
int scardmgr_set_pm(int slot, int value);
int scardmgr_get_pm(int slot);
int scardmgr_lock(int slot);
int scardmgr_unlock(int slot);
int scardmgr_format_unit(int slot);
int scardmgr_finalize(int slot);
int scardmgr_reserved_a(int slot, uint32_t a, uint32_t b, uint32_t c);
int scardmgr_reserved_b(int slot, uint32_t a, uint32_t b, uint32_t c);
int scardmgr_reserved_c(int slot, uint32_t a, uint32_t b);
int scardmgr_reserved_d(int slot, uint32_t a, uint32_t b, uint32_t c);

int scardmgr_suspend(int slot);
int scardmgr_resume(int slot);
// Handlers run later, in the card manager's task, and the slot need not hold a medium.
void scardmgr_post_event(int slot, int event);
// Returns -2 when the boot sector lacks its 0x55 0xaa signature.
int scardmgr_get_fs_info(int slot, scardmgr_fs_info_t* info);
int scardmgr_mount(int slot);
int scardmgr_unmount(int slot);
// Returns 0 even when the slot has no medium and nothing was recorded. A null text is stored as an
// empty string.
int scardmgr_report_ioerr(int slot, int code, const char* text);
// Records come newest first. A count of 0 gives 0, and a negative count is itself returned.
int scardmgr_get_ioerr(int slot, scardmgr_ioerr_t* items, int count);

int scardmgr_add_callback(int slot, uint32_t flags, uint32_t threshold, scardmgr_callback_t fn);
int scardmgr_remove_callback(int slot, scardmgr_callback_t fn);
void scardmgr_activity_tick(int slot);
void scardmgr_activity_flush(int slot);

void scardmgr_card_hook(int slot, int value);
// The value is kept and passed as the action to a medium's suspend operation on a later
// scardmgr_suspend.
void scardmgr_set_susp_act(uint32_t value);
uint32_t scardmgr_get_susp_act();
int scardmgr_switch(int slot);
