// The null block-device profile: stands in for drive letters without a device, so that every
// letter A to M is attached. It serves no medium: transfers and formats fail.
#pragma once

#include "sim/fat/pf_api.h"

inline constexpr int NULLPRF_INSTANCES = 13;

// Sets instance index (0-12) up and returns its drive table (nullptr for a bad index).
PF_DRV_TBL* nullprf_init(int index);
// Attach or detach the one drive through the file-system server.
void nullprf_attach(int index);
void nullprf_detach(int index);
PF_DRV_TBL* nullprf_drive_table(int index);
// The operations all instances share.
const PDM_FUNCTBL* nullprf_functbl();
