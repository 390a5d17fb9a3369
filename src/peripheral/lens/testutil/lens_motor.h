// A driver for the machine's motor lens (sim/board/motor_lens.h), for tests only: the camera's
// board has a fixed lens and no part of its firmware drives a motor lens. Focus on stepper
// generator 0, zoom on generator 1, one step a lens step; positions counted from home (0), where
// the driver starts.
#pragma once

#include <cstdint>

#include "src/peripheral/lens/lens.h"

inline constexpr uint8_t LENS_MOTOR_ID = 64;          // the first AF engine's lens
inline constexpr int LENS_MOTOR_FOCUS_STEPS = 800;
inline constexpr int LENS_MOTOR_ZOOM_STEPS = 400;
inline constexpr int LENS_MOTOR_STEPS_PER_S = 2000;   // at speed 1 and above
inline constexpr uint8_t LENS_MOTOR_CAP_MSHUTTER = 0x04; // capability bit: a mechanical shutter

// Starts the steppers and installs the driver in place of the fixed lens (before the image
// pipeline's start reads the lens's identifier); lens_install_driver(nullptr) takes it out.
void lens_motor_install();
// The lens type the driver reports and whether it has the mechanical shutter (after install,
// which goes back to LENS_MOTOR_ID without a shutter).
void lens_motor_set_identity(uint8_t lens_id, bool mshutter);
