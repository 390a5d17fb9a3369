#include "sim/dsp/dsp_exposure.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "sim/board/adv7403_chip.h"
#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_flicker.h"
#include "sim/dsp/dsp_model.h"

namespace sim {

double sensor_gain(uint8_t gain_a, uint8_t gain_b)
{
    double g = 1.0 + (gain_b & 0x0f) / 16.0;
    for (int bit = 4; bit < 8; ++bit)
        if (gain_b & (1u << bit))
            g *= 2;
    if (gain_a & 1)
        g *= 2;
    return g;
}

double sensor_exposure(uint32_t lines, uint32_t line_length, uint64_t pixel_hz, uint8_t gain_a, uint8_t gain_b)
{
    if (pixel_hz == 0)
        return 0;
    const double seconds = double(lines) * double(line_length) / double(pixel_hz);
    return seconds * sensor_gain(gain_a, gain_b) / DSP_EXPOSURE_REFERENCE_S;
}

double sensor_black_pedestal(double gain)
{
    static constexpr double BY_DOUBLING[] = {160, 168, 180, 183, 185};
    constexpr int N = int(std::size(BY_DOUBLING));
    const double e = std::clamp(std::log2(std::max(gain, 1.0)), 0.0, double(N - 1));
    const int i = std::min(int(e), N - 2);
    return BY_DOUBLING[i] + (BY_DOUBLING[i + 1] - BY_DOUBLING[i]) * (e - i);
}

void dsp_wire_decoder(dsp_model& dsp, const ov2710_chip& sensor, const adv7403_chip& decoder)
{
    // The video input carries the decoder's picture when the sensor gives none, or when the
    // firmware set the decoder up after the sensor's streaming began (its input chosen last).
    dsp.stage().set_decoder_selected([&sensor, &decoder] {
        return decoder.plugged() && (!sensor.streaming() || decoder.set_up_at() > sensor.streaming_since());
    });
}

void dsp_wire_sensor(dsp_model& dsp, ov2710_chip& sensor)
{
    // The sensor's frames pace the video input only while it carries the sensor's picture: with
    // the decoder's picture on it the DSP keeps the input's own rate (its preprocessing's), as
    // the decoder's frames come at the rate of its standard, not the sensor's.
    sensor.set_frame_listener([&dsp] {
        if (!dsp.stage().decoder_shown())
            dsp.vin_frame();
    });
    dsp.set_exposure_source([&sensor]() -> double {
        const auto& frames = sensor.frames();
        if (!sensor.streaming() || frames.empty())
            return -1; // no frame from the sensor: the DSP's own ideal exposure
        const ov2710_frame& f = frames.back();
        return sensor_exposure(f.exposure_lines, f.line_length, sensor.pixel_hz(), f.gain_a, f.gain_b);
    });
    dsp.set_row_timing_source([&sensor]() -> std::optional<sensor_row_timing> {
        const auto& frames = sensor.frames();
        if (!sensor.streaming() || frames.empty() || sensor.pixel_hz() == 0)
            return std::nullopt;
        const ov2710_frame& f = frames.back();
        // The rows read out: the output height (0x380a, 0x380b) within the frame's lines.
        const uint32_t out_h = uint32_t(sensor.reg(0x380a) & 0x0f) << 8 | sensor.reg(0x380b);
        const uint32_t rows = out_h && out_h <= f.frame_lines ? out_h : f.frame_lines;
        const double line = double(f.line_length) / double(sensor.pixel_hz());
        return sensor_row_timing{f.start, line, f.exposure_lines * line, int(rows)};
    });
    // The readout window (0x3804-0x3807) and the output size it is scaled to (0x3808-0x380b).
    dsp.set_readout_source([&sensor] {
        auto pair = [&sensor](uint16_t r) { return uint32_t(sensor.reg(r) & 0x0f) << 8 | sensor.reg(uint16_t(r + 1)); };
        return sensor_readout{pair(0x3804), pair(0x3806), pair(0x3808), pair(0x380a)};
    });
    dsp.set_pedestal_source([&sensor]() -> double {
        const auto& frames = sensor.frames();
        if (!sensor.streaming() || frames.empty())
            return 0;
        return sensor_black_pedestal(sensor_gain(frames.back().gain_a, frames.back().gain_b));
    });
}

} // namespace sim
