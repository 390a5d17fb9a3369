// The three-axis G-sensor on I2C bus 0 (written at 0x38, read at 0x39): programmed once at
// start-up; a burst read of its data registers gives acceleration in g, the magnitude and the
// sensor's temperature.
#pragma once

#include <cstdint>

inline constexpr uint32_t DMTARD07_WRITE_ADDR = 0x38;
inline constexpr uint32_t DMTARD07_READ_ADDR = 0x39;
inline constexpr uint32_t DMTARD07_DATA_REG = 0x40; // temperature, X, Y, Z, ..., status at 0x49
inline constexpr int DMTARD07_DATA_COUNT = 10;
inline constexpr float DMTARD07_DEBUG_THRESHOLD = 0.055f; // g

void dmtard07_write(uint32_t reg, const uint16_t* value);
void dmtard07_read(uint32_t reg, uint16_t* value);
void dmtard07_read_n(uint32_t reg, uint16_t* buffer, int count);
int dmtard07_init();
int dmtard07_triax_sen_sense(float* magnitude, float* x, float* y, float* z, float* temperature);
// Forgets the initialisation (a new machine in tests).
void dmtard07_shutdown();
