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

// The type 10 lens: twelve points, the climbs from the far end staying below 4 x 365 focus units
// (the lens's focus_ustep), the fine climb run both ways (up to the peak and back down to it, so
// that the gears' play in either direction averages out); 120 zoom steps between the points, 30
// before the last, which puts the last point 1230 steps above the first. Its area:
//   u16 140 (entries), u16 512, 124 curve values (the focus position every 10 zoom steps from the
//   first point to 1230 steps above it, linear between the measured points), the twelve measured
//   positions, four entries left 0.
inline constexpr int32_t FOCUS_CURVE_BOUND_UNITS_T10 = 4 * 365;
inline constexpr int32_t FOCUS_CURVE_ZOOM_STEP_T10 = 120, FOCUS_CURVE_LAST_STEP_T10 = 30;
inline constexpr int32_t FOCUS_CURVE_SPAN_T10 = 1230, FOCUS_CURVE_SPACING_T10 = 10;
inline constexpr uint16_t FOCUS_CURVE_TABLE_T10 = FOCUS_CURVE_SPAN_T10 / FOCUS_CURVE_SPACING_T10 + 1; // 124
inline constexpr uint16_t FOCUS_CURVE_ENTRIES_T10 = 140;
inline constexpr uint16_t FOCUS_CURVE_AREA_BYTES_T10 = 4 + 2 * FOCUS_CURVE_ENTRIES_T10;
static_assert(FOCUS_CURVE_TABLE_T10 == 124 && FOCUS_CURVE_TABLE_T10 + FOCUS_CURVE_POINTS + 4 == FOCUS_CURVE_ENTRIES_T10);

// The type 13 lens: fifteen points, its focus driven from the near end towards far (the driver's
// focus-far call), coarse steps of 8, a fine climb of single steps that must find its peak within
// 32; 80 zoom steps between the points (14 moves). Its area: u16 0xbeef, u16 15, the fifteen
// measured positions.
inline constexpr int FOCUS_CURVE_POINTS_T13 = 15;
inline constexpr int32_t FOCUS_CURVE_ZOOM_STEP_T13 = 80;
inline constexpr uint16_t FOCUS_CURVE_MAGIC_T13 = 0xbeef;
inline constexpr uint16_t FOCUS_CURVE_AREA_BYTES_T13 = 4 + 2 * FOCUS_CURVE_POINTS_T13;
inline constexpr int FOCUS_CURVE_MAX_POINTS = FOCUS_CURVE_POINTS_T13;

// 0, or -1 with "Lens calibration fail(...)" printed; the area is written only on success and the
// camera's 3A enables come back either way.
int lens_cal_focus_t6(const lens_cal_request_t* req);
int lens_cal_focus_t8(const lens_cal_request_t* req);
int lens_cal_focus_t9(const lens_cal_request_t* req);
int lens_cal_focus_t10(const lens_cal_request_t* req);
int lens_cal_focus_t13(const lens_cal_request_t* req);
