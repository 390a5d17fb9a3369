// The SD profile's side toward the FAT file system: per instance (0 drive D, 2 drive L) the
// driver operations, the disk and partition opened in the disk manager, the sector cache and
// the drive table that is attached.
#pragma once

#include "sim/fat/pf_api.h"

// Opens the instance's disk and partition and lends it its cache; the drive table, or nullptr.
PF_DRV_TBL* sdprf_fat_init(int index);
PF_DRV_TBL* sdprf_drive_table(int index);
PDM_DISK* sdprf_disk(int index);
// Whether the instance's drive is attached to the file system.
bool sdprf_attached(int index);
