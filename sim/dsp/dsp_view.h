// The part of the scene a developed picture shows. The lens images the scene onto the sensor's
// array; the sensor reads out a window of it (scaled to its output size), and the video input
// passes a window of that output to the DSP, which scales it to the picture. The view is that
// last window as a share of the widest field passed so far (the camera's first mode, unzoomed),
// so the first mode shows the whole scene and a zoom, or a mode reading out less of the array, a
// part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// The sensor's readout: the array window it reads and the size it puts out.
struct sensor_readout {
    uint32_t read_w = 0, read_h = 0, out_w = 0, out_h = 0;
};
// The video input's window in the sensor's output (first and last pixel, inclusive).
struct vin_window {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A rectangle of the scene in shares of its width and height.
struct dsp_view {
    double x = 0, y = 0, w = 1, h = 1;
    bool full() const { return w >= 1 && h >= 1 && x == 0 && y == 0; }
    bool operator==(const dsp_view&) const = default;
};

// Keeps the widest field as the scene's whole.
class dsp_view_tracker {
public:
    dsp_view view(const sensor_readout& r, const vin_window& v);
    // The widest field in the sensor's output pixels of the readout r (0 x 0 before the first view).
    struct size {
        double w = 0, h = 0;
    };
    size field_in_output(const sensor_readout& r) const;

private:
    struct field {
        double cx, cy, w, h; // in array pixels, centre relative to the array's centre
    };
    std::optional<field> ref_;
};

// A view moved by a share of the scene's width and height (a camera that shakes): not held
// inside the scene, whose edges the crop repeats outwards.
dsp_view dsp_view_moved(const dsp_view& v, double dx, double dy);

// Narrowest share a view may take (the deepest zoom the model renders).
inline constexpr double DSP_VIEW_MIN = 1.0 / 8;

// The scene's size for a w x h picture showing view: the view's part of it is w x h (even sizes).
void dsp_view_scene_size(const dsp_view& view, int w, int h, int& scene_w, int& scene_h);
// The view's part of a scene_w x scene_h RGB scene scaled (nearest pixel) to w x h RGB.
void dsp_view_crop(std::span<const uint8_t> scene, int scene_w, int scene_h, const dsp_view& view, int w, int h,
                   std::span<uint8_t> out);

// A lens out of focus: each channel averaged over a box of 2 radius + 1 pixels across and down
// (a fractional radius weighs the box's edge pixels by its fraction), the picture's edges
// repeated outwards. A radius of 0 leaves the picture as it is.
void dsp_blur_rgb(std::span<uint8_t> rgb, int w, int h, double radius);

} // namespace sim
