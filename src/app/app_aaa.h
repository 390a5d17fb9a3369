// The image-tuning applet (39), started by the mode key held 2 s.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// Second flag word bits: the special-mode check refused at entry; a tuning capture is in progress.
inline constexpr uint32_t AAA_SPECIAL_REFUSED = 0x1, AAA_CAPTURING = 0x2;
// The GUI object shown while the camera is being tuned.
inline constexpr uint32_t AAA_OBJ_TUNING = 55;

int32_t aaa_on_message(hmsg_t msg);
int32_t aaa_start();
int32_t aaa_stop();
inline constexpr applet_ops_t APP_AAA_OPS{aaa_on_message, aaa_start, aaa_stop};
