// A panel named "DUMMY" that lets the display run without a real panel: no panel registers, only
// the VOUT channel set-up of a few panel modes.
#pragma once

#include "src/peripheral/vout/vout_dev.h"

void dummy_lcd_register();
int dummy_lcd_config(vout_lcd_dev_t* dev, int mode, int aspect);
