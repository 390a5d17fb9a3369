// The adaptive JPEG quality of a still: the scene's statistics turned into the size a picture of
// it is expected to take, and the quality whose size limit the target meets, by piecewise-linear
// interpolation over a fixed table.
#pragma once

#include <cstdint>

inline constexpr uint32_t REC_QUALITY_STEPS = 12;
inline constexpr uint8_t REC_QUALITY_VALUES[REC_QUALITY_STEPS] = {50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 97, 100};
inline constexpr uint16_t REC_QUALITY_LIMITS[REC_QUALITY_STEPS] = {444,  481,  517,  562,  623,  704,
                                                                  817,  1024, 1340, 1951, 2662, 3372};

// The value at x: the first limit at or above x picks the segment; below the first limit the
// first value, past the last the last value (unsigned arithmetic, 8-bit result).
uint8_t pl_interp_u8(uint32_t n, const uint8_t* values, const uint16_t* limits, uint32_t x);
// The expected size of the scene measure x on the line through (28, 5578) and (116, 9002); then
// the value of target x 1024 / expected. An expected size of 0 or less gives the last value.
uint8_t pl_interp_line(uint32_t x, uint32_t n, const uint8_t* values, const uint16_t* limits, uint32_t target);

// The default quality callback: the sensor's statistics (asked again every 10 ms while the first
// value is 0, at most 60 times) give the scene measure; the quality for target goes to *quality,
// the table and its count to *table and *count when given. 0.
int rec_jpeg_quality_estimate(uint32_t target, uint8_t* quality, const uint8_t** table, uint32_t* count);
// The measure of a statistics record: the mean of its values x 1024 / width x 1024 / height;
// 0 without values or without a size (pure).
uint32_t rec_scene_measure(const uint16_t* values, uint32_t n, uint32_t width, uint32_t height);
