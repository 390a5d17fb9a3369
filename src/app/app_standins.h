// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_setting.h"
#include "src/app/app_osd.h"
#include "src/comsvc/app_msg.h"

// The alternative application (the OSD texts and icons are app_osd.h's).
int32_t app_check_release_file();
// Used by the power-off applet: blanking a video output channel.
int32_t vout_blank(uint32_t channel, uint32_t value);
// The car recorder's muxer-idle handler, as the loop recording's rotation calls it.
void rec_car_muxer_idle_hdlr();
