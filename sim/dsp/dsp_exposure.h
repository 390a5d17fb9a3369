// What the sensor's exposure does to the DSP's picture: the exposure time of the frame (lines x
// line length over the pixel clock) times its analog gain, against a reference exposure of
// 1/120 s at unity gain. 1.0 exposes a white card in full daylight to 40 % of full scale (see
// dsp_isp.h), so an auto-exposure loop finds a working point by day (about 1/120 s) and by night
// (the street lamps give a hundredth of the light: 1/30 s at about 25x gain).
//
// The gain of the sensor: 0x350b bits 4-7 each double it, bits 0-3 add sixteenths, 0x350a bit 0
// doubles it once more.
//
// Under the signal the sensor adds a black pedestal that grows a little with the analog gain
// (sensor_black_pedestal); the exposure above is the signal's, the pedestal rides on top of it.
#pragma once

#include <cstdint>

namespace sim {

class dsp_model;
class ov2710_chip;
class adv7403_chip;

inline constexpr double DSP_EXPOSURE_REFERENCE_S = 1.0 / 120;

double sensor_gain(uint8_t gain_a, uint8_t gain_b);
double sensor_exposure(uint32_t lines, uint32_t line_length, uint64_t pixel_hz, uint8_t gain_a, uint8_t gain_b);

// The black pedestal under the sensor's output, in 14-bit units: 160 at unity analog gain,
// growing with the gain's dark signal (168 at 2x, 180 at 4x, 183 at 8x, 185 from 16x; straight
// lines in between, on a scale of doublings). The video input's offsets are there to take it off.
double sensor_black_pedestal(double gain);

// The DSP develops each frame with the exposure (and the pedestal) of the sensor's newest frame (the sensor model
// applies its own latency: a shutter two frames and a gain one frame after the write). Until the
// sensor streams, the DSP exposes ideally for the scene.
//
// One frame clock: while the sensor streams, each of its frame starts is the DSP's video-input
// frame (dsp_model::vin_frame), so the two count the same frames however long they run.
void dsp_wire_sensor(dsp_model& dsp, ov2710_chip& sensor);
// The decoder's input as the DSP's picture while it is the video input (scene_stage's decoder).
void dsp_wire_decoder(dsp_model& dsp, const ov2710_chip& sensor, const adv7403_chip& decoder);

} // namespace sim
