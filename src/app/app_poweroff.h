// The power-off applet (applet 12): keeps the file positions and the preferences, has the drives
// closed, then cuts the board's power. External power coming or going meanwhile restarts the
// camera instead, so a car that starts again is not left switched off.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// The power-off picture for its three seconds (the OSD hidden, the power-off sound), then the
// screen dark.
void app_show_poweroff_picture();

int32_t poweroff_on_message(hmsg_t msg);
int32_t poweroff_start();
int32_t poweroff_stop();
// The operations the applet table installs into record 12.
inline constexpr applet_ops_t APP_POWEROFF_OPS{poweroff_on_message, poweroff_start, poweroff_stop};
