// What the camera looks at. A scene paints the reflectance of what is in front of the lens at a
// given simulated time (8-bit RGB, 255 = a white card) and tells the light falling on it: a level
// (1.0 = full daylight) and the illuminant's colour as the sensor sees it, green normalised to 1.
//
// The illuminant colours are chosen so that the white-balance presets of the image-quality code
// bring a grey card back to grey: daylight reads as (1024/1750, 1, 1024/1400), the lamps of the
// night as (1024/1000, 1, 1024/2175), dawn and dusk between them. Exposure, gain and white
// balance are applied by the DSP model, not here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/machine/clock.h"

namespace sim {

struct scene_light {
    double level = 1.0; // radiance relative to full daylight
    double r = 1.0, g = 1.0, b = 1.0;
    // The scene's values are a picture coded for a display (a video file: gamma 2.2), not linear
    // reflectances (255 = a perfect white): the light a screen in front of the lens gives is the
    // decoded value.
    bool display_coded = false;
    // A light on the mains ripples at twice its frequency (100 or 120 Hz; 0: a steady light):
    // level x (1 + ripple_depth x cos(2 pi ripple_hz t)) at the simulated time t, level its mean.
    double ripple_hz = 0;
    double ripple_depth = 0;
};

class scene {
public:
    virtual ~scene() = default;
    // Paints a w x h picture, 3 bytes a pixel (R, G, B), rows packed, into rgb (w * h * 3 bytes).
    virtual void render(sim_time t, int w, int h, std::span<uint8_t> rgb) = 0;
    virtual scene_light light(sim_time t) const = 0;
    // A scene whose rows are independent paints bands of them, on several threads at once:
    // prepare(w, h) once a picture on one thread, then render_rows for rows [y0, y1) from any
    // thread (each band writing only its own rows). Others answer false and paint whole pictures.
    virtual bool banded() const { return false; }
    // A banded scene whose every band costs a start-up of its own (a scaler's) is best painted
    // in as few bands as there are threads; others paint the small bands the DSP develops.
    virtual bool coarse_bands() const { return false; }
    virtual void prepare(int w, int h) { (void)w, (void)h; }
    // A scene that paints the same picture at every time (a chart, a road seen from a car that
    // stands): what it painted once stands for every later frame of the same size.
    virtual bool still() const { return false; }
    // Rows [0, n) that a banded scene, once prepared for w x h, paints the same at every time (a
    // road's sky and hills): what it painted there stays right until something else is painted.
    virtual int fixed_rows(int w, int h) const { return (void)w, (void)h, 0; }
    virtual void render_rows(sim_time t, int w, int h, int y0, int y1, std::span<uint8_t> rgb)
    {
        (void)t, (void)w, (void)h, (void)y0, (void)y1, (void)rgb;
    }
};

// The illuminant's colour by preset gains (Q10): what a grey card reads under that light.
scene_light scene_light_for_gains(double level, unsigned r_gain, unsigned b_gain);

// A road seen from the windscreen: sky, verges, the road with its dashed centre line and posts
// moving towards the camera at speed_kmh; the light follows the day, starting at start_hour.
std::unique_ptr<scene> scene_road(double start_hour = 12.0, double speed_kmh = 60.0);

// A video file played in a loop at its own pace, taken as lit by daylight. Null with a reason
// when the file cannot be opened or holds no video; fps, when given, gets its frame rate (0 when
// the file does not say).
std::unique_ptr<scene> scene_file(const std::string& path, std::string& error, double* fps = nullptr);

} // namespace sim
