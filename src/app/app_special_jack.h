// The jacks while a special mode (the firmware update, a mode-menu page) owns the screen: the
// picture and the sound follow the outputs as they do under the players, without re-opening
// anything; until the applet runs, an output event is kept for the mode that follows.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// 1 when m is a jack or output event (handled or kept), 0 for any other message.
int32_t app_special_jack_message(applet_t& a, hmsg_t m);
