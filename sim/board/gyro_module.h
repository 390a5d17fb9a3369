// A two-axis rate gyro that a test may fit to the board (world word `gyro fit`): its outputs
// drive the ADC's two free channels (0 for the turn across, 3 for the turn up and down; 1 and 2
// carry the battery and the service key). Each output rests at the zero-rate level and moves by
// GYRO_COUNTS_PER_DPS for each degree a second the camera turns.
//
// The figures are those the firmware's board description gives the gyro: a zero rate within
// 256-768 counts (the level the firmware takes without a calibration is their middle, 512) and a
// sensitivity that, at the firmware's 1 ms sampling, turns the counts into the picture's move in
// the sensor's pixels (its 1920-pixel field across the lens's 90 degrees) at the nominal
// sensitivity of 2: 2 x 1920 x pi / 360 counts a degree near the middle (41.9 mV a degree a
// second).
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class adc_rtc_model;

inline constexpr unsigned GYRO_X_CHANNEL = 0, GYRO_Y_CHANNEL = 3;
inline constexpr double GYRO_ZERO_COUNTS = 512;
inline constexpr double GYRO_COUNTS_PER_DPS = 17.1573; // 1920 x pi / 360 x 1024 / 1000

// The turn rate about each axis, in degrees a second, now.
struct gyro_rate {
    double x = 0, y = 0;
};

// The count a gyro output gives for a rate (clipped to the converter's range).
uint32_t gyro_counts(double dps);
// Wires a gyro reading `rate` onto the ADC's two free channels (an empty rate: the gyro removed,
// the channels back to their set inputs).
void gyro_fit(adc_rtc_model& adc, std::function<gyro_rate()> rate);

} // namespace sim
