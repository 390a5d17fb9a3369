// A rippling light through a rolling shutter. A light on the mains (scene_light::ripple_hz and
// ripple_depth) follows level x (1 + depth x cos(2 pi f t)); the sensor reads its rows one line
// time apart, each after exposing for the same time, so each row takes the mean of the ripple
// over a window of its own:
//   1 + depth x (sin(w e) - sin(w (e - T))) / (w T),   w = 2 pi f, e the row's read-out, T the exposure.
// Bands run across the picture, one a ripple period of lines apart, and vanish when T is a whole
// number of periods (1/100 s and its multiples under 50 Hz mains, 1/120 s under 60 Hz). The
// development scales each row's linear signal by its gain (isp_row_gains, dsp_isp.h).
#pragma once

#include <optional>

#include "sim/dsp/dsp_isp.h"
#include "sim/machine/clock.h"
#include "sim/world/scene.h"

namespace sim {

// When the rows of the sensor's frame were exposed.
struct sensor_row_timing {
    sim_time start = 0;     // the first row read out
    double line_s = 0;      // between one row's read-out and the next's
    double exposure_s = 0;  // each row's exposure, ending at its read-out
    int rows = 0;           // rows read out a frame; the picture's rows spread over them
};

// The ripple's mean over the exposure window ending at end_s (seconds of simulated time); 1.0
// for a steady light.
double flicker_window_gain(const scene_light& light, double end_s, double exposure_s);

// Each row's gain for a w x h picture; false with out emptied when the light is steady, the
// timing gives no rows, or every row takes the light's mean (a shutter of whole periods).
bool flicker_row_gains(const scene_light& light, const sensor_row_timing& t, int w, int h, isp_row_gains& out);

} // namespace sim
