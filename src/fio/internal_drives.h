// The internal NAND drives A (partition "stg") and G ("stg2") as the file system and the storage
// task reach them: the translation-layer profile's two instances, FL1 and FL2.
#pragma once

#include "sim/fat/pf_api.h"

PF_DRV_TBL* fl1prf_init();
PF_DRV_TBL* fl2prf_init();
void fl1prf_media_change();
void fl2prf_media_change();
int fl1prf_format_drive(const char* opts);
int fl2prf_format_drive(const char* opts);
