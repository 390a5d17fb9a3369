// The fast empty-cluster test's plan and layout: which volume sizes its passes format to, and
// the FAT32 layout it lays down for one of them.
#pragma once

#include <cstdint>

#include "src/fio/fat_format.h"

inline constexpr int FAST_ECN_MAX_PASSES = 8;

// The volume sizes in MB of the passes, in order, for a size argument in GB (0: the whole series
// from 4 GB to 32 GB) on a medium of medium_mb; one pass only without formatting. The count.
int fast_ecn_pass_sizes(uint32_t size_gb, uint32_t medium_mb, bool format, uint32_t (&sizes)[FAST_ECN_MAX_PASSES]);

// The layout of a FAT32 volume of mb on the card: 0, or -1 when none fits.
int fast_ecn_layout(uint32_t mb, fatfmt_param_t* rec);
