// The internal NAND drives A (partition "stg") and G ("stg2"). The NAND translation layer is not
// part of this system yet: both drives are attached with the null profile and have no medium,
// so every request on them fails in the file system and the storage task leaves them down.
#pragma once

#include "sim/fat/pf_api.h"

PF_DRV_TBL* fl1prf_init();
PF_DRV_TBL* fl2prf_init();
void fl1prf_media_change();
void fl2prf_media_change();
