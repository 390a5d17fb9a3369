// The DSP's video-output mixer: the video layer (the developed preview while encoding, the
// decoded picture while playing, else the set-up's default picture or black) under the two OSD
// planes, composed at the output's size into one RGB frame for the LCD, the TV and HDMI.
//
// An OSD pixel is an 8-bit index into the output's colour look-up table; a table entry is
// alpha << 28 | Y << 16 | Cb << 8 | Cr with a 4-bit alpha, and the plane's blend level (0-15,
// from its layer configuration) scales it: the OSD weighs alpha x level / 225 against the video.
// A layer whose enable bit is clear, or a plane without address or size, is not shown.
//
// Placement follows the output block's registers. Window words hold x in bits 0-10 and y in bits
// 16-27 in the frame's timing coordinates; the active area's start is the output's first pixel.
// An OSD plane with a window is shown inside it, each pixel repeated by the zoom nibbles of its
// configuration; a video window shows the video scaled into it (only while its enable bit is
// set) and the background colour elsewhere; the hardware cursor (16 x 16, two bits a pixel, four
// colours in the table's form) sits on top at the overlay position while its enable bit is set.
// Without windows (an output the display code has not placed yet) the layers are stretched over
// the whole output.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "sim/dsp/dsp_picture.h"
#include "sim/world/screen.h"

namespace sim {

// The VOUT set-up area the DSP reads every frame (48 bytes; byte offsets).
enum vout_area_field : uint32_t {
    VA_FORMAT = 0x00, // 6: no output
    VA_WIDTH = 0x04,
    VA_HEIGHT = 0x06,
    VA_OSD1_ADDR = 0x08,
    VA_OSD2_ADDR = 0x0c,
    VA_OSD1_W = 0x10,
    VA_OSD1_H = 0x12,
    VA_OSD1_PITCH = 0x14,
    VA_OSD2_W = 0x16,
    VA_OSD2_H = 0x18,
    VA_OSD2_PITCH = 0x1a,
    VA_DEFAULT_Y = 0x1c,
    VA_DEFAULT_UV = 0x20,
    VA_DEFAULT_PITCH = 0x24,
    VA_DEFAULT_HEIGHT = 0x26,
};
inline constexpr uint32_t VOUT_AREA_SIZE = 48;
inline constexpr uint8_t VOUT_FORMAT_NONE = 6;

// The output block's registers the mixer reads (offsets in its window).
inline constexpr uint32_t VOUT_OSD_A_CONFIG = 0x45c, VOUT_OSD_B_CONFIG = 0x468, VOUT_CLUT = 0x800;
inline constexpr uint32_t VOUT_ACTIVE_AT = 0x418, VOUT_VIDEO_START_AT = 0x420, VOUT_VIDEO_END_AT = 0x424;
inline constexpr uint32_t VOUT_BACKGROUND_AT = 0x428, VOUT_OVERLAY_AT = 0x474;
inline constexpr uint32_t VOUT_CURSOR_AT = 0xc00, VOUT_CURSOR_COLORS_AT = 0xc80;
inline constexpr uint32_t OSD_ENABLE = 1u << 12;
inline constexpr uint32_t VIDEO_WINDOW_ENABLE = 1u << 15, CURSOR_ENABLE = 1u << 15;
inline constexpr int CURSOR_SIZE = 16;

struct vout_osd_plane {
    std::span<const uint8_t> pixels; // pitch x h bytes
    int w = 0, h = 0, pitch = 0;
    uint32_t config = 0; // the layer's configuration register
    uint32_t start = 0, end = 0; // its window words (both 0: stretched over the output)
};

// The rescale post-processing record (0x5005): the part of the decoded picture around its centre
// shown in a window of the video layer, output pixels per picture pixel in 16.16 fixed point.
// Centre and zoom are in the picture's own orientation, the window in the output's; the picture
// turns by the rotation code between the two (dsp_decoder::rotation).
struct vout_rescale {
    int centre_x = 0, centre_y = 0;
    int win_x = 0, win_y = 0, win_w = 0, win_h = 0;
    uint32_t zoom_x = 0, zoom_y = 0;
    uint8_t rotation = 0;
    // A record without a window or a zoom places nothing: the picture fills the layer.
    bool usable() const { return win_w > 0 && win_h > 0 && zoom_x > 0 && zoom_y > 0; }
};

struct vout_layers {
    int out_w = 0, out_h = 0;
    const dsp_picture* video = nullptr; // null: black
    const vout_rescale* rescale = nullptr; // null: the picture stretched over the video window
    std::array<vout_osd_plane, 2> osd;
    const uint32_t* clut = nullptr; // 256 entries
    uint32_t active_start = 0;
    uint32_t video_start = 0, video_end = 0; // end 0: the video fills the output
    uint32_t background = 0x108080;
    uint32_t overlay = 0;                  // cursor position and enable
    const uint32_t* cursor = nullptr;      // 32 bitmap words
    const uint32_t* cursor_colors = nullptr; // 4 entries
};

struct ycc {
    uint8_t y, cb, cr;
};

// One OSD pixel over one video pixel.
ycc vout_blend(ycc video, uint32_t clut_entry, unsigned level);
// The default picture the set-up area names, as the video layer of a w x h output: pitch bytes a
// row of luma and of interleaved Cb/Cr (4:2:2, one chroma row per luma row), lines rows repeated
// down the output (0: a whole picture, one row per output row). False when the buffers are too
// short for that or the geometry is unusable.
bool vout_default_picture(std::span<const uint8_t> y, std::span<const uint8_t> uv, int pitch, int lines, int w, int h,
                          dsp_picture& out);
// Bytes each of the default picture's buffers must hold for an output h rows high.
inline size_t vout_default_bytes(int pitch, int lines, int h) { return size_t(pitch) * size_t(lines ? lines : h); }

// The composed frame.
void vout_compose(const vout_layers& in, screen_frame& out);
// The video layer's size on the output: its placed window, else the whole output.
std::pair<int, int> vout_video_size(const vout_layers& in);
// The picture as the rescale record places it in a w x h video layer, written as the DSP's
// rescaled picture: pitch bytes a row of luma and of interleaved Cb/Cr (one chroma row per luma
// row, as the default picture's), black outside the record's window.
void vout_render_rescaled(const vout_rescale& r, const dsp_picture& v, int w, int h, int pitch, uint8_t* y,
                          uint8_t* uv);

} // namespace sim
