// The board's sensor has no colour crosstalk for a matrix to undo, and its black pedestal is not
// yet taken off by a black-level loop: at the fixed working point (the preview's exposure and the
// daylight white balance) a white card reaches 40 % of full scale on top of a pedestal of 160 a
// channel before the white balance. The project's curves therefore start at each channel's
// pedestal and code the light above it for a display (gamma 1/2.2) up to full output at its white:
// a grey card shows mid-grey, and a picture on a screen in front of the lens comes out as the
// picture it is. The RGB-to-YUV presets stay the pipeline's own (BT.709 limited range for
// television, BT.601 full range for the PC); the recorder signals which.
#include "src/app/app_image_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "src/mw/mw_api_sensor.h"

namespace {

// The sensor at the working point, in 14-bit linear units before the white balance.
constexpr int SENSOR_WHITE = 6474;   // a white card: 40 % of full scale at the working exposure
constexpr int SENSOR_PEDESTAL = 160; // the sensor's black at unity gain
// The daylight white balance the pipeline starts with (Q10, green 1024).
constexpr int WB_GAIN[3] = {1750, 1024, 1400};

constexpr img_rgb2rgb_t IDENTITY = {{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}};
constexpr img_rgb2yuv_t YUV_709_LIMITED = {{187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, 128, 128};
constexpr img_rgb2yuv_t YUV_601_FULL = {{306, 601, 117, -173, -339, 512, 512, -429, -83}, 0, 128, 128};

// Entry i of a channel's curve sits at the linear value 64 i (after the white balance).
void channel_curve(uint16_t* out, int channel)
{
    const int black = SENSOR_PEDESTAL * WB_GAIN[channel] / 1024;
    const int white = black + SENSOR_WHITE; // the white balance makes white equal on the three
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        const double x = std::clamp(double(int(i) * 64 - black) / (white - black), 0.0, 1.0);
        out[i] = uint16_t(std::lround(1023 * std::pow(x, 1 / 2.2)));
    }
}

img_tone_curve_t project_curve()
{
    img_tone_curve_t t{};
    channel_curve(t.r, 0);
    channel_curve(t.g, 1);
    channel_curve(t.b, 2);
    return t;
}

template <typename T>
void put(std::array<uint8_t, IMG_COLOR_BLOCK_SIZE>& b, size_t off, const T& rec)
{
    std::memcpy(b.data() + off, &rec, sizeof rec);
}

std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> build_color_table()
{
    std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> b{};
    const img_tone_curve_t tone = project_curve();
    // Presets 0 and 2 and the still base code for television, preset 1 and entry 3 for the PC.
    const img_rgb2yuv_t yuv[4] = {YUV_709_LIMITED, YUV_601_FULL, YUV_709_LIMITED, YUV_601_FULL};
    for (unsigned i = 0; i < 4; i++) {
        put(b, CB_RGB2RGB + i * sizeof(img_rgb2rgb_t), IDENTITY);
        put(b, CB_TONE + i * sizeof(img_tone_curve_t), tone);
        put(b, CB_RGB2YUV + i * sizeof(img_rgb2yuv_t), yuv[i]);
    }
    return b;
}

} // namespace

std::span<const uint8_t, IMG_COLOR_BLOCK_SIZE> app_image_color_table()
{
    static const std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> table = build_color_table();
    return table;
}

int32_t app_image_tables_load()
{
    return VMP_simg_cmd_820(reinterpret_cast<mw_arg_t>(app_image_color_table().data()));
}
