// The internal NAND drives, until the NAND translation layer exists.
#include "src/fio/internal_drives.h"

#include "src/fio/prf/nullprf.h"

PF_DRV_TBL* fl1prf_init() { return nullprf_init(0); }
PF_DRV_TBL* fl2prf_init() { return nullprf_init(6); }
void fl1prf_media_change() {}
void fl2prf_media_change() {}
