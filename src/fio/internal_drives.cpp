// The internal NAND drives, one profile instance each.
#include "src/fio/internal_drives.h"

#include "src/fio/prf/flprf.h"

PF_DRV_TBL* fl1prf_init() { return flprf_init(0); }
PF_DRV_TBL* fl2prf_init() { return flprf_init(1); }
void fl1prf_media_change() { flprf_media_change(0); }
void fl2prf_media_change() { flprf_media_change(1); }
int fl1prf_format_drive(const char* opts) { return flprf_format_drive(0, opts); }
int fl2prf_format_drive(const char* opts) { return flprf_format_drive(1, opts); }
