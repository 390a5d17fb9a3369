// The integer scales every exposure decision is made on: the EV index of the exposure programs,
// the sensor's shutter and AGC indices, Q10 gains and the ISO number, with the power-of-two tables
// that turn a brightness ratio into whole EV steps and back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h" // ae_info_t

// up_N[k] = 1024 * 2^(k/N), down_N[k] = 1024 * 2^(-k/N), nearest integer, k = 0..K_N.
inline constexpr unsigned AE_K16 = 96, AE_K32 = 96, AE_K64 = 192, AE_K128 = 768;
std::span<const uint32_t, AE_K16 + 1> ae_up_16();
std::span<const uint32_t, AE_K16 + 1> ae_down_16();
std::span<const uint16_t, AE_K32 + 1> ae_up_32();
std::span<const uint16_t, AE_K32 + 1> ae_down_32();
std::span<const uint16_t, AE_K64 + 1> ae_up_64();
std::span<const uint16_t, AE_K64 + 1> ae_down_64();
std::span<const uint32_t, AE_K128 + 1> ae_up_128();
std::span<const uint32_t, AE_K128 + 1> ae_down_128();

// Linear interpolation with truncating division; x1 == x0 gives the mean of y0 and y1.
int ae_interp(int x, int x0, int x1, int y0, int y1);

// Whole 1/N-EV steps in the ratio a/b: negative when a is the larger (more exposure wanted),
// clipped to +-K_N.
int16_t ae_ratio_to_steps_16(uint32_t a, uint32_t b);
int16_t ae_ratio_to_steps_32(uint32_t a, uint32_t b);
int16_t ae_ratio_to_steps_64(uint32_t a, uint32_t b);
int16_t ae_ratio_to_steps_128(uint32_t a, uint32_t b);
// At the current program's resolution (ae_program_steps_per_ev()); 0 for an unknown one.
int16_t ae_ratio_to_steps(uint32_t a, uint32_t b);
// up_N[k] (direction 0) or down_N[k] (direction 1) at the current program's resolution; 0 for
// any other direction, resolution or a k past the table.
uint32_t ae_step_gain(int direction, unsigned k);

// The resolution of the current exposure program (16, 32, 64 or 128 steps per EV). The program
// builder sets it; 128 (the board's sensor) until then.
uint8_t ae_program_steps_per_ev();
void ae_set_program_steps_per_ev(uint8_t steps);

// The ten AGC-index thresholds of the ISO scale (T0 >= ... >= T9): the default parameter block's.
inline constexpr std::array<int32_t, 10> AE_ISO_THRESHOLDS_DEFAULT = {120, 102, 86, 70, 52, 36, 30, 14, 0, 0};
std::span<int32_t, 10> ae_iso_thresholds();

uint16_t ae_agc_to_iso(uint16_t agc, uint16_t gain_q10, uint16_t agc_steps_per_ev);
void ae_set_iso(ae_info_t* rec);
