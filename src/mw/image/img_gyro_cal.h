// The gyro calibration's figures from ADC samples: the zero-rate output and its noise of each axis
// at rest, the sensitivity from a shaker's peaks, the limits the board's gyro configuration sets
// for them, and the record they are stored in (counts x 256, a checksum over the six results).
#pragma once

#include <cstdint>
#include <span>

// What the board tells about its gyro for the calibration.
struct gyro_cal_cfg_t {
    uint8_t sense_upper, sense_lower; // sensitivity limits, units of 256
    uint8_t ratio_num, ratio_den;     // ADC counts to rate
    uint16_t zero_upper_mv, zero_lower_mv;
    uint8_t noise_qmv;                // quarter millivolts
    uint8_t peak_divisor;
};

// The limits in counts x 256; all 0 when the ratio's denominator or numerator is 0 (nothing passes).
struct gyro_cal_limits_t {
    uint64_t low, high, noise;
};
gyro_cal_limits_t gyro_cal_limits(const gyro_cal_cfg_t& cfg);

// Samples a channel for `duration_s` seconds (0: 10 s) at `period_ms` (0: 1 ms).
uint32_t gyro_cal_samples(uint32_t duration_s, uint32_t period_ms);

// The gyro record (words, little-endian in the store): count, the six results, their sum, then
// the last axis measured and the capture set-up.
inline constexpr unsigned GYRO_REC_COUNT = 0, GYRO_REC_MEAN_X = 1, GYRO_REC_MEAN_Y = 2, GYRO_REC_STD_X = 3,
                          GYRO_REC_STD_Y = 4, GYRO_REC_SENSE_X = 5, GYRO_REC_SENSE_Y = 6, GYRO_REC_SUM = 7,
                          GYRO_REC_AXIS = 12, GYRO_REC_DURATION = 13, GYRO_REC_FREQ = 14, GYRO_REC_AMPL = 15;
inline constexpr unsigned GYRO_REC_WORDS = 16;
// Count 6 and the sum of the six results (modulo 2^32).
void gyro_cal_seal(std::span<uint32_t, GYRO_REC_WORDS> rec);

// Zero-rate step: each axis's mean and deviation (x 256, truncated) into the record; true when
// both means lie strictly inside the limits and both deviations below the noise limit. Empty
// samples: false, the record unchanged.
bool gyro_cal_zero_rate(std::span<const uint16_t> x, std::span<const uint16_t> y, const gyro_cal_cfg_t& cfg,
                        std::span<uint32_t, GYRO_REC_WORDS> rec);

// Peak method of the sensitivity step on one axis: the mean of the `2 x duration` largest less the
// mean of as many smallest samples, scaled to a rate (x 256, truncated). -1 when the configuration
// cannot scale (a zero ratio or divisor) or there are no samples.
int64_t gyro_cal_peak_sensitivity(std::span<const uint16_t> samples, uint32_t duration_s, const gyro_cal_cfg_t& cfg);
// Both axes by the peak method into the record; true when both exceed the lower limit.
bool gyro_cal_peak(std::span<const uint16_t> x, std::span<const uint16_t> y, uint32_t duration_s,
                   const gyro_cal_cfg_t& cfg, std::span<uint32_t, GYRO_REC_WORDS> rec);

// Shaker method of the sensitivity step: the shaker turns the camera at `freq_hz` with an
// amplitude of `ampl` hundredths of the sensitivity's unit; the axis that swings more is measured
// (Y on a tie) from the areas of its half cycles between zero crossings. The result goes to the
// record's sense_x or sense_y and its axis word.
struct gyro_shaker_result_t {
    bool passed = false;
    bool amplitude_error = false; // "ERROR: amplitude is not correct!!!": nothing measured
    bool freq_warning = false;    // the half cycles are not as long as the frequency says
    unsigned double_zeros = 0;    // pairs of neighbouring zero samples
    unsigned half_cycles = 0;
    int64_t sense = 0;            // x 256, truncated
};
inline constexpr const char* GYRO_AMPLITUDE_TEXT = "ERROR: amplitude is not correct!!!";
inline constexpr const char* GYRO_DOUBLE_ZERO_TEXT = "ERROR: double zero points, strange.....";
inline constexpr const char* GYRO_FREQ_TEXT =
    "ERROR: freq is too low OR shaker's freq is not the same as user's input freq!!!";
gyro_shaker_result_t gyro_cal_shaker(std::span<const uint16_t> x, std::span<const uint16_t> y, uint32_t duration_s,
                                     uint32_t freq_hz, uint32_t ampl, uint32_t period_ms, const gyro_cal_cfg_t& cfg,
                                     std::span<uint32_t, GYRO_REC_WORDS> rec);

// ---- the measurement on the board's gyro (sensor command 0xb60008d3) ----
struct gyro_info_t;
// The request: the record's size and address (the record as the "gyro" calibration area keeps
// it: little-endian words, GYRO_REC_WORDS of them at least).
struct img_gyro_request_t {
    uint16_t size;
    uint8_t* record;
};
// The calibration's limits as the fitted gyro's information gives them: its sensitivity bytes are
// the upper and lower sensitivity limits, its resolution scale and divider the ADC-to-rate ratio,
// its largest deviation the noise limit, and its first spare byte the peak method's divisor.
gyro_cal_cfg_t gyro_cal_cfg_from(const gyro_info_t& info);
// Steps 0 (sensitivity) and 1 (zero rate) measure; other steps are refused with -1.
int img_run_gyro_calibration(uint32_t step, const img_gyro_request_t* request);
// Stops the stabiliser, samples the four ADC channels for the record's duration and works the
// step's figures into the record (sealed with count and sum). 0 when they lie within the limits;
// -1 otherwise, or without a gyro, a request, a record large enough or sample memory (the record
// then untouched).
int gyro_cal_measure(const img_gyro_request_t* request, uint32_t step);
