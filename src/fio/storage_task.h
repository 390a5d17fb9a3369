// The storage task "stktask_func": brings drives up and down as their media come and go; the
// drive-format dispatcher, and the two FAT routines the file-system start installs as hooks.
#pragma once

#include <cstdint>

#include "src/fio/storage_hooks.h"

inline constexpr PRI STK_TASK_PRI = 0x33;
inline constexpr SIZE STK_TASK_STACK = 0x20000;
inline constexpr uint32_t STK_QUEUE_DEPTH = 10;

// Format status of a medium beyond the partition type: being formatted, failed to initialise,
// making the drive current failed.
inline constexpr int32_t STK_FMT_BUSY = -1;
inline constexpr int32_t STK_FMT_INIT_FAIL = -2;
inline constexpr int32_t STK_FMT_CHDIR_FAIL = -3;

int stk_format_drive(int letter, const char* opts);
// Zeros count clusters of the chain from first on the slot's medium: 0, or -1 (the file system
// then writes the zeros itself).
int stk_zero_cluster_chain(int slot, uint32_t first, uint32_t count);
// Free clusters of a FAT32 medium counted from its FAT: the count, -1 no buffer, -2 not FAT32,
// -3 read failure.
int stk_fat32_free_clusters(int slot, int sectors_per_read);
