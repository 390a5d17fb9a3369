#include "src/app/app_poweroff.h"

int32_t poweroff_on_message(hmsg_t) { return -1; }
int32_t poweroff_start() { return -1; }
int32_t poweroff_stop() { return 0; }
