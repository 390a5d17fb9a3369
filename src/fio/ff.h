// The file API: how every part above the drivers opens, reads, writes, searches and manages
// files. FAT drives go to the file-system server; the ROM file-system drive Z is served in the
// calling task. Names are 8-bit or UTF-16 by the calling task's name mode (ff_names.h), so name
// arguments are untyped pointers.
//
// Results: 0 or a count for success, -2 a bad argument, -1 failure, -5 a drive that is neither
// FAT nor ROM file system; other negative values as the request returns them.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"
#include "src/fio/ff_drive.h"
#include "src/fio/ff_names.h"

inline constexpr int FF_MAX_FILES = 20;
inline constexpr int FF_NAME_BYTES = 514;
inline constexpr int FF_WRITE_BACK_MODE = 0x80;

struct ff_rom_state_t {
    int32_t marker;  // 2 while a ROM file is open
    int32_t index;
    uint64_t pos;
};

struct ff_file_t {
    int32_t drive;   // 0 to 25
    int32_t kind;    // FF_KIND_NONE: the slot is free
    PF_FILE* handle; // FAT drives
    ff_rom_state_t rom;
};

struct FF_DTA {
    PF_DTA pf;
    int32_t kind;
    uint16_t time;
    uint16_t date;
    uint64_t size;
    alignas(2) char name[FF_NAME_BYTES];
    alignas(2) char lname[FF_NAME_BYTES];
    uint8_t attr;
    int32_t rom_match;
    const void* rom_next;
};

// The read-ahead of one directory search (ff_findnext_ahead): the entries found by one request,
// each as the search record stood after it. Zeroed before the search's first step.
inline constexpr int FF_FIND_AHEAD = 64;
struct ff_find_ahead_t {
    PF_DTA found[FF_FIND_AHEAD];
    uint32_t stamp;   // the server's dispatch stamp when they were read
    int32_t count;
    int32_t next;
    int32_t end;      // the result that ended the search after them; 0: not ended
};

struct ff_stat_t {
    PF_STAT pf;
    int32_t kind;
    uint64_t size;
    uint16_t times[6];
    uint16_t attr;
};

struct ff_devinf_t {
    PF_DEV_INF pf;
    int32_t kind;
    uint32_t unused;
    uint64_t cls;
    uint64_t ecl;
    uint32_t bps;
    uint32_t spc;
};

struct ff_volinf_t {
    PF_VOLTAB pf;
    int32_t kind;
    char label[256];
    uint8_t serial, fstype, flags;
};

// Clears the open-file slots and the drive table, creates the file-API mutex. 0.
int ff_init();

ff_file_t* ff_fopen(const void* path, const void* mode);
int ff_fclose(ff_file_t* f);
int ff_fread(void* buf, uint32_t size, uint32_t count, ff_file_t* f);
int ff_fwrite(const void* buf, uint32_t size, uint32_t count, ff_file_t* f);
int ff_fseek(ff_file_t* f, int32_t offset, int origin);
int64_t ff_ftell(ff_file_t* f);
int ff_feof(ff_file_t* f);
int ff_fsync(ff_file_t* f);
// The open file cut to length bytes (clusters past it freed). 0, or negative.
int ff_ftruncate(ff_file_t* f, uint32_t length);
// Frees every slot of the drive without closing it (its medium went away).
void ff_close_drive_files(int index);
// Number of slots in use (diagnostics).
int ff_open_count();

int ff_remove(const void* path);
int ff_rename(const void* path, const void* new_name);
int ff_move(const void* path, const void* new_path);
int ff_mkdir(const void* path);
int ff_rmdir(const void* path);
int ff_chdir(const void* path);
int ff_fstat(const void* path, ff_stat_t* st);
int ff_chmod(const void* path, int attr);
int ff_chdmod(const void* path, int attr);
int ff_findfirst(const void* pattern, int attr_mask, FF_DTA* dta);
int ff_findnext(FF_DTA* dta);
// ff_findnext reading up to FF_FIND_AHEAD entries per file-system request: the same entries, the
// same record and the same end, as long as nothing else reaches the file system in between;
// when something does (this task's own remove or chmod, another task, a medium change), the
// entries read ahead are dropped and the search goes on from the last one handed out. ahead
// nullptr: plain ff_findnext.
int ff_findnext_ahead(FF_DTA* dta, ff_find_ahead_t* ahead);
int ff_chmod_dta(FF_DTA* dta, int attr, int letter);
int ff_getdev(int letter, ff_devinf_t* dev);
int ff_getvol(int letter, ff_volinf_t* vol);
int ff_setvol(int letter, const char* label);
int ff_set_drive_mode(int letter, int mode);
int ff_get_drive_mode();
int ff_sync(int letter, int mode);
int ff_cleandir(const void* dir, const void* pattern, int flags, uint32_t* result);
int ff_deltree(const void* path);
int ff_chmoddir(const void* path, const void* pattern, int attr, int mask, uint32_t* result);
int ff_cinsert(const void* path, uint32_t offset, uint32_t size);
int ff_cdelete(const void* path, uint32_t offset, uint32_t size);
int ff_divide(const void* path, const void* new_path, uint32_t offset);
int ff_combine(const void* path, const void* path2);

int ff_format(int letter, const char* options);
int ff_write_test(int letter);
int ff_copy(const void* src, const void* dst);
int ff_move_files(const void* src, const void* dst);
int ff_remove_matching(const void* pattern);
int ff_mkdir_reserve(const void* path, uint32_t entries, uint32_t name_length);
