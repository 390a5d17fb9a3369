// Video stabilisation's per-frame arithmetic: EIS turns the gyro's samples of a frame into a
// capture-window offset, DIS the DSP's block-motion histograms. Both keep rings of the last 32
// frames per axis, classify each axis's recent motion (a pan is followed, a shake is countered),
// smooth the path with a 15-tap low-pass filter and hand the offset (1/256 pixel) to a mover,
// the image pipeline's capture-window change. Called from the stabiliser task only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr unsigned STAB_RING = 32, STAB_TAPS = 15, STAB_FILTER_ROWS = 6;

// A symmetric low-pass filter: the first eight taps (the rest mirror them) and their full sum.
struct stab_filter_row_t {
    std::array<int32_t, 8> taps;
    int32_t sum;
};
inline constexpr std::array<stab_filter_row_t, STAB_FILTER_ROWS> STAB_FILTERS{{
    {{490, 1595, 2589, 4252, 5796, 7277, 8250, 8625}, 69123},
    {{-792, -45, 1133, 3291, 6157, 9098, 11315, 12140}, 72454},
    {{-1115, -1481, -1003, 1246, 5306, 10197, 14226, 15789}, 70541},
    {{-485, -2200, -2881, -1690, 2835, 9660, 15966, 18532}, 60942},
    {{526, -897, -3043, -3818, -86, 8501, 17816, 21869}, 59867},
    {{1221, 1195, -1338, -4670, -3255, 6198, 18901, 24869}, 61373},
}};

// What the stabiliser task hands the algorithms at a start. Offsets and limits are in 1/256 pixel.
struct stab_setup_t {
    uint16_t fps = 30;
    uint16_t win_w = 0, win_h = 0;             // the measurement window (8x8 blocks counted)
    std::array<int32_t, 2> limit{};            // the window's largest offset an axis
    std::array<int32_t, 2> trend_limit{};      // an accumulated position beyond this is a pan (0: none)
    uint8_t filter_60 = 2, filter_30 = 1;      // filter strength index by frame rate
    std::array<int32_t, 2> dead_zone{};        // EIS: a frame's gyro displacement counted as none
    std::array<int32_t, 2> sense{256, 256};    // EIS: gyro sensitivity x 256 (calibration)
    std::array<int32_t, 2> pixel_gain{256, 256}; // 1/256 pixel per displacement unit x 256 (x 256 / sensitivity)
    uint16_t focal_256 = 0;                    // zoom lens focal length x 256 / 100; 0 a fixed lens
    uint8_t cell_ratio = 1;                    // 1 << (reference binning - mode binning)
};

// What changes frame by frame beside the measurement.
struct stab_frame_in_t {
    uint16_t fps = 30;
    uint16_t focal_256 = 0;
    uint8_t cell_ratio = 1;
    bool lens_moving = false;
    // EIS: this frame's per-sample gyro values (counts << 16) and the zero-rate means (counts << 8).
    std::span<const uint32_t> gyro_x, gyro_y;
    std::array<int32_t, 2> mean{};
};

struct stab_offset_t {
    int32_t x, y;
};
// Moves the capture window by an offset in 1/256 pixel (0 or -1).
using stab_mover_fn = int (*)(const int32_t offset[2]);
void stab_set_mover(stab_mover_fn mover);

// ---- the building blocks ----
// The filter over the 15 ring values ending at `newest` (ring of STAB_RING), 64-bit sums divided by
// the row's sum. A row past the table takes the last.
int32_t stab_path_filter(unsigned newest, std::span<const int32_t, STAB_RING> ring, unsigned row);
// The frame's integrated angle of an axis: sum of ((sample - mean x 256) >> shift), / 256.
int32_t stab_gyro_angle(std::span<const uint32_t> samples, int32_t mean, unsigned shift);
// The angle's shift by trend: +-3 -> 6, +-2 -> 7, +-1 -> 8, 0 -> 9.
unsigned stab_trend_shift(int trend);

// One axis's history as the trend sees it: its rings of motions (whole pixels a frame) and still
// flags, the newest slot, the accumulated position (1/256 pixel) and the consecutive moves.
struct stab_axis_view_t {
    std::span<const int32_t, STAB_RING> motion, still;
    unsigned newest;
    int32_t accumulated;
    uint16_t moves_pos, moves_neg;
};
int stab_trend(const stab_axis_view_t& h, int32_t trend_limit, bool lens_moving);

// ---- DIS: the DSP's motion record ----
inline constexpr unsigned DIS_MOTION_BYTES = 284, DIS_BINS = 64, DIS_UNUSABLE = 5;
// Byte layout: frame count (u32) at 4, the x histogram at 8 and the y histogram at 136 (64 u16
// each; bins 32..63 stand for -32..-1), five u16 counts of unusable blocks at 264, the fresh-data
// word (u16) last.
inline constexpr unsigned DIS_AT_FRAME = 4, DIS_AT_HIST_X = 8, DIS_AT_HIST_Y = DIS_AT_HIST_X + 2 * DIS_BINS,
                          DIS_AT_UNUSABLE = DIS_AT_HIST_Y + 2 * DIS_BINS, DIS_AT_FRESH = DIS_MOTION_BYTES - 2;
static_assert(DIS_AT_UNUSABLE + 2 * DIS_UNUSABLE <= DIS_AT_FRESH);
struct dis_motion_t {
    uint32_t frame = 0;
    std::array<std::array<uint16_t, DIS_BINS>, 2> hist{};
    std::array<uint16_t, DIS_UNUSABLE> unusable{};
    uint16_t fresh = 0;
};
dis_motion_t dis_motion_from_bytes(std::span<const uint8_t, DIS_MOTION_BYTES> b);
void dis_motion_to_bytes(const dis_motion_t& m, std::span<uint8_t, DIS_MOTION_BYTES> b);
// A bin's motion in pixels (bins 32..63 are -32..-1).
int dis_bin_motion(unsigned bin);
// One histogram's reading: the motion (pixels), the top bin's motion and the median's.
struct dis_hist_reading_t {
    int motion, mode, median;
};
dis_hist_reading_t dis_histogram_motion(std::span<const uint16_t, DIS_BINS> hist);

// ---- the algorithms ----
// Start: rings cleared, output 0; -1 (and its message) when the rings cannot be had.
int eis_algo_init(const stab_setup_t& setup);
int dis_algo_init(const stab_setup_t& setup);
stab_offset_t eis_frame(const stab_frame_in_t& in);
stab_offset_t dis_frame(std::span<const uint8_t, DIS_MOTION_BYTES> motion, const stab_frame_in_t& in,
                        uint32_t frame_index);
// The shake test: `count` frames of a commanded motion of `ampl` pixels, 0 horizontal, 1 vertical.
void eis_set_test(int32_t ampl, uint8_t dir, uint32_t count);
// Test hook: the rings' allocation fails from now on (true) or works again.
void stab_fail_alloc_for_test(bool fail);
