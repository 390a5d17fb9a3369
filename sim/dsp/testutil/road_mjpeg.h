// The DSP model's motion JPEG of the generated road, for tests and benchmarks of what carries the
// camera's pictures: each picture developed from the scene as the model develops a frame under
// daylight at mid exposure, then coded by the model's JPEG encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/dsp/dsp_picture.h"

namespace sim {

// count pictures of w x h, 30 a second of the road's time from its start.
std::vector<dsp_picture> road_pictures(int w, int h, int count);
// Each picture coded at quality q (the encoder's 1..100), as the model codes its motion JPEG.
std::vector<std::vector<uint8_t>> mjpeg_of(const std::vector<dsp_picture>& pictures, int q);

} // namespace sim
