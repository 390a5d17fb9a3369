// The focus curve of a zoom lens: the focus motor's in-focus position at each zoom step, measured
// at a few zoom points by hill climbing on the AF statistics and interpolated in between, for the
// auto focus to start its searches from. Written into the "af" area:
//   u16 126 (curve values), u16 254, 126 signed values, and at 16-bit index 256 the sum of the
//   lens driver's reading 1 over the twelve points divided by 6 and halved (as the lens driver
//   that loads the area reads it).
#pragma once

#include <cstdint>

#include "src/mw/image/img_lens_cal.h"

inline constexpr uint16_t FOCUS_CURVE_VALUES = 126;
inline constexpr uint16_t FOCUS_CURVE_AREA_BYTES = 2 * 257;
inline constexpr int FOCUS_CURVE_POINTS = 12;
// The zoom steps between the type 6 lens's points: 120, and 50 before the last.
inline constexpr int32_t FOCUS_CURVE_ZOOM_STEP_T6 = 120, FOCUS_CURVE_LAST_STEP_T6 = 50;
// Subtracted from each point's measured position (in 64-step units), by point.
inline constexpr int16_t FOCUS_CURVE_OFFSET_T6[FOCUS_CURVE_POINTS] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};
inline constexpr int16_t FOCUS_CURVE_BASE_T6 = 137;


// The type 9 lens (and type 8, whose curve header differs): single focus steps, each point's
// climb starting from the far end and staying below position 850, the fine climb at most the
// window from 768 up in length; 96 zoom steps between the points, 40 before the last; the points'
// offsets from a table of their own and a base of 50.
inline constexpr int32_t FOCUS_CURVE_BOUND_T9 = 850, FOCUS_CURVE_WINDOW_T9 = 768;
inline constexpr int32_t FOCUS_CURVE_ZOOM_STEP_T9 = 96, FOCUS_CURVE_LAST_STEP_T9 = 40;
inline constexpr int16_t FOCUS_CURVE_OFFSET_T9[FOCUS_CURVE_POINTS] = {9, 81, 156, 237, 321, 407, 492, 569, 625, 639, 583, 531};
inline constexpr int16_t FOCUS_CURVE_BASE_T9 = 50;

// 0, or -1 with "Lens calibration fail(...)" printed; the area is written only on success and the
// camera's 3A enables come back either way.
int lens_cal_focus_t6(const lens_cal_request_t* req);
int lens_cal_focus_t8(const lens_cal_request_t* req);
int lens_cal_focus_t9(const lens_cal_request_t* req);
