// The file-system start: the FAT file system initialised, its server started and the thirteen
// drives A to M attached to their block profiles; the file-system-wide modes and the per-drive
// FSINFO services of FAT32 drives.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"

inline constexpr int FS_ATTACH_ENTRIES = 14;  // A to M, then the terminator

// Returns the attach result (negative after "pf_attach failed. rval %d").
int fs_init();
// The attach table fs_init built.
PF_DRV_TBL* const* fs_attach_table();

int fs_set_fast_ecn(int on);
int fs_get_fast_ecn();
int32_t fs_get_mixedvol();

void fs_set_fsi_flag(int drive, int value);
int fs_get_fsi_flag(int drive);

int fs_fsi_cache_state(int drive);
int fs_fsi_cache_set(int drive, int mode);
int fs_fsi_flush(int drive);
int fs_get_free_clusters(int drive);
int fs_count_free_clusters(int drive);
int fs_fsi_sync(int drive);
int fs_fsi_enable(int drive, int on);
