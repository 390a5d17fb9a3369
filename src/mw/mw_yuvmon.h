// The YUV signal monitor ("YUVMON"): watches the video decoder's lock bit while a recording or
// preview runs and tells the recorder once per loss (0xba00008a).
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

inline constexpr mw_cmd_t MW_REC_INPUT_LOST = 0xba00008au;
// The decoder's lock status when it cannot detect its input at all.
inline constexpr int MW_VDEC_NO_AUTO_DETECT = 0x80;

extern const mw_monitor_ops_t yuvmon_ops;

// One check with the decoder's lock bits and the detected standard byte (0xff: none).
void yuvmon_check(int lock_bits, uint32_t standard);
