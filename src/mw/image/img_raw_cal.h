// Measurements on raw frames for the factory: the black level of the dark frame's centre and the
// lens shading of a flat field as a grid of gains, and the raw capture they both take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h"

// A raw frame handed over by the recorder: 16-bit samples whose low 12 bits are the value.
struct img_raw_frame_t {
    const uint16_t* raw;
    uint16_t width, height, pitch; // pitch in samples
};

// The value bits of a raw sample; bit 15 marks a pixel the DSP corrected.
inline constexpr uint16_t IMG_RAW_VALUE_MASK = 0x0fff;

// The raw pitch: the width raised to the next multiple of 16 pixels.
constexpr uint16_t img_raw_pitch(uint16_t width) { return uint16_t((width + 15u) & ~15u); }

// The median the calibration uses: the samples sorted ascending, the element at n / 2 ((n - 1) / 2
// for an odd n, the same place). The values are sorted in place; 0 for no values.
uint16_t img_raw_median(std::span<uint16_t> values);

// The largest of the four Bayer channels' averages over the centre of the frame (rows and columns
// from a quarter to three quarters, in 2 x 2 steps), each rounded (sum plus half the count).
int img_raw_centre_level(const img_raw_frame_t& f);

// Vignette calibration parameters (the caller's record).
struct img_vig_cal_params_t {
    uint8_t source;         // 0 the still path, 1 the video path
    uint16_t ratio_limit;   // 0: none
    const ae_info_t* exposure;
    uint8_t cell;           // 3: 128-pixel cells, else 64
    uint8_t dump_flags;
    uint8_t table_mode;     // 1: unity gain 128, 0: 64
    uint16_t strength;      // 0 to 1024
    uint16_t max_ratio;     // out: the largest shading ratio found
    uint8_t cols, rows;     // out: the grid
    uint8_t* out;           // the output record filled (IMG_VIG_OUT_BYTES)
};

// The output record: valid, cell code, columns, rows, table mode, the vignette state word, the
// capture window's 17 bytes, four planes of gain bytes (R, B, even-row G, odd-row G).
inline constexpr size_t IMG_VIG_OUT_VALID = 0, IMG_VIG_OUT_CELL = 1, IMG_VIG_OUT_COLS = 2, IMG_VIG_OUT_ROWS = 3,
                        IMG_VIG_OUT_MODE = 4, IMG_VIG_OUT_STATE = 5, IMG_VIG_OUT_WINDOW = 9, IMG_VIG_OUT_PLANES = 26;
inline constexpr size_t IMG_VIG_PLANE_BYTES = 3072, IMG_VIG_PLANES = 4;
inline constexpr size_t IMG_VIG_OUT_BYTES = IMG_VIG_OUT_PLANES + IMG_VIG_PLANES * IMG_VIG_PLANE_BYTES;

// The medians of the grid's nodes, per channel in phase order (even row even column, even row odd
// column, odd row even column, odd row odd column), row by row.
struct img_vig_grid_t {
    unsigned cell = 64, cols = 0, rows = 0;
    uint16_t median[4][IMG_VIG_PLANE_BYTES] = {};
    uint16_t max[4] = {}, min[4] = {};
};
// The grid of a frame: false when it has more nodes than a plane holds.
bool img_vig_measure(const img_raw_frame_t& f, unsigned cell, img_vig_grid_t& g);
// The largest over the channels of max x 1024 / min.
uint32_t img_vig_shading_ratio(const img_vig_grid_t& g);
// The gains of the grid into four planes (R, B, Ge, Go) with `row` bytes a row, by the sensor's
// Bayer pattern (0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR); false for another pattern or a grid that does
// not fit the rows.
bool img_vig_gains(const img_vig_grid_t& g, unsigned pattern, uint16_t strength, uint8_t table_mode, unsigned row,
                   std::span<uint8_t> planes);

// The recorder's raw capture from the video path (0) or the still path (1): the frame, or -1 when
// the recorder gives none or a frame outside memory. img_raw_end ends it.
int img_raw_grab(unsigned path, img_raw_frame_t* out, uint32_t* y = nullptr, uint32_t* uv = nullptr);
int img_raw_end();

int img_blc_calibrate(uint16_t table[15]);
int img_vig_calibrate(img_vig_cal_params_t* p);

// ---- Bad pixels found on dark raw frames ---------------------------------------------------------
struct bpc_detect_cfg_t;
// How often and how far apart a refused raw capture is asked for again.
inline constexpr unsigned IMG_RAW_TRIES = 20;
inline constexpr int32_t IMG_RAW_RETRY_MS = 100;
// The raw capture, asked for again while the recorder refuses it: -1 after the last try.
int img_raw_grab_retry(unsigned path, img_raw_frame_t* out);
// The detection map (one bit a pixel, rows of img_bpc_pitch bytes) of the last detection, its
// pitch and height; empty before the first.
std::span<uint8_t> img_bpc_detect_map(uint32_t* pitch = nullptr, uint32_t* height = nullptr);
void img_bpc_detect_map_free();
// Counts the defective pixels of `captures` raw frames (group 0 from the still path, 1 and 2 from
// the video path) into the detection map: the total marked, or -1.
int img_detect_bad_pixel(uint8_t group, const bpc_detect_cfg_t* cfg);
