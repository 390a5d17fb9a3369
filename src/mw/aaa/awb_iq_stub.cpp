// The AWB part of the tuning command ("t img -iq awb ..."): nothing it takes yet.
#include "src/mw/aaa/awb.h"

int awb_iq_command(int, char**) { return -1; }
