// A driver for the machine's motor lens (sim/board/motor_lens.h), for tests only: the camera's
// board has a fixed lens and no part of its firmware drives a motor lens. Focus on stepper
// generator 0, zoom on generator 1, one step a lens step; positions counted from home (0), where
// the driver starts.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

#include "src/peripheral/lens/lens.h"

inline constexpr uint8_t LENS_MOTOR_ID = 64;          // the first AF engine's lens
inline constexpr int LENS_MOTOR_FOCUS_STEPS = 800;
inline constexpr int LENS_MOTOR_ZOOM_STEPS = 400;
inline constexpr int LENS_MOTOR_STEPS_PER_S = 2000;   // at speed 1 and above
inline constexpr uint8_t LENS_MOTOR_CAP_MSHUTTER = 0x04; // capability bit: a mechanical shutter

// The zoom lens modules (lens types 11 and 12) calibrate their zoom offset and focus against the
// nominal in-focus tables their driver reads out: for those types the driver is a longer module
// whose focus unit is LENS_MODULE_FOCUS_UNIT steps, which starts (lens_init) with the focus at its
// home (0) and the zoom at its wide end, a few steps above the zoom's home: the calibrations take
// up the gears' backlash by going below the wide end and coming back up.
inline constexpr int LENS_MODULE_FOCUS_UNIT = 2;
inline constexpr int LENS_MODULE_FOCUS_STEPS = 4800;
inline constexpr int LENS_MODULE_ZOOM_STEPS = 1200;
inline constexpr int32_t LENS_MODULE_START_FOCUS_T12 = 1344; // reading 18, focus units
// The calibration zoom points (readings 13 and 14).
inline constexpr int32_t LENS_MODULE_ZOOM_WIDE = 20;
inline constexpr int32_t LENS_MODULE_CAL_ZOOMS[] = {20, 180, 350, 520, 680, 848};
// The focus-curve lenses: type 6, whose curve is counted in 64-step units, with a long focus
// travel; types 8, 9 and 13 (1000 steps) and 10 (1600), counted in single steps. Each gives the curve two module readings at
// each zoom point (kinds 2 and 1).
inline constexpr int LENS_T6_FOCUS_STEPS = 30000;
inline constexpr int LENS_T9_FOCUS_STEPS = 1000;
inline constexpr int LENS_T10_FOCUS_STEPS = 1600;
inline constexpr int LENS_T6_ZOOM_STEPS = 1400;
int32_t lens_motor_t6_reading(int kind, int32_t zoom);
// The nominal in-focus position, in focus units, of a module of the type at a zoom position
// (readings 35 and 34): falling fast from the wide end, rising half a unit a step towards tele.
int32_t lens_motor_nominal_focus(uint8_t lens_id, int32_t zoom);
// The lens's design focus for a subject at a distance at a zoom position (its distance table,
// reading 36 at 2 metres): the machine's motor lens without an assembly error.
int32_t lens_motor_focus_at(int32_t zoom, double metres);
// The F-number the module reads at a zoom position (reading 15).
int32_t lens_motor_fno(int32_t zoom);
// The zoom offset the module's driver has stored (reading 12; -277: none).
void lens_motor_set_stored_zoom_offset(int32_t v);

// A module whose driver answers badly, for the calibrations' refusals: its focus unit and its
// calibration zoom points (count and positions) in place of the module's own.
struct lens_motor_module_faults_t {
    int focus_unit = LENS_MODULE_FOCUS_UNIT;
    int32_t points = int32_t(std::size(LENS_MODULE_CAL_ZOOMS)); // may exceed the list below
    std::vector<int32_t> zooms{std::begin(LENS_MODULE_CAL_ZOOMS), std::end(LENS_MODULE_CAL_ZOOMS)};
    bool nominal = true; // the nominal in-focus table answers
};
void lens_motor_set_module_faults(const lens_motor_module_faults_t& f);

// The driver's focus table: LENS_MOTOR_CURVES curves, curve k at zoom z at 100 + 120 k + z / 4;
// the last one ends (LENS_FOCUS_CURVE_END) from zoom LENS_MOTOR_CURVE_CUT on.
inline constexpr int LENS_MOTOR_CURVES = 5;
inline constexpr int LENS_MOTOR_CURVE_CUT = 300;
int lens_motor_focus_table_entry(int curve, int zoom);

// Starts the steppers and installs the driver in place of the fixed lens (before the image
// pipeline's start reads the lens's identifier); lens_install_driver(nullptr) takes it out.
void lens_motor_install();
// The end positions the focus status reports (far, near, mid and macro points; by default the
// travel's ends, its middle and the near end again).
void lens_motor_set_focus_ends(uint32_t far, uint32_t near, uint32_t mid, uint32_t macro);
// The zoom's pace, steps a second, for moves at any speed (0: the focus's pace by the speed), and
// the speed its status reports while it moves (steps a second).
void lens_motor_set_zoom_rate(uint32_t steps_per_s);

// The lens type the driver reports and whether it has the mechanical shutter (after install,
// which goes back to LENS_MOTOR_ID without a shutter).
void lens_motor_set_identity(uint8_t lens_id, bool mshutter);
