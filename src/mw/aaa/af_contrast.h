// Contrast auto focus, the first engine (lens identifiers 64 to 127): a hill climb on the focus
// value the DSP's AF statistics give, run once a frame by the 3A step. It never drives the motor
// itself: it writes the focus target into the AF context and the 3A step moves the lens.
#pragma once

#include <array>
#include <cstdint>

struct af_context_t;

inline constexpr unsigned AF_TILES = 40;   // 8 x 5
inline constexpr unsigned AF_HISTORY = 128;

int af_engine_start(af_context_t& ctx);
int af_engine_frame(af_context_t& ctx);
// The frame's focus value over the tiles of a weight window (0 to 3); stat: the AF tiles of the
// statistics block (8 bytes a tile). The mean luma of the window is kept smoothed.
uint32_t af_focus_value(const uint8_t* stat, unsigned window, uint16_t tile_w, uint16_t tile_h);
// 1 when position lies beyond the near limit (side 0) or the far limit (side 1).
int af_out_of_range(int32_t position, int side);
void af_start_single(uint8_t window_kind);
void af_set_phase(uint8_t phase);

// What the engine did, for the tests and the AF log: its state, phase, best position and
// maximum, the frames of the current search and the window's tile weights.
struct af_engine_view_t {
    uint8_t state, phase;
    int32_t best;
    uint32_t fv_max;
    uint32_t frames;
    uint8_t passes;
    int32_t near_limit, far_limit;
};
af_engine_view_t af_engine_view();
const std::array<uint8_t, AF_TILES>& af_window(unsigned window);
void af_engine_reset();
