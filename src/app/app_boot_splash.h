// The boot splash applet: opened by the start-up, it shows the start-up picture and gives way to
// the applet of the configured mode (app_get_start_applet).
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// The splash's own message: its start is over, the configured mode follows.
inline constexpr hmsg_t HMSG_BOOT_SPLASH_END = 0xf0040001u;

int32_t boot_splash_on_message(hmsg_t msg);
int32_t boot_splash_start();
int32_t boot_splash_stop();
