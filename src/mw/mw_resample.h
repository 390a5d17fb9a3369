// The software image resampler: nearest-neighbour scaling of 8-bit planes by repetition tables,
// reached through the system command 0xb0000091.
#pragma once

#include <cstdint>
#include <span>

// The caller's request; addresses are pointer-sized words in this build.
struct mw_resample_req_t {
    uint8_t* src_base;
    int32_t src_pitch;
    int32_t src_height;
    uint8_t* dst_base;
    int32_t dst_pitch;
    int32_t dst_height;
    int32_t src_x, src_y;
    int32_t src_w, src_h;
    int32_t dst_x, dst_y; // in: with dst_w, dst_h the scale; out (report): the placed corner
    int32_t dst_w, dst_h; // in: target size; out (report): the size written
    int32_t layout;       // 0 luma, 1 interleaved chroma, 2 plain plane
    int32_t report;
};

enum : int32_t { MW_RESAMPLE_LUMA = 0, MW_RESAMPLE_CHROMA = 1, MW_RESAMPLE_PLANE8 = 2 };

inline constexpr int MW_RESAMPLE_MAX_COLS = 1920;
inline constexpr int MW_RESAMPLE_MAX_ROWS = 1080;
inline constexpr int MW_RESAMPLE_MAX_STEPS = 20;

int mw_resample_image(mw_resample_req_t* req);
int mw_resample_plane8(mw_resample_req_t* req);
int mw_resample_luma(mw_resample_req_t* req);
int mw_resample_chroma(mw_resample_req_t* req);
// Both tables preset to 1 by the caller; each entry becomes its position's repetition count.
int mw_resample_build_pattern(int32_t src_cols, int32_t src_rows, int32_t dst_cols, int32_t dst_rows,
                              std::span<int8_t> col_table, std::span<int8_t> row_table);
