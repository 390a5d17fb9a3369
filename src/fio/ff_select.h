// Mode selectors: the UTF-16 request when the calling task's name mode is 1, else the 8-bit one,
// with the same arguments.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"

// Declares the calls through which names reach the file system as untyped pointers. The text
// behind a pointer must match the calling task's name mode at the time of the call, because
// nothing in the types can show a mismatch.
int drive_letter_to_index(int letter);

PF_FILE* sel_fopen(const void* path, const void* mode);
int sel_chdir(const void* path);
int sel_remove(const void* path);
int sel_rename(const void* path, const void* new_name);
int sel_move(const void* path, const void* new_path);
// Works on the entry held in a search record, so the drive has to be given separately.
int sel_chmod_found(PF_DTA* dta, int attr, char drive);
int sel_findfirst(const void* pattern, int mask, PF_DTA* dta);
int sel_findnext(PF_DTA* dta);
int sel_mkdir(const void* path);
int sel_rmdir(const void* path);
int sel_fstat(const void* path, PF_STAT* st);
int sel_chmod(const void* path, int attr);
int sel_chdmod(const void* path, int attr);
int sel_cleandir(const void* dir, const void* pattern, int flags, uint32_t* result);
int sel_deltree(const void* path);
int sel_chmoddir(const void* path, const void* pattern, int attr, int mask, uint32_t* result);
// Offset and size are passed on as signed 32-bit numbers.
int sel_cinsert(const void* path, uint32_t offset, uint32_t size);
int sel_cdelete(const void* path, uint32_t offset, uint32_t size);
int sel_divide(const void* path, const void* new_path, uint32_t offset);
int sel_combine(const void* path, const void* path2);
