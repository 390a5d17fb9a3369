// Zoom and focus calibration of the zoom lens modules (lens types 11 and 12): the zoom offset is
// walked until the in-focus positions at two zoom positions lie as far apart as the driver's
// nominal table says, then each calibration zoom point's focus offset from the nominal position is
// measured. The result goes into the request's area:
//   u16 n + 14, (n + 14) * 2, 0xbeef, 0, 1, nine 0, n, zoom offset, n signed focus offsets.
#pragma once

#include <cstdint>

#include "src/mw/image/img_lens_cal.h"

inline constexpr uint16_t ZOOM_CAL_MAGIC = 0xbeef;
// A result length of this on entry turns on the step log lines.
inline constexpr uint16_t ZOOM_CAL_LOG_ON = 1001;
// The most calibration zoom points a module may list; a driver answering more is refused.
inline constexpr int32_t ZOOM_CAL_POINTS_MAX = 64;
// The area bytes a result of n points takes.
constexpr uint32_t zoom_cal_area_bytes(int32_t n) { return uint32_t(n + 16) * 2; }

// type 1 focus and zoom calibration, 3 mechanical shutter; others not supported (result byte 2).
int lens_cal_t11(uint8_t type, const lens_cal_request_t* req);
// type 1 focus and zoom calibration, 2 the single-point check, 3 nothing to do (0).
int lens_cal_t12(uint8_t type, const lens_cal_request_t* req);
int lens_cal_focus_t11(const lens_cal_request_t* req);
int lens_cal_focus_t12(const lens_cal_request_t* req);
int lens_cal_check_t12(const lens_cal_request_t* req);
