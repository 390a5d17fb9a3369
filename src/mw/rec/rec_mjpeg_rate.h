// The MJPEG capture record's frame count and rate: how many pictures a series from the sensor
// path takes, and one of how many input frames each is coded from.
#pragma once

#include <cstdint>

struct dsp_mjpeg_capture_t;

// The record's frame count when none is set (a target rate of 0).
inline constexpr uint32_t REC_MJPEG_NO_FRAMES = 0xffffffffu;

// Input frames a second of a frame-rate code of the image manager's status: 0-1 30, 2-3 60,
// higher codes the code itself.
constexpr uint32_t rec_mjpeg_input_rate(uint32_t code) { return code <= 1 ? 30 : code <= 3 ? 60 : code; }

// Under lock 0x100: a target rate of 0 leaves no frame count (REC_MJPEG_NO_FRAMES) and no skip;
// otherwise the count is frames and one picture is coded every input rate / target input frames
// (at least every frame). 0, or -1 (record untouched) when the lock was not given back in time.
int rec_set_mjpeg_rate(dsp_mjpeg_capture_t* cap, uint32_t frames, uint32_t target_rate);
