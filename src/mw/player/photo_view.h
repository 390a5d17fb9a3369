// The photo player's view arithmetic: how a decoded picture sits in an output's video layer at a
// zoom (the rescale record the DSP applies after the JPEG decode), where a pan has to stop, how a
// pan given in output terms moves the picture centre under each rotation, the fade's step count
// and the small picture of a capture from playback. Pure functions over plain records, so the
// pipe's control handlers stay short and every rule is testable on its own.
#pragma once

#include <cstdint>

#include "src/iav/dsp_dec_cmds.h"

// Rotation codes of an open request and of a rotate command (argument >> 12).
enum : uint32_t {
    PHOTO_ROT_NONE = 0, PHOTO_ROT_QUARTER_A = 1, PHOTO_ROT_QUARTER_B = 2, PHOTO_ROT_HALF = 3, PHOTO_ROT_MIRROR = 4,
};
constexpr bool photo_rot_swaps(uint32_t code) { return code == PHOTO_ROT_QUARTER_A || code == PHOTO_ROT_QUARTER_B; }

// A move of the picture centre, in picture pixels.
struct photo_move_t {
    int32_t x, y;
};
// The centre's move for a pan vector given in output terms.
photo_move_t photo_pan_to_centre(uint32_t code, int32_t dx, int32_t dy);
// The inverse: the output-terms vector of a centre move.
photo_move_t photo_centre_to_pan(uint32_t code, int32_t mx, int32_t my);

// What one output's window computation reads.
struct photo_view_in_t {
    uint32_t vout;                  // 0 or 1
    int32_t pic_w, pic_h;           // the chosen picture
    uint32_t zoom;                  // percent, 100 fits the window
    uint32_t aspect;                // pixel aspect, 8.8
    uint32_t fit_zoom;              // the fitting's zoom, 8.8
    uint32_t rotation;              // PHOTO_ROT_*
    bool shrink;                    // a zoomed-out picture shows smaller than the window
    uint16_t layer_w, layer_h;      // the output's video layer
    uint16_t fit_w, fit_h;          // the fitted picture size of the output's fitting record
    uint8_t h_align, v_align;       // 0 left/top, 1 centred, 2 right/bottom
};

// Half extents of the shown part in picture pixels, with the scales they came from.
struct photo_extent_t {
    double sx, sy;
    double shown_w, shown_h; // in picture orientation, limited to the output
    int32_t hx, hy;
};
photo_extent_t photo_extent(const photo_view_in_t& in);

// The window of one output: the centre (clamped so the shown part stays inside the picture, x
// made even) is updated in place, the rescale record filled, the shown size (output orientation,
// rounded down to 16 x 8) answered.
struct photo_shown_t {
    uint16_t w, h;
};
photo_shown_t photo_calc_window(const photo_view_in_t& in, int32_t& centre_x, int32_t& centre_y,
                                dsp_rescale_postproc_t& rec);

// The pan limit check of one output: cuts the request's (dx, dy), in output terms, to the room the
// picture leaves around the centre; answers the bits 1 (a positive dx cut to 0), 2 (a negative dx
// cut to 0), 4 and 8 (the same for dy).
struct photo_pan_req_t {
    int32_t dx, dy;
    uint32_t zoom;
};
uint32_t photo_pan_limit(const photo_view_in_t& in, int32_t centre_x, int32_t centre_y, photo_pan_req_t& req);

// The fade's set-up from an amount and a time in ms, with the second frame-rate code of VOUT 0.
struct photo_fade_t {
    uint32_t amount, step, steps;
};
photo_fade_t photo_fade_steps(uint32_t amount, uint32_t time_ms, uint32_t rate_code);

// The 160 x 120 small picture of a capture from playback: the picture letterboxed or pillarboxed.
struct photo_thumb_box_t {
    uint16_t x, y;
};
inline constexpr uint16_t PHOTO_CAP_THUMB_W = 160;
inline constexpr uint16_t PHOTO_CAP_THUMB_H = 120;
photo_thumb_box_t photo_capture_thumb_box(uint32_t pic_w, uint32_t pic_h);

// The alignment bytes of 0xc0000225's word and the shrink flag of 0xc0000226.
struct photo_align_t {
    uint8_t h, v;
};
photo_align_t photo_align_from_word(uint32_t word);
constexpr uint8_t photo_shrink_from_word(uint32_t word) { return word <= 1 ? uint8_t(word) : 0; }
