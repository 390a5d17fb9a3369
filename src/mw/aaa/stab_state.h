// The stabilisation algorithms' shared state (one static record), for their own sources.
#pragma once

#include "src/mw/aaa/stab_algo.h"

namespace stab_detail {

struct alignas(128) ring_t {
    std::array<int32_t, STAB_RING> v{};
};
static_assert(sizeof(ring_t) == 128);
// Rings per axis: motion, accumulated position, smoothed path, still flags; DIS adds a work ring
// an axis (the residual motion in 1/256 pixel).
enum : unsigned { RING_MOTION, RING_ACC, RING_PATH, RING_STILL, RING_WORK };
inline constexpr unsigned EIS_RINGS = 8, DIS_RINGS = 10;
static_assert(2 * (RING_WORK + 1) == DIS_RINGS && 2 * RING_WORK == EIS_RINGS);

struct axis_t {
    int32_t accumulated = 0;
    uint16_t moves_pos = 0, moves_neg = 0;
    int trend = 0;

    // Runs of moves one way: a move counts on its side's run and ends the other's; no move
    // leaves both as they stand.
    void note_move(int32_t px)
    {
        if (px > 0) {
            ++moves_pos;
            moves_neg = 0;
        } else if (px < 0) {
            ++moves_neg;
            moves_pos = 0;
        }
    }
};

struct state_t {
    bool started_eis = false, started_dis = false;
    stab_setup_t setup{};
    std::span<ring_t> rings; // empty until the rings are had
    unsigned ring_count = 0;
    uint16_t fps = 0;
    uint32_t frame_time = 0; // 1/256 ms
    uint8_t filter_row = 0;
    uint16_t focal_256 = 0;
    uint8_t cell_ratio = 1;
    uint32_t blocks = 0;     // 8x8 blocks of the measurement window
    unsigned newest = 0;
    std::array<axis_t, 2> axes{};
    uint32_t still_frames = 0;
    std::array<int32_t, 2> offset{};
    std::array<std::array<int32_t, 2>, 2> last_pos{}; // the last two positions, newest first
    // The shake test.
    int32_t test_ampl = 0, test_expected = 0;
    uint8_t test_dir = 0, test_phase = 0, test_successes = 0;
    uint32_t test_count = 0;
    stab_mover_fn mover = nullptr;

    // Axis a's ring r: rings are laid out ring-major, the two axes of one ring side by side.
    std::span<int32_t, STAB_RING> ring(unsigned r, unsigned a) { return rings[2 * r + a].v; }
    stab_axis_view_t view(unsigned a)
    {
        return {ring(RING_MOTION, a), ring(RING_STILL, a), newest, axes[a].accumulated, axes[a].moves_pos,
                axes[a].moves_neg};
    }
};

extern state_t g_state;
extern bool g_fail_alloc;

int32_t ring_at(std::span<const int32_t, STAB_RING> ring, unsigned newest, unsigned back);
void follow(const stab_frame_in_t& in);
int32_t to_pixels_256(int64_t units, unsigned axis);
int32_t clamp_limit(int32_t v, int32_t limit);
bool start(const stab_setup_t& setup, unsigned rings, const char* fail_text);
void move_window();

} // namespace stab_detail
