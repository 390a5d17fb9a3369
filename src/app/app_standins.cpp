/*
 * Fixed answers only: the release-file check gives -1, blanking gives 0.
 */
#include "src/app/app_standins.h"

#include "src/app/app_applet.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"

int32_t app_check_release_file() { return -1; }

int32_t vout_blank(uint32_t, uint32_t) { return 0; }
